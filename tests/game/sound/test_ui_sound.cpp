// The front end's menu sounds and the raw sound files, from synthetic files
// in the game-data folder through the real filesystem and audio folios.
#include "devices/fs/fs_folio.h"
#include "sound_fixture.h"
#include "support/bump_allocator.h"
#include "support/raw_sound_maker.h"

using namespace soundt;

namespace {

constexpr uint32_t kUiSound = 0x187808;
constexpr uint32_t kInitUi = 0x12bfdc, kTeardownUi = 0x12c618, kLoadFile = 0x12c6cc, kToSample = 0x12c7c0;
constexpr uint32_t kMsMyAlloc = 0x123a40;
constexpr uint32_t kPath0 = 0x12cd2e;

uint32_t effect(uint32_t k) { return kUiSound + 48 + 28 * k; }

template <class Base>
class UiSoundOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        this->bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = heap.alloc(c->r[3]); });
        for (uint32_t k = 0; k < 5; ++k) {
            RawSound s;
            s.frames = RawSound::square(1000 + 100 * k, static_cast<int16_t>(2000 * (k + 1)));
            write(k, s.bytes());
        }
    }
    void write(uint32_t k, const std::string& bytes) { this->bed.folders().write_data(snd::kUiSoundPaths[k], bytes); }
    BumpAllocator heap{this->bed.guest(), 0x600000};
};
using UiSound = UiSoundOn<SoundTest>;
using UiSoundHeard = UiSoundOn<HeardTest>;

}  // namespace

TEST_F(UiSound, SetUpBuildsTheCompleteGraphOnceAndTeardownTakesItAway) {
    const uint32_t before = SoundBed::live_audio_items();
    EXPECT_EQ(bed.call(kInitUi, {kUiSound}), 0u);
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();
    EXPECT_EQ(word(kUiSound), 1u);
    const uint32_t out = word(kUiSound + 4), mix_l = word(kUiSound + 8), mix_r = word(kUiSound + 28);
    EXPECT_TRUE(SoundBed::started(out));
    EXPECT_EQ(word(kUiSound + 8 + 16), 0x05010001u);
    EXPECT_EQ(bed.knob(word(kUiSound + 8 + 8)), snd::kOne);
    const auto links = SoundBed::links();
    EXPECT_EQ(links.size(), 12u);
    ASSERT_EQ(heap.sizes.size(), 5u);
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t e = effect(k), ins = word(e), sample = word(e + 8);
        EXPECT_FALSE(SoundBed::started(ins));
        ASSERT_TRUE(SoundBed::live(sample)) << k;
        EXPECT_TRUE(SoundBed::live(word(e + 4))) << k;
        // The sample is the whole file image, its data right after the header.
        const uint32_t image = heap.blocks()[k].addr;
        EXPECT_EQ(heap.sizes[k], 96u + 2 * (1000 + 100 * k));
        EXPECT_EQ(word(image + 4), image + 96);
        EXPECT_EQ(gk_live_item(sample)->sample_address, image + 96);
        EXPECT_EQ(gk_live_item(sample)->sample_size, 2 * (1000 + 100 * k));
        for (uint32_t side : {mix_l, mix_r}) {
            bool linked = false;
            for (const SoundBed::Link& l : links) linked |= l.from == ins && l.to == side && l.to_part == k;
            EXPECT_TRUE(linked) << k;
        }
    }
    bed.clear_log();
    EXPECT_EQ(bed.call(kInitUi, {kUiSound}), 0u);
    EXPECT_TRUE(bed.selectors(6, 27).empty());
    EXPECT_TRUE(bed.selectors(4, 35).empty());

    const uint32_t sample0 = word(effect(0) + 8);
    uint32_t samples[5];
    for (uint32_t k = 0; k < 5; ++k) samples[k] = word(effect(k) + 8);
    EXPECT_EQ(bed.call(kTeardownUi, {kUiSound}), 0u);
    EXPECT_EQ(word(kUiSound), 0u);
    EXPECT_FALSE(SoundBed::live(sample0));
    EXPECT_EQ(SoundBed::live_audio_items(), before);
    EXPECT_TRUE(SoundBed::links().empty());
    // The samples are deleted in the order 4, 3, 2, 0, 1.
    const auto deletes = bed.selectors(1, 164);
    ASSERT_GE(deletes.size(), 5u);
    const uint32_t order[5] = {4, 3, 2, 0, 1};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(deletes[i].r(3), samples[order[i]]) << i;
    // The output instrument last: stopped, then unloaded, from their own call sites.
    const auto stops = bed.selectors(6, 67), unloads = bed.selectors(6, 17);
    ASSERT_FALSE(stops.empty());
    ASSERT_FALSE(unloads.empty());
    EXPECT_EQ(stops.back().pc, 0x2c6a4u);
    EXPECT_EQ(unloads.back().pc, 0x2c6b0u);
    bed.clear_log();
    EXPECT_EQ(bed.call(kTeardownUi, {kUiSound}), 0u);
    EXPECT_TRUE(bed.selectors(6, 17).empty());
    EXPECT_TRUE(bed.selectors(1, 164).empty());
}

