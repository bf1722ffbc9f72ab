// Sample items: the creation tags, every configuration outcome, the two
// sample formats the folio decodes (SQS2 and big-endian PCM) into the host
// sample store, delay-line samples, and the checks on streamed data.
#include "audio/folio/audio_samples.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/dspp/dspp.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/output/host_audio.h"
#include "base/env_switch.h"
#include "runtime/guest_memory.h"

namespace tessel::audio {
namespace {

// Folds two mixer entry points into the single start_stream slot of HostAudioOps: a nonzero
// pcm16be picks the big-endian PCM stream, zero the CBD2 one. The flag has to match the data,
// since nothing here looks at the bytes.
int32_t start_stream(int pcm16be, uint32_t stream, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                     float gain) {
    return pcm16be ? m2_host_audio_start_pcm16be_stream(stream, attachment, data, bytes, gain)
                   : m2_host_audio_start_cbd2_stream(stream, attachment, data, bytes, gain);
}

int32_t link_stream(int pcm16be, uint32_t stream, uint32_t after, uint32_t attachment, const uint8_t* data,
                    uint32_t bytes) {
    return pcm16be ? m2_host_audio_link_pcm16be_stream(stream, after, attachment, data, bytes)
                   : m2_host_audio_link_cbd2_stream(stream, after, attachment, data, bytes);
}

// The initialisers are positional, so their order must follow the fields of HostAudioOps exactly.
// Neighbours such as stop, pause and resume share one signature, and swapping them would still
// compile.
constexpr HostAudioOps kOutputMixer{m2_host_audio_add_sample,
                                    m2_host_audio_release_sample,
                                    m2_host_audio_start_voice_indexed_for_attachment_with_params,
                                    m2_host_audio_stop_voice,
                                    m2_host_audio_pause_voice,
                                    m2_host_audio_resume_voice,
                                    m2_host_audio_release_voice_for_attachment,
                                    m2_host_audio_voice_sample,
                                    m2_host_audio_voice_attachment,
                                    m2_host_audio_set_voice_direct,
                                    m2_host_audio_drain_voice_to_direct,
                                    m2_host_audio_reset_cbd2_stream,
                                    m2_host_audio_set_voice_params,
                                    m2_host_audio_voice_tap_frame,
                                    m2_host_audio_frame_count,
                                    m2_host_audio_dspp_fill_request,
                                    m2_host_audio_push_dspp_frames,
                                    m2_host_audio_set_stream_gain,
                                    start_stream,
                                    link_stream,
                                    m2_host_audio_unlink_cbd2_stream,
                                    m2_host_audio_pop_attachment_completion,
                                    m2_host_audio_clock_frame_count};
std::atomic<const HostAudioOps*> g_host_audio{&kOutputMixer};

}  // namespace

// The acquire load pairs with the store in set_host_audio, so a table filled in before it is
// installed is seen complete. The returned reference does not keep the table alive; a replacement
// must outlive its callers.
const HostAudioOps& host_audio() { return *g_host_audio.load(std::memory_order_acquire); }

void set_host_audio(const HostAudioOps* ops) { g_host_audio.store(ops ? ops : &kOutputMixer); }

// Writes the new id first, then looks for another live sample that still reports the old one. If
// samples A and B both hold id 5, clearing A releases nothing because B is found; clearing B
// afterwards releases 5.
void replace_host_sample(GuestItemRecord& sample, uint32_t id) {
    SampleState& st = item_state(sample).sample;
    const uint32_t old = st.host_sample_id;
    st.host_sample_id = id;
    // Id 0 means the sample had no host data. An unchanged id must not be released, since this
    // sample goes on using it.
    if (old == 0 || old == id) return;
    // The store hands out one id for identical data, so another sample may share it.
    for (const GuestItemRecord& r : g_gk.items)
        if (&r != &sample && r.in_use && r.content_type == GK_CTYPE_SAMPLE && gk_sample_host_id(&r) == old) return;
    host_audio().release_sample(old);
}

bool sample_diag_enabled() {
    static const bool on = tessel::env::flag("M2_AUDIO_SAMPLE_DIAG");
    return on;
}

}  // namespace tessel::audio

