// Fixture of the audio folio tests: a live kernel bound to a test guest, a
// recording double in place of the host audio output's sample store, and
// helpers that plant tag lists and make templates, instruments and samples.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_samples.h"
#include "kernel/os/gk_tags.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace audiot {

// The output mixer as the folio sees it: a sample store that gives
// identical data the id it already has, and 32 voice slots that record how
// they were started, paused, released and made direct.
struct RecordingVoice {
    // The member order matters because start fills this struct by position. A default voice is a
    // free slot: inactive, direct, with no sample or attachment.
    bool active = false, paused = false, released = false, direct = true;
    uint32_t sample = 0, attachment = 0;
    // Filled from start's sb, se, rb and re in that order; -1 marks an unset bound. release_for
    // reads only the first pair.
    int32_t loops[4] = {-1, -1, -1, -1};
    float rate = 0, gain = 0;
};

// Tests use the fields both ways: they script results (voice_limit, fill, tap_value,
// stream_result, completions) and read back what the static functions recorded.
struct RecordingStore {
    std::vector<std::vector<int16_t>> samples;  // id - 1
    std::vector<uint32_t> released;
    RecordingVoice voices[32];
    // Bounds only the slot search in start, so 0 makes each start return -1. The other calls still
    // accept slots up to 31.
    uint32_t voice_limit = 32;  // slots the double offers
    uint32_t starts = 0;
    std::vector<uint32_t> stream_resets;
    // The output side of the DSPP ring: scripted counts, recorded pushes.
    uint32_t mixed = 0;
    int32_t fill = 0;
    std::vector<int16_t> pushed;
    std::vector<uint32_t> chunks;
    int16_t tap_value[32] = {};  // what a tapped voice produces each frame
    std::vector<std::pair<uint32_t, float>> stream_gains;  // (stream, gain) in call order
    // Streams: every start, link and unlink in call order; a result to give.
    struct StreamCall {
        char what;  // 's' start, 'l' link, 'u' unlink
        int pcm;
        uint32_t stream, after, attachment, bytes;
        float gain = 1.0f;  // a start's
    };
    std::vector<StreamCall> stream_calls;
    // Returned by start_stream and link_stream alike. The call is recorded first, so one answered
    // with 0 still shows up in stream_calls.
    int32_t stream_result = 1;
    std::vector<uint32_t> completions;  // finished attachments the mixer reports
    uint32_t clock_frames = 0;