TEST_F(UiSoundHeard, MenuSoundIsHeardWhenStoppedStartedAndReleased) {
    bed.call(kInitUi, {kUiSound});
    bed.mix_ticks(2);
    EXPECT_EQ(SoundBed::peak(bed.mix_ticks(2)), 0) << "loaded, silent";
    // The state driver's menu sound k = 2: stop, start, release its player.
    in_guest(
        [](PPCContext* c) -> uint64_t {
            const uint32_t ins = c->r[3];
            os_call(c, 6, 67, 0x30000, {ins, 0});
            os_call(c, 6, 69, 0x30010, {ins, 0});
            os_call(c, 6, 68, 0x30020, {ins, 0});
            return 0;
        },
        {word(effect(2))});
    EXPECT_EQ(SoundBed::peak(bed.mix_ticks(3)), 6000);  // effect 2's square at unit gains
}

// An output template that does not load: its load and start failures are
// each reported, the error line from the failing step's own call site.
TEST_F(UiSound, UnknownOutputTemplateReportsItsLoadAndStartFailures) {
    bed.guest().poke_string(0x12c9a6, "nothing.dsp");
    bed.call(kInitUi, {kUiSound});
    const std::vector<uint32_t> msgs = reported(bed);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], 0x12c9b7u);
    EXPECT_EQ(msgs[1], 0x12c9d5u);
    const auto errors = bed.selectors(1, 311);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0].pc & 0xFFFFFu, 0x2c014u);
    EXPECT_EQ(errors[1].pc & 0xFFFFFu, 0x2c040u);
}

TEST_F(UiSound, UnreadableFilesEndTheTaskWithStatusOne) {
    struct Case {
        const char* name;
        std::string bytes;
        bool missing, no_memory;
        int32_t short_by;  // the read answers this many bytes fewer
        const char* message;
    };
    RawSound no_end;
    no_end.ended = false;
    // The data right after the header reads as an ending pair: the search
    // stops at the header's end all the same.
    no_end.frames[0] = no_end.frames[1] = 0;
    RawSound too_long;
    too_long.length_tag = false;
    too_long.tags = {{35, 2 * 2000 + 2}};
    const Case cases[] = {
        {"missing file", "", true, false, 0, "cannot open sound/menu0.raw"},
        {"short read", RawSound{}.bytes(), false, false, 1, "short read"},
        {"file under the header", RawSound{}.bytes(95), false, false, 0, "short read"},
        {"no ending pair in the header", no_end.bytes(), false, false, 0, "short read"},
        {"length beyond the data", too_long.bytes(), false, false, 0, "short read"},
        {"no memory", RawSound{}.bytes(), false, true, 0, "no memory for a sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_filesystem_state();
        if (c.missing)
            std::filesystem::remove(bed.folders().data() / snd::kUiSoundPaths[0]);
        else
            write(0, c.bytes);
        heap.fail_at = c.no_memory ? heap.count + 1 : 0;
        bed.site(0x2c758, [&](PPCContext* ctx) -> uint32_t {
            // The real read, told to read short_by bytes fewer.
            const uint32_t want = ctx->r[5] - static_cast<uint32_t>(c.short_by);
            ctx->r[5] = want;
            return os_call(ctx, 4, 37, 0x2c75c, {ctx->r[3], ctx->r[4], want});
        });
        bed.clear_printed();
        bed.ctx()->r[3] = kPath0;
        bed.ctx()->r[4] = kMsMyAlloc;
        const RunResult r = bed.run(kLoadFile);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(bed.printed().find(c.message), std::string::npos) << bed.printed();
        for (const auto& slot : tessel::g_raw_slots) EXPECT_FALSE(slot.in_use) << "a raw file left open";
        // No raw file is left open: a second open of the same file succeeds.
        write(0, RawSound{}.bytes());
        bed.site(0x2c758, [](PPCContext* ctx) -> uint32_t { return os_call(ctx, 4, 37, 0x2c75c, {ctx->r[3], ctx->r[4], ctx->r[5]}); });
        heap.fail_at = 0;
        EXPECT_NE(bed.call(kLoadFile, {kPath0, kMsMyAlloc}), 0u);
    }
}

// The smallest file taken: the header alone, its length tag 0.
TEST_F(UiSound, AFileOfTheHeaderAloneLoads) {
    RawSound empty;
    empty.frames.clear();
    ASSERT_EQ(empty.bytes().size(), 96u);
    write(0, empty.bytes());
    bed.clear_printed();
    const uint32_t block = bed.call(kLoadFile, {kPath0, kMsMyAlloc});
    EXPECT_NE(block, 0u);
    EXPECT_EQ(heap.sizes.back(), 96u);
    EXPECT_EQ(bed.printed().find("short read"), std::string::npos) << bed.printed();
}

TEST_F(UiSound, RefusedTagListGivesSampleZeroWithAMessageAndSetUpCompletes) {
    RawSound bad;
    bad.tags = {{79, 0x40a00000u}};  // a sample rate of 5 Hz, below what the folio takes
    write(3, bad.bytes());
    EXPECT_EQ(bed.call(kInitUi, {kUiSound}), 0u);
    EXPECT_EQ(word(effect(3) + 8), 0u);
    EXPECT_NE(bed.printed().find("bad sample"), std::string::npos);
    EXPECT_EQ(word(kUiSound), 1u);
    EXPECT_NE(word(effect(4) + 8), 0u);
    // The teardown's DeleteItem of sample 0 fails without a report.
    bed.clear_log();
    bed.call(kTeardownUi, {kUiSound});
    EXPECT_TRUE(reported(bed).empty());
}