namespace {

using tessel::audio::item_state;

constexpr uint32_t kMaxUploadBytes = 0x1000000u;
// Each decoded frame takes two 16-bit values, so this limit holds the PCM output buffer to 64 MiB.
constexpr uint32_t kMaxUploadFrames = 0x1000000u;
constexpr uint32_t kMaxDelayBytes = 0x4000000u;
constexpr uint32_t kSampleDiagLines = 32;

std::atomic<uint32_t> g_outcome_lines{0};

void outcome(Item item, const char* what, const GuestItemRecord& r, uint32_t bytes, uint32_t frames, uint32_t sid) {
    if (!tessel::audio::sample_diag_enabled()) return;
    // The counter moves on even for lines that are then dropped, so the printed numbers run from 0
    // to 31 and no two threads get the same one.
    const uint32_t n = g_outcome_lines.fetch_add(1, std::memory_order_relaxed);
    if (n >= kSampleDiagLines) return;
    std::fprintf(stderr, "[audio-sample] n=%u item=%#x outcome=%s comp=%#x ch=%u bytes=%u frames=%u sid=%u\n", n,
                 item, what, gk_sample_compression_type(&r), r.channels, bytes, frames, sid);
}

bool plain_or_sqs2(uint32_t compression) { return compression == 0 || compression == GK_SAMPLE_SQS2; }

// SQS2: one byte per value; the square of the byte's upper seven bits (signed)
// either is the value or, with bit 0 set, a quarter of it is added to the
// channel's previous value.
int16_t sqs2_value(uint8_t b, int16_t previous) {
    const int32_t s = static_cast<int8_t>(b & 0xFE);
    // Multiplying by the magnitude keeps the sign that a plain square would lose: 0x40 gives 64 *
    // 64 * 2 = 8192 and 0xC0 gives -8192. The extremes, -128 and 126, give -32768 and 31752, so
    // the result fits 16 bits.
    const int32_t d = s * (s < 0 ? -s : s) * 2;
    if (!(b & 1)) return static_cast<int16_t>(d);
    // Byte 0x41 adds 8192 / 4 = 2048 to the previous value, so 1000 becomes 3048. The sum wraps at
    // 16 bits and is not clamped: 32000 + 2048 ends up as -31488.
    return static_cast<int16_t>(static_cast<uint16_t>(previous + (d >> 2)));
}

uint32_t upload_sqs2(PPCContext* c, uint32_t address, uint32_t bytes, uint32_t channels,
                     std::vector<int16_t>& out) {
    // A trailing partial frame is dropped, not refused: 7 stereo bytes are decoded as 6, or 3
    // frames. The channel count must not be zero here; gk_upload_sample_bytes rejects that before
    // calling.
    bytes -= bytes % channels;
    if (bytes < 1 || bytes > kMaxUploadBytes) return 0;
    const uint32_t frames = channels == 1 ? bytes : bytes / 2;
    if (frames == 0) return 0;
    std::vector<int16_t> values(bytes);
    // Each channel keeps its own running value, because stereo bytes alternate and a delta refers
    // to the same side. Both start at zero for every upload, so a leading delta byte counts from
    // silence.
    int16_t previous[2] = {0, 0};
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t ch = channels > 1 ? (i & 1) : 0;
        previous[ch] = sqs2_value(rd8(c, address + i), previous[ch]);
        values[i] = previous[ch];
    }
    // Decoded stereo is already interleaved the way the host store takes it, so the buffer is
    // handed over as it is. Mono has every value written twice to make a pair.
    if (channels > 1) {
        values.resize(size_t{frames} * 2);
        out = std::move(values);
    } else {
        out.resize(size_t{frames} * 2);
        for (uint32_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = values[f];
    }
    return frames;
}

int16_t pcm_value(PPCContext* c, uint32_t at, uint32_t bits) {
    // Scales a signed byte to the 16-bit range: 0x80 becomes -32768 and 0x7F becomes 32512.
    if (bits == 8) return static_cast<int16_t>(static_cast<int8_t>(rd8(c, at)) * 256);
    return static_cast<int16_t>(static_cast<uint16_t>(rd16(c, at)));
}

uint32_t upload_pcm(PPCContext* c, uint32_t address, uint32_t bytes, uint32_t channels, uint32_t bits,
                    std::vector<int16_t>& out) {
    if (bits != 8 && bits != 16) return 0;
    const uint32_t sample_bytes = bits / 8, frame_bytes = sample_bytes * channels;
    // The zero test protects the division if the product of sample size and channels is zero.
    // Unlike upload_sqs2, a partial frame refuses the whole upload: 16-bit stereo has 4-byte
    // frames, so 10 bytes yield 0.
    if (frame_bytes == 0 || bytes % frame_bytes != 0) return 0;
    const uint32_t frames = bytes / frame_bytes;
    if (frames < 1 || frames > kMaxUploadFrames) return 0;
    out.resize(size_t{frames} * 2);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t at = address + f * frame_bytes;
        out[2 * f] = pcm_value(c, at, bits);
        out[2 * f + 1] = channels > 1 ? pcm_value(c, at + sample_bytes, bits) : out[2 * f];
    }
    return frames;
}