    // The host calls are plain functions with no context argument, so they reach the running
    // test's store through this pointer. The fixture sets it in SetUp and clears it in TearDown.
    static RecordingStore*& current() {
        static RecordingStore* s = nullptr;
        return s;
    }
    // Needs a current store; only add and release check for a missing one themselves.
    static RecordingStore& self() { return *current(); }
    static uint32_t add(const int16_t* frames, uint32_t count) {
        RecordingStore* s = current();
        if (!s || !frames || count == 0) return 0;
        // Frames are stereo pairs, so 8 frames are compared and kept as 16 values.
        std::vector<int16_t> v(frames, frames + size_t{count} * 2);
        for (size_t i = 0; i < s->samples.size(); ++i)
            if (s->samples[i] == v) return static_cast<uint32_t>(i + 1);
        s->samples.push_back(std::move(v));
        return static_cast<uint32_t>(s->samples.size());
    }
    static int32_t release(uint32_t id) {
        // Only logs the id. The data stays in samples, so later ids do not shift and adding the
        // same data again gives the old id.
        if (RecordingStore* s = current()) s->released.push_back(id);
        return 0;
    }
    static int32_t start(uint32_t sample, uint32_t attachment, int32_t sb, int32_t se, int32_t rb, int32_t re,
                         float rate, float gain) {
        RecordingStore& s = self();
        int32_t slot = -1;
        // An attachment that already has a voice restarts in its own slot. With slots 0 and 1
        // active and 1 held by this attachment, the result is 1, not the free slot 2. Attachment 0
        // matches nothing and goes on to the free-slot search.
        for (uint32_t v = 0; v < s.voice_limit && slot < 0 && attachment; ++v)
            if (s.voices[v].active && s.voices[v].attachment == attachment) slot = static_cast<int32_t>(v);
        for (uint32_t v = 0; v < s.voice_limit && slot < 0; ++v)
            if (!s.voices[v].active) slot = static_cast<int32_t>(v);
        if (slot < 0) return -1;
        RecordingVoice& voice = s.voices[slot];
        // Replaces the whole record, so a restarted voice loses its paused and released marks and
        // is direct again.
        voice = RecordingVoice{true, false, false, true, sample, attachment, {sb, se, rb, re}, rate, gain};
        ++s.starts;
        return slot;
    }
    static bool valid(uint32_t slot) { return slot < 32; }
    static int32_t stop(uint32_t slot) {
        if (!valid(slot)) return -1;
        self().voices[slot] = RecordingVoice{};
        return 0;
    }
    static int32_t pause(uint32_t slot) {
        if (!valid(slot)) return -1;
        self().voices[slot].paused = true;
        return 0;
    }
    static int32_t resume(uint32_t slot) {
        if (!valid(slot)) return -1;
        self().voices[slot].paused = false;
        return 0;
    }
    static int32_t release_for(uint32_t attachment) {
        for (RecordingVoice& v : self().voices) {
            if (!v.active || attachment == 0 || v.attachment != attachment) continue;
            // Only a voice with a non-empty first loop is marked: {0, 8} is, while {-1, -1} and
            // {4, 4} are not. The result is 0 in each case, since the voice was found, and the
            // voice stays active.
            if (v.loops[0] >= 0 && v.loops[1] > v.loops[0] && !v.released) v.released = true;
            return 0;
        }
        return -1;
    }
    static uint32_t sample_of(uint32_t slot) { return valid(slot) && self().voices[slot].active ? self().voices[slot].sample : 0; }
    static uint32_t attachment_of(uint32_t slot) {
        return valid(slot) && self().voices[slot].active ? self().voices[slot].attachment : 0;
    }
    static void set_direct(uint32_t slot, int32_t direct) {
        if (valid(slot)) self().voices[slot].direct = direct != 0;
    }
    // Detaches a tapped voice but leaves it active. Its attachment becomes 0, so a new start of
    // the same attachment no longer finds this slot and takes another one. The result is 1 only
    // when a voice was detached.
    static int32_t drain(uint32_t slot) {
        if (!valid(slot) || !self().voices[slot].active || self().voices[slot].direct) return 0;
        self().voices[slot].attachment = 0;
        self().voices[slot].direct = true;
        return 1;
    }
    static void reset_stream(uint32_t stream) { self().stream_resets.push_back(stream); }
    static void set_params(uint32_t slot, float rate, float gain) {
        // The comma joins both assignments into one statement, so the condition guards the gain as
        // well as the rate.
        if (valid(slot) && self().voices[slot].active) self().voices[slot].rate = rate, self().voices[slot].gain = gain;
    }
    static int32_t tap_frame(uint32_t slot, int16_t* left, int16_t* right) {
        // A voice counts as tapped while it is active and not direct. Otherwise both channels are
        // set to 0 and the result is 0.
        const bool tapped = valid(slot) && self().voices[slot].active && !self().voices[slot].direct;
        *left = *right = tapped ? self().tap_value[slot] : int16_t{0};
        return tapped ? 1 : 0;
    }
    static uint32_t frame_count() { return self().mixed; }
    static int32_t fill_request() { return self().fill; }
    static void push(const int16_t* frames, uint32_t count) {
        self().pushed.insert(self().pushed.end(), frames, frames + size_t{count} * 2);
        self().chunks.push_back(count);
    }
    static void set_stream_gain(uint32_t stream, float gain) { self().stream_gains.push_back({stream, gain}); }
    static int32_t start_stream(int pcm, uint32_t stream, uint32_t attachment, const uint8_t*, uint32_t bytes,
                                float gain) {
        self().stream_calls.push_back({'s', pcm, stream, 0, attachment, bytes, gain});
        return self().stream_result;
    }
    static int32_t link_stream(int pcm, uint32_t stream, uint32_t after, uint32_t attachment, const uint8_t*,
                               uint32_t bytes) {
        // Leaves gain at its default of 1.0, as a link is given none.
        self().stream_calls.push_back({'l', pcm, stream, after, attachment, bytes});
        return self().stream_result;
    }
    static void unlink_stream(uint32_t stream, uint32_t attachment) {
        self().stream_calls.push_back({'u', 0, stream, 0, attachment, 0});
    }
    // Hands out completions oldest first. On an empty queue it returns 0 and leaves *out
    // untouched.
    static int32_t pop_completion(uint32_t* out) {
        std::vector<uint32_t>& q = self().completions;
        if (q.empty()) return 0;
        *out = q.front();
        q.erase(q.begin());
        return 1;
    }
    static uint32_t clock_frame_count() { return self().clock_frames; }
    // Ids start at 1. Id 0 wraps to a huge index, for which at() throws.
    const std::vector<int16_t>& of(uint32_t id) const { return samples.at(id - 1); }
    uint32_t active_voices() const {
        uint32_t n = 0;
        for (const RecordingVoice& v : voices) n += v.active ? 1 : 0;
        return n;
    }
};

