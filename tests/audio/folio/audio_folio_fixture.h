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

// The sample store as the folio sees it: identical data gets the id it already has.
struct RecordingStore {
    std::vector<std::vector<int16_t>> samples;  // id - 1
    std::vector<uint32_t> released;

    static RecordingStore*& current() {
        static RecordingStore* s = nullptr;
        return s;
    }
    static uint32_t add(const int16_t* frames, uint32_t count) {
        RecordingStore* s = current();
        if (!s || !frames || count == 0) return 0;
        std::vector<int16_t> v(frames, frames + size_t{count} * 2);
        for (size_t i = 0; i < s->samples.size(); ++i)
            if (s->samples[i] == v) return static_cast<uint32_t>(i + 1);
        s->samples.push_back(std::move(v));
        return static_cast<uint32_t>(s->samples.size());
    }
    static int32_t release(uint32_t id) {
        if (RecordingStore* s = current()) s->released.push_back(id);
        return 0;
    }
    const std::vector<int16_t>& of(uint32_t id) const { return samples.at(id - 1); }
};

inline constexpr tessel::audio::HostAudioOps kRecordingOps{RecordingStore::add, RecordingStore::release};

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
    static constexpr uint32_t kNames = 0x12000;
    static constexpr uint32_t kData = 0x20000;

    void SetUp() override {
        Base::SetUp();
        k_ = new M2Kernel;
        m2k_init(k_);
        gkt::g_kernel = k_;
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
        RecordingStore::current() = &store;
        tessel::audio::set_host_audio(&kRecordingOps);
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
        gkt::g_kernel = nullptr;
        tessel::audio::set_host_audio(nullptr);
        RecordingStore::current() = nullptr;
        Base::TearDown();
    }

    PPCContext* ctx() { return g_.ctx(); }

    void poke_list(uint32_t at, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            g_.poke32(at + 8 * static_cast<uint32_t>(i), pairs[i].first);
            g_.poke32(at + 8 * static_cast<uint32_t>(i) + 4, pairs[i].second);
        }
    }
    // A guest copy of a string at a fresh address.
    uint32_t guest_string(const std::string& s) {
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
        const Item t = gk_mint_item("test", GK_CTYPE_TEMPLATE, name_word, 0, 0);
        if (GuestItemRecord* r = gk_live_item(t)) r->mixer_spec = mixer_spec;
        return t;
    }
    Item make_instrument(Item tmpl) {
        poke_list(kList + 0x800, {{16, tmpl}, {0, 0}});
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
    }
    GuestItemRecord* rec(Item item) { return gk_live_item(item); }
    uint32_t records_in_use() const {
        uint32_t n = 0;
        for (const GuestItemRecord& r : g_gk.items) n += r.in_use ? 1 : 0;
        return n;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
    RecordingStore store;
    uint32_t names_ = 0;
};

using AudioFolioTest = FolioFixture<::testing::Test>;

}  // namespace audiot