// A delay line's storage is made here from a size, so an address or byte count from the tags is an
// error. Kind 2 only records the description, and gk_propagate_template_attachments makes the
// actual line later, for each instrument; kind 1 creates it at once.
int32_t configure_delay_line(Item item, GuestItemRecord& r, const GkSampleStage& st) {
    if (st.delay_size == 0 || st.delay_size > kMaxDelayBytes || st.channels < 1 || st.channels > 255 ||
        st.sample_flags > 1 || st.address_given || st.bytes_given)
        return -1;
    r.delay_line = static_cast<uint8_t>(st.delay_kind);
    r.sample_address = 0;
    r.sample_size = st.delay_size;
    // A delay sample plays no host store data, so an id left from an earlier configuration is
    // given up.
    tessel::audio::replace_host_sample(r, 0);
    if (st.delay_kind == 2) {
        outcome(item, "delay-line-template", r, st.delay_size, 0, 0);
        return 0;
    }
    DsppDelayLine* line = dspp_delay_line_create(st.delay_size, st.channels, 0);
    if (!line) return -1;
    r.data_handle = line;
    if (dspp_delay_line_set_sample_loops(line, st.sustain_begin, st.sustain_end, st.release_begin,
                                         st.release_end) != 0) {
        // The handle is cleared along with the line, so that a later gk_audio_destroy_delay_line
        // does not free it a second time.
        dspp_delay_line_destroy(line);
        r.data_handle = nullptr;
        return -1;
    }
    dspp_delay_line_set_clear_on_stop(line, (st.sample_flags & 1) ? 1 : 0);
    outcome(item, "delay-line", r, st.delay_size, 0, 0);
    return 0;
}

