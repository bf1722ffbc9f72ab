// MPEG-1 Layer II audio decoding through libavcodec, and the guest's MPEG
// audio decoder folio (folio 7) served on it. No locks: folio-7 calls come
// only from guest tasks, which run guest code one at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/ppc_context.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;
struct AVFrame;

namespace tessel {

// One decoded frame: 1,152 stereo sample frames, left then right.
struct MpegAudioFrame {
    std::vector<int16_t> samples;  // exactly 2,304 values
    uint32_t header = 0;           // the frame's 4-byte header, big-endian
    uint32_t time = 0;             // tag a of the decode call that completed it
    uint32_t time_valid = 0;       // tag b for a call's first frame started in that call, else 0
};

constexpr uint32_t kMpaFrameSamples = 1152;
constexpr uint32_t kMpaFrameBytes = kMpaFrameSamples * 4;  // 4,608

// A decoded float sample (full scale +-1.0) as 16-bit PCM: scaled by 32,768
// and truncated, held to the 16-bit range, NaN as silence.
int16_t mpa_float_sample(float f);

// A decoded frame of 1,152 samples at 44,100 Hz as interleaved left/right
// pairs (mono on both sides), from planar or packed float or 16-bit data;
// false for any other rate, size, channel count or sample format.
bool mpa_stereo_samples(const AVFrame* frame, std::vector<int16_t>& samples);

class MpegDecoder {
public:
    MpegDecoder() = default;
    ~MpegDecoder();
    MpegDecoder(const MpegDecoder&) = delete;
    MpegDecoder& operator=(const MpegDecoder&) = delete;

    bool open();
    void close();
    // Forgets decoder, parser and queue state; stays open.
    void flush();
    // Decodes `size` compressed bytes; appends PCM to out and queues each
    // frame. Bytes of PCM produced (4,608 per frame), 0 when no frame
    // completed, -1 on an error (the decoder is then flushed).
    int32_t decode(const uint8_t* data, int32_t size, std::vector<int16_t>& out, uint32_t tag_a, uint32_t tag_b);
    bool pop_frame(MpegAudioFrame& out);

    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVCodecParserContext* parser = nullptr;
    uint32_t codec_id = 0;
    bool partial = false;
    std::deque<MpegAudioFrame> frames;
    bool opened = false;

private:
    // The bytes of the current decode call with the zeroed tail the parser
    // may read past them (it reads up to AV_INPUT_BUFFER_PADDING_SIZE beyond
    // the bytes it is given when it joins a frame split across calls).
    std::vector<uint8_t> padded;
    // Receives every decoded frame the codec holds; false on an error.
    bool receive_frames(uint32_t header, uint32_t tag_a, uint32_t tag_b, bool start_partial, bool& first,
                        std::vector<int16_t>& out, int32_t& result);
};

// The process-wide default decoder, opened when the selector table is built.
extern MpegDecoder g_mpeg;

// Folio-7 handles: 0x3F2000 + 256 x slot, 16 slots.
constexpr uint32_t kMpaHandleBase = 0x3F2000;
constexpr uint32_t kMpaHandleSlots = 16;
// The streamed-audio code's buffer callbacks.
constexpr uint32_t kGetCompressedBfr = 0x163BE8;
constexpr uint32_t kCompressedBfrRead = 0x163C9C;

// Writes a frame to guest memory: header, time and flag words, then 1,152
// words of left/right pairs. 0, or -1 (nothing written) for a frame whose
// samples are not 4,608 bytes.
int32_t write_mpa_frame(PPCContext* ctx, uint32_t pcm, uint32_t header_addr, uint32_t time_addr, uint32_t flag_addr,
                        const MpegAudioFrame& frame);

// Opens g_mpeg and enters m2_mpegaudio_decode as folio 7, ordinal 0, in the
// native selector table.
void mpeg_decoder_register();

}  // namespace tessel

extern "C" {
// The folio-7 selector route: 1 when served (ordinals 0-3), 0 when not.
uint32_t m2_mpegaudio_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
// Decodes with g_mpeg and discards what it produced.
void m2_mpegaudio_decode(const uint8_t* data, uint32_t size);
}
