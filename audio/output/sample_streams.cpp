// Sample streams: guest sample data handed over in segments (CBD2 or
// big-endian 16-bit PCM), decoded at once, played back to back one frame
// per output frame, each finished segment's attachment reported on the
// completion queue.
#include <cmath>

#include "audio/output/audio_diag.h"
#include "audio/output/audio_shim.h"

namespace tessel {
namespace {

// The limit bounds the memory one call can claim: CBD2 turns each byte into a 16-bit sample, so 16
// MiB of input becomes 32 MiB of samples, while PCM keeps its size.
constexpr uint32_t kMaxSegmentBytes = 16u * 1024u * 1024u;

// Two bytes are the smallest CBD2 input, since a stereo frame takes one byte for the left channel
// and one for the right. An odd count would leave half a frame, so it is refused.
bool valid_cbd2(const uint8_t* data, uint32_t bytes) {
    return data && bytes >= 2 && bytes <= kMaxSegmentBytes && (bytes % 2) == 0;
}

// Looks at the segments still waiting or playing, not at `finished`. An attachment that has
// already completed can therefore be queued again.
bool queued(const AudioShim::Cbd2Stream& rec, uint32_t attachment) {
    for (const AudioShim::Cbd2Segment& seg : rec.segments)
        if (seg.attachment_id == attachment) return true;
    return false;
}

}  // namespace

// CBD2: each byte s (signed) gives c = s^3 / 64; an odd byte adds c to the
// channel's previous sample, an even byte is c itself.
std::vector<int16_t> decode_cbd2_segment(const uint8_t* data, uint32_t bytes, int32_t state[2]) {
    // `state` holds the last sample of each channel and is updated in place, so a following
    // segment continues where this one ended. Rejected input returns before touching it.
    if (!data || bytes < 2 || bytes > kMaxSegmentBytes) return {};
    std::vector<int16_t> out(bytes, 0);
    for (uint32_t i = 0; i < (bytes / 2) * 2; ++i) {
        const uint8_t b = data[i];
        const int32_t s = static_cast<int8_t>(b);
        // The extremes stay in 16-bit range: s = -128 gives -32768 and s = 127 gives 32005. Only
        // the sum with the previous sample can go beyond it.
        const int32_t c = s * s * s / 64;
        int32_t& prev = state[i & 1];
        // With a previous sample of 1000, byte 0x11 (17, odd) adds 4913 / 64 = 76 and gives 1076.
        // Byte 0x10 (16, even) gives 64 whatever came before, so it also resets the channel's
        // history.
        const int32_t v = (b & 1) ? prev + c : c;
        // The clamped value, not the raw sum, becomes the history; the next odd byte has to build
        // on the sample that was actually output.
        prev = clamp16(v);
        out[i] = static_cast<int16_t>(prev);
    }
    return out;
}

// A frame is four bytes, high byte first: 0x12 0x34 becomes 4660 and 0xFF 0xFE becomes -2. An
// empty result means the input was refused, and both PCM callers test for exactly that.
std::vector<int16_t> decode_pcm16be_segment(const uint8_t* data, uint32_t bytes) {
    if (!data || bytes < 4 || bytes > kMaxSegmentBytes || (bytes % 4) != 0) return {};
    std::vector<int16_t> out(bytes / 2);
    for (uint32_t j = 0; j < bytes / 2; ++j)
        out[j] = static_cast<int16_t>(static_cast<uint16_t>((data[2 * j] << 8) | data[2 * j + 1]));
    return out;
}

AudioShim::Cbd2Stream* AudioShim::find_stream(uint32_t id) {
    for (Cbd2Stream& s : streams)
        if (s.id == id) return &s;
    return nullptr;
}

// Finds or creates the stream's record; call it with `mutex` held and drop the reference before
// unlocking. The gain is set on existing records too, so a start whose attachment is already
// queued still changes the volume. A gain that is not finite becomes 1.
AudioShim::Cbd2Stream& AudioShim::stream_record(uint32_t id, float gain) {
    Cbd2Stream* rec = find_stream(id);
    if (!rec) {
        streams.push_back(Cbd2Stream{});
        rec = &streams.back();
        rec->id = id;
    }
    rec->gain = std::isfinite(gain) ? gain : 1.0f;
    return *rec;
}

// Appends behind whatever the stream already holds, so a start never cuts off a playing segment.
int32_t AudioShim::start_cbd2_stream(uint32_t id, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                                     float gain) {
    if (!valid_cbd2(data, bytes)) return 0;
    std::lock_guard lk(mutex);
    Cbd2Stream& rec = stream_record(id, gain);
    // This test must come before the decoding. Decoding the same segment twice would advance
    // `cbd2_state` twice and shift the odd-byte samples of whatever is decoded next.
    if (queued(rec, attachment)) return 1;
    std::vector<int16_t> decoded = decode_cbd2_segment(data, bytes, rec.cbd2_state);
    const size_t frames = decoded.size() / 2;
    // Forgets an earlier completion of the same attachment. Otherwise, if this new segment were
    // dropped by an unlink, a later link behind it would be told that it had finished.
    rec.finished.erase(attachment);
    rec.segments.push_back(Cbd2Segment{attachment, std::move(decoded), 0});
    cbd2_diag("start", id, attachment, 0, bytes, frames);
    return 1;
}

int32_t AudioShim::start_pcm16be_stream(uint32_t id, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                                        float gain) {
    // PCM needs no stream state, so it is decoded before the lock is taken and the mutex is not
    // held during the work. CBD2 cannot do this because it reads and writes the record's state.
    std::vector<int16_t> decoded = decode_pcm16be_segment(data, bytes);
    if (decoded.empty()) return 0;
    std::lock_guard lk(mutex);
    Cbd2Stream& rec = stream_record(id, gain);
    if (queued(rec, attachment)) return 1;
    rec.finished.erase(attachment);
    rec.segments.push_back(Cbd2Segment{attachment, std::move(decoded), 0});
    return 1;
}

// Where a link goes: behind the after attachment's segment. Segments queued
// behind it are dropped without completions (as unlink does), so a link
// that answers 1 has always queued its segment. Returns 0 or 2 when the
// link cannot be made, 1 when `append` should run (or the attachment was
// already queued, `append` not run).
namespace {
// With A, B and C queued, linking D behind A leaves A and D. `append` runs last, after the old
// tail is gone, and must add exactly the new segment at the end.
template <typename Append>
int32_t link_behind(AudioShim::Cbd2Stream& rec, uint32_t after, uint32_t attachment, Append append) {
    size_t at = rec.segments.size();
    for (size_t i = 0; i < rec.segments.size(); ++i)
        if (rec.segments[i].attachment_id == after) {
            at = i;
            break;
        }
    // The queue is searched first, so 2 is given only when the after attachment has completed and
    // is not queued again. A stream that never finished it answers 0.
    if (at == rec.segments.size()) return rec.finished.count(after) ? 2 : 0;
    // A duplicate is left where it stands, even if that is not directly behind `after`, and
    // nothing is dropped.
    if (queued(rec, attachment)) return 1;
    rec.segments.erase(rec.segments.begin() + static_cast<std::ptrdiff_t>(at) + 1, rec.segments.end());
    rec.finished.erase(attachment);
    append();
    return 1;
}
}  // namespace

int32_t AudioShim::link_cbd2_stream(uint32_t id, uint32_t after, uint32_t attachment, const uint8_t* data,
                                    uint32_t bytes) {
    if (!valid_cbd2(data, bytes)) return 0;
    std::lock_guard lk(mutex);
    Cbd2Stream* rec = find_stream(id);
    if (!rec) return 0;
    // Decoding sits inside the callback so that it runs only once the segment is sure to be
    // queued. A link answered with 0 or 2, or a duplicate, leaves `cbd2_state` as it was.
    return link_behind(*rec, after, attachment, [&] {
        std::vector<int16_t> decoded = decode_cbd2_segment(data, bytes, rec->cbd2_state);
        const size_t frames = decoded.size() / 2;
        rec->segments.push_back(Cbd2Segment{attachment, std::move(decoded), 0});
        cbd2_diag("link", id, attachment, after, bytes, frames);
    });
}

int32_t AudioShim::link_pcm16be_stream(uint32_t id, uint32_t after, uint32_t attachment, const uint8_t* data,
                                       uint32_t bytes) {
    std::vector<int16_t> decoded = decode_pcm16be_segment(data, bytes);
    if (decoded.empty()) return 0;
    std::lock_guard lk(mutex);
    Cbd2Stream* rec = find_stream(id);
    if (!rec) return 0;
    return link_behind(*rec, after, attachment,
                       [&] { rec->segments.push_back(Cbd2Segment{attachment, std::move(decoded), 0}); });
}

void AudioShim::unlink_cbd2_stream(uint32_t id, uint32_t attachment) {
    std::lock_guard lk(mutex);
    Cbd2Stream* rec = find_stream(id);
    if (!rec) return;
    for (size_t i = 0; i < rec->segments.size(); ++i)
        if (rec->segments[i].attachment_id == attachment) {
            // The named segment itself stays and plays to its end; only those behind it go. They
            // are neither reported as completed nor entered in `finished`.
            rec->segments.erase(rec->segments.begin() + static_cast<std::ptrdiff_t>(i) + 1, rec->segments.end());
            return;
        }
}

void AudioShim::reset_cbd2_stream(uint32_t id) {
    std::lock_guard lk(mutex);
    // Drops the whole record: queued segments, finished ids, gain and CBD2 history. Nothing is put
    // on the completion queue for segments cut off here, and the next start under this id begins
    // with a new record.
    std::erase_if(streams, [id](const Cbd2Stream& s) { return s.id == id; });
}

void AudioShim::set_stream_gain(uint32_t id, float gain) {
    // Unlike a start, which replaces such a gain with 1, this keeps the gain already in force.
    if (!std::isfinite(gain)) return;
    std::lock_guard lk(mutex);
    for (Cbd2Stream& s : streams)
        if (s.id == id) s.gain = gain;
}

// One output frame of every stream, under `mutex`.
void AudioShim::stream_step(int32_t& l, int32_t& r) {
    // Each stream adds its frame to `l` and `r`, which are sums shared with the caller, so no
    // clamping happens here.
    for (Cbd2Stream& rec : streams) {
        auto finish = [&] {
            Cbd2Segment& seg = rec.segments.front();
            cbd2_diag("complete", rec.id, seg.attachment_id, 0, static_cast<uint32_t>(seg.data.size()),
                      seg.data.size() / 2);
            // The attachment id is read through `seg`, which refers to the front segment, so the
            // pop has to stay the last step.
            completions.push_back(seg.attachment_id);
            rec.finished.insert(seg.attachment_id);
            rec.segments.pop_front();
        };
        while (!rec.segments.empty() && rec.segments.front().pos >= rec.segments.front().data.size() / 2) finish();
        // An empty stream keeps its record, because a later link still needs its finished ids and
        // a later start its CBD2 history.
        if (rec.segments.empty()) continue;
        Cbd2Segment& seg = rec.segments.front();
        const size_t k = static_cast<size_t>(seg.pos) * 2;
        l += static_cast<int32_t>(static_cast<float>(seg.data[k]) * rec.gain);
        r += static_cast<int32_t>(static_cast<float>(seg.data[k + 1]) * rec.gain);
        // Finishing right after the last frame reports the completion in the same step that played
        // it, and the next segment starts one step later without a gap. For 3 frames, the third
        // call raises `pos` to 3 and finishes.
        if (++seg.pos >= seg.data.size() / 2) finish();
    }
}

}  // namespace tessel