// Answers -1 only for nonzero sample flags or a range outside guest memory. Data that cannot be
// decoded still returns 0: the item is configured but has host id 0, and the reason appears only
// in the diagnostic line.
int32_t configure_ordinary(PPCContext* c, Item item, GuestItemRecord& r, const GkSampleStage& st, int stray) {
    tessel::audio::SampleState& ss = item_state(r).sample;
    if (st.sample_flags != 0) return -1;
    r.delay_line = 0;
    if (!st.address_given && !st.bytes_given) {
        // Only tag 22 sets bytes_per_sample_given. Asking for 8 bits through tag 49 also makes
        // bytes_per_sample 1, but does not turn the empty sample into a placeholder.
        ss.placeholder = (st.bytes_per_sample_given && st.bytes_per_sample == 1) ? 1 : 0;
        outcome(item, "empty", r, 0, 0, 0);
        return 0;
    }
    if (st.address == 0 || st.bytes <= 1) {
        r.sample_address = 0;
        r.sample_size = 0;
        tessel::audio::replace_host_sample(r, 0);
        ss.placeholder = 1;
        outcome(item, "placeholder", r, 0, 0, 0);
        return 0;
    }
    // The sum is taken in 64 bits because a large byte count could wrap 32 bits and pass. Address
    // 0x0FFFFFF0 with 0x10 bytes ends exactly at the limit and is accepted; 0x11 bytes is refused.
    if (st.address > 0x0FFFFFFFu || uint64_t{st.address} + st.bytes > 0x10000000u) return -1;
    r.sample_address = st.address;
    r.sample_size = st.bytes;
    // The old data goes before any decoding is tried, so each path below that uploads nothing
    // leaves id 0 and not the previous sound.
    tessel::audio::replace_host_sample(r, 0);
    // With an unknown tag in the list the address and size are kept, but nothing is decoded, and
    // the call still succeeds.
    if (stray) {
        outcome(item, "unknown-tag", r, 0, 0, 0);
        return 0;
    }
    const bool two_channels_at_most = st.channels >= 1 && st.channels <= 2;
    if (c && c->mem) {
        if (!two_channels_at_most) {
            outcome(item, plain_or_sqs2(st.compression_type) ? "unsupported-ch" : "unsupported-comp", r, 0, 0, 0);
            return 0;
        }
        uint32_t frames = 0;
        const uint32_t id = gk_upload_sample_bytes(c, st.address, st.bytes, st.channels, st.compression_type,
                                                   st.compression_ratio, st.bits, &frames);
        if (id != 0) {
            tessel::audio::replace_host_sample(r, id);
            outcome(item, "uploaded", r, st.bytes, frames, id);
            return 0;
        }
    }
    // Reached without guest memory or after a failed upload. Compression is judged first, then
    // channels, then bits, so a 16-bit sample in a known format reads "no-backend" whatever the
    // cause, including a byte count that is not whole frames.
    const char* what = "unsupported-comp";
    if (plain_or_sqs2(st.compression_type))
        what = !two_channels_at_most ? "unsupported-ch" : st.bits == 16 ? "no-backend" : "unsupported-bits";
    outcome(item, what, r, 0, 0, 0);
    return 0;
}

}  // namespace