// Filled by position, so the order must follow the members of HostAudioOps. Several entries share
// a signature (stop, pause, resume, release_for, drain), and swapping two of those would still
// compile.
inline constexpr tessel::audio::HostAudioOps kRecordingOps{
    RecordingStore::add,         RecordingStore::release,    RecordingStore::start,
    RecordingStore::stop,        RecordingStore::pause,      RecordingStore::resume,
    RecordingStore::release_for, RecordingStore::sample_of,  RecordingStore::attachment_of,
    RecordingStore::set_direct,  RecordingStore::drain,      RecordingStore::reset_stream,
    RecordingStore::set_params,  RecordingStore::tap_frame,  RecordingStore::frame_count,
    RecordingStore::fill_request, RecordingStore::push,       RecordingStore::set_stream_gain,
    RecordingStore::start_stream, RecordingStore::link_stream, RecordingStore::unlink_stream,
    RecordingStore::pop_completion, RecordingStore::clock_frame_count};

// Copies the bit pattern instead of converting the value: 1.0f gives 0x3F800000, not 1.
inline uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// A live kernel bound to a test guest over Base (a plain test, or the
// filesystem fixture for tests that read template files).
template <class Base>
class FolioFixture : public Base {
protected:
    static constexpr uint32_t kList = 0x10000;
    // The space up to kData holds 224 strings of 0x100 bytes each.
    static constexpr uint32_t kNames = 0x12000;
    static constexpr uint32_t kData = 0x20000;

    void SetUp() override {
        Base::SetUp();
        k_ = new M2Kernel;
        m2k_init(k_);
        gkt::g_kernel = k_;
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
        // The store must be in place before the table is installed, because most of its functions
        // use the store without a check.
        RecordingStore::current() = &store;
        tessel::audio::set_host_audio(&kRecordingOps);
    }
    void TearDown() override {
        // Undoes SetUp in reverse dependency order: the guest lets go of the kernel before it is
        // destroyed and freed, and the host table is removed before the store pointer is cleared.
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
        gkt::g_kernel = nullptr;
        tessel::audio::set_host_audio(nullptr);
        RecordingStore::current() = nullptr;
        Base::TearDown();
    }

    PPCContext* ctx() { return g_.ctx(); }

    // Each pair takes 8 bytes, tag word first, so the third pair lies at at + 16. No terminator is
    // added; callers end the list with {0, 0} themselves.
    void poke_list(uint32_t at, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            g_.poke32(at + 8 * static_cast<uint32_t>(i), pairs[i].first);
            g_.poke32(at + 8 * static_cast<uint32_t>(i) + 4, pairs[i].second);
        }
    }
    // A guest copy of a string at a fresh address.
    uint32_t guest_string(const std::string& s) {
        // The first string goes to 0x12000, the second to 0x12100. Earlier strings stay intact
        // during the test, but one longer than its 0x100 bytes would run into the next.
        const uint32_t at = kNames + 0x100 * names_++;
        g_.poke_string(at, s);
        return at;
    }
    // A sample created from the pairs (a terminator is added); 0 when refused.
    Item make_sample(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
        pairs.push_back({0, 0});
        poke_list(kList, pairs);
        return gk_CreateItem(GK_CTYPE_SAMPLE, kList);
    }
    Item make_template(const std::string& name, uint32_t mixer_spec = 0) {
        const uint32_t name_word = name.empty() ? 0 : guest_string(name);
        // Mints the item directly, without a tag list. An empty name is passed as address 0.
        const Item t = gk_mint_item("test", GK_CTYPE_TEMPLATE, name_word, 0, 0);
        if (GuestItemRecord* r = gk_live_item(t)) r->mixer_spec = mixer_spec;
        return t;
    }
    Item make_instrument(Item tmpl) {
        // Uses its own place in the list area, so the list make_sample planted at kList is not
        // overwritten.
        poke_list(kList + 0x800, {{16, tmpl}, {0, 0}});
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
    }
    GuestItemRecord* rec(Item item) { return gk_live_item(item); }
    // Counts the whole global item table, whatever the type of item or the way it was made.
    uint32_t records_in_use() const {
        uint32_t n = 0;
        for (const GuestItemRecord& r : g_gk.items) n += r.in_use ? 1 : 0;
        return n;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
    // A member of the fixture, which googletest builds anew for each test, so recordings do not
    // carry over.
    RecordingStore store;
    uint32_t names_ = 0;
};

using AudioFolioTest = FolioFixture<::testing::Test>;

}  // namespace audiot