// ---- plain entry points -------------------------------------------------------------

extern "C" {

// These wrappers take no lock of their own, as each method locks `mutex` itself. The instance
// pointer is fetched once, so the null test and the call use the same value.
int32_t m2_host_audio_start_cbd2_stream(uint32_t stream, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                                        float gain) {
    tessel::AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_cbd2_stream(stream, attachment, data, bytes, gain) : 0;
}

int32_t m2_host_audio_start_pcm16be_stream(uint32_t stream, uint32_t attachment, const uint8_t* data,
                                           uint32_t bytes, float gain) {
    tessel::AudioShim* a = tessel::registered_audio_shim();
    return a ? a->start_pcm16be_stream(stream, attachment, data, bytes, gain) : 0;
}

int32_t m2_host_audio_link_cbd2_stream(uint32_t stream, uint32_t after, uint32_t attachment, const uint8_t* data,
                                       uint32_t bytes) {
    tessel::AudioShim* a = tessel::registered_audio_shim();
    return a ? a->link_cbd2_stream(stream, after, attachment, data, bytes) : 0;
}

int32_t m2_host_audio_link_pcm16be_stream(uint32_t stream, uint32_t after, uint32_t attachment, const uint8_t* data,
                                          uint32_t bytes) {
    tessel::AudioShim* a = tessel::registered_audio_shim();
    return a ? a->link_pcm16be_stream(stream, after, attachment, data, bytes) : 0;
}

void m2_host_audio_unlink_cbd2_stream(uint32_t stream, uint32_t attachment) {
    if (tessel::AudioShim* a = tessel::registered_audio_shim()) a->unlink_cbd2_stream(stream, attachment);
}

void m2_host_audio_reset_cbd2_stream(uint32_t stream) {
    if (tessel::AudioShim* a = tessel::registered_audio_shim()) a->reset_cbd2_stream(stream);
}

// Has no effect on a stream without a record; the gain must be set after a start, or passed to it.
void m2_host_audio_set_stream_gain(uint32_t stream, float gain) {
    if (tessel::AudioShim* a = tessel::registered_audio_shim()) a->set_stream_gain(stream, gain);
}

}  // extern "C"