extern "C" {

// Collects one tag at a time without judging it; the checks wait for gk_configure_sample_item,
// when all tags are in. Order matters where tags share fields: 22 and 49 both set the bits and the
// bytes per sample, and the later one wins.
void gk_sample_field_apply(GkSampleStage* st, uint32_t tag, uint32_t v) {
    if (!st) return;
    switch (tag) {
    case 22:
        st->bytes_per_sample = v;
        st->bits = 8 * v;
        st->bytes_per_sample_given = 1;
        break;
    case 23: st->channels = v; break;
    // The comparison is unsigned, so a negative guest value such as 0xFFFFFFFF is limited to 127,
    // not 0.
    case 27: st->low_note = static_cast<uint8_t>(v > 127 ? 127 : v); break;
    case 28: st->high_note = static_cast<uint8_t>(v > 127 ? 127 : v); break;
    case 29: st->low_velocity = static_cast<uint8_t>(v > 127 ? 127 : v); break;
    case 30: st->high_velocity = static_cast<uint8_t>(v > 127 ? 127 : v); break;
    case 31: st->sustain_begin = static_cast<int32_t>(v); break;
    case 32: st->sustain_end = static_cast<int32_t>(v); break;
    case 33: st->release_begin = static_cast<int32_t>(v); break;
    case 34: st->release_end = static_cast<int32_t>(v); break;
    case 35:
        st->bytes = v;
        st->bytes_given = 1;
        break;
    case 36:
        st->address = v;
        st->address_given = 1;
        break;
    // Tags 40 and 41 set and clear bits in one running word, so 40 with 1 followed by 41 with 1
    // leaves that bit off.
    case 40: st->sample_flags |= v; break;
    case 41: st->sample_flags &= ~v; break;
    case 47: st->compression_ratio = v; break;
    case 48: st->compression_type = v; break;
    case 49:
        st->bits = v;
        // Rounds up to whole bytes, so 12 bits take 2.
        st->bytes_per_sample = (v + 7) / 8;
        break;
    case 56:
        st->delay_kind = 2;
        st->delay_size = v;
        break;
    case 57:
        st->delay_kind = 1;
        st->delay_size = v;
        break;
    // Copies the four bytes as they stand; an assignment could convert the number and change the
    // bit pattern.
    case 79: std::memcpy(&st->sample_rate, &v, sizeof(v)); break;
    default: break;
    }
}

// Copies the collected fields into the record before choosing the delay or ordinary path, so a -1
// from either path comes after the record has already changed.
int32_t gk_configure_sample_item(PPCContext* c, GuestItemRecord* r, Item item, GkSampleStage* st, int stray) {
    if (!r || !st) return -1;
    r->loop_words[0] = static_cast<uint32_t>(st->sustain_begin);
    r->loop_words[1] = static_cast<uint32_t>(st->sustain_end);
    r->loop_words[2] = static_cast<uint32_t>(st->release_begin);
    r->loop_words[3] = static_cast<uint32_t>(st->release_end);
    r->note_velocity[0] = st->low_note;
    r->note_velocity[1] = st->high_note;
    r->note_velocity[2] = st->low_velocity;
    r->note_velocity[3] = st->high_velocity;
    r->sample_rate = st->sample_rate;
    r->channels = st->channels;
    r->bits_per_sample = st->bits;
    r->compression_ratio = st->compression_ratio;
    tessel::audio::SampleState& ss = item_state(*r).sample;
    ss.compression_type = st->compression_type;
    ss.sample_flags = st->sample_flags;
    // Cleared on each configuration, so a sample that was a placeholder does not stay one;
    // configure_ordinary sets it again where it applies.
    ss.placeholder = 0;
    if (st->delay_kind == 1 || st->delay_kind == 2) return configure_delay_line(item, *r, *st);
    return configure_ordinary(c, item, *r, *st, stray);
}

// Returns the host id, or 0 for anything it cannot decode or store. The frame count is written
// only on success, so callers should set it beforehand.
uint32_t gk_upload_sample_bytes(PPCContext* c, uint32_t address, uint32_t bytes, uint32_t channels,
                                uint32_t compression, uint32_t ratio, uint32_t bits, uint32_t* out_frames) {
    if (!c || channels == 0) return 0;
    std::vector<int16_t> frames_data;
    uint32_t frames = 0;
    if (compression != 0) {
        if (compression != GK_SAMPLE_SQS2 || bits != 16 || ratio != 2) return 0;
        frames = upload_sqs2(c, address, bytes, channels, frames_data);
    } else {
        frames = upload_pcm(c, address, bytes, channels, bits, frames_data);
    }
    if (frames == 0) return 0;
    // Both decoders deliver interleaved stereo, so the buffer holds two values for each frame
    // counted here.
    const uint32_t id = tessel::audio::host_audio().add_sample(frames_data.data(), frames);
    if (id != 0 && out_frames) *out_frames = frames;
    return id;
}

int gk_audio_stream_is_pcm16be(const GuestItemRecord* instrument) {
    if (!instrument) return 0;
    const GuestItemRecord* t = gk_audio_item(instrument->template_item, GK_CTYPE_TEMPLATE);
    if (!t) return 0;
    // The zeroed buffer leaves an end mark after a name that fills its whole field, which the
    // comparison needs.
    char name[65] = {};
    std::memcpy(name, t->name, sizeof(t->name));
    return gk_audio_name_equal(name, "sampler_16_f2.dsp");
}

// Null data is accepted only with a count of zero, while real data needs at least one full unit.
// Six bytes pass for the ordinary stream, which counts in twos, but fail for big-endian PCM, which
// counts in fours.
uint32_t gk_audio_stream_data_status(const GuestItemRecord* instrument, const void* data, uint32_t bytes) {
    if (!data) return bytes == 0 ? 0 : GK_AUDIO_BAD_ADDRESS;
    if (gk_audio_stream_is_pcm16be(instrument)) return (bytes >= 4 && bytes % 4 == 0) ? 0 : GK_AUDIO_OUT_OF_RANGE;
    return (bytes >= 2 && bytes % 2 == 0) ? 0 : GK_AUDIO_OUT_OF_RANGE;
}

// Clearing the handle makes a second call on the same sample do nothing.
void gk_audio_destroy_delay_line(GuestItemRecord* sample) {
    if (!sample || !sample->data_handle) return;
    dspp_delay_line_destroy(static_cast<DsppDelayLine*>(sample->data_handle));
    sample->data_handle = nullptr;
}

}  // extern "C"
