// The art loaders on real memory-image files: sub-blocks spread over the
// destination tables, the bitmap, the zones and the 3D view around them.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../shell/shell_files_fixture.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"

namespace {

using namespace shellfiles;

// The return addresses checked further down are written 0x100000 lower than these entry constants.
// The first one of kLoadArt, 0x3a958, is 0x3a918 + 0x40.
constexpr uint32_t kLoadArt = 0x13a918, kLoadConfigCarArt = 0x13aa28, kUnloadArt = 0x13ab5c,
                   kUnloadConfigCarArt = 0x13ab94;
constexpr uint32_t kGsAllocBitmaps = 0x11bd7c, kGsFreeBitmaps = 0x11bf54, kMemSetZone = 0x125d54,
                   kLoadConfigCar3D = 0x137468, kUnloadConfigCar3D = 0x137504, kMercInit = 0x137558,
                   kMercClose = 0x1375d0, kFreeReadMemImage = 0x11f8b0;
constexpr uint32_t kArtImage = 0x1878c8, kBitmap = 0x1878cc, kKey = 0x180ba4, kMsActive = 0x17cf04;
constexpr uint32_t kArtTargets = 0x180c18, kConfigCarTargets = 0x180dc0;
constexpr uint32_t kAbsent = 0xffffffff;
constexpr uint32_t kPrintf = 309, kLookupItem = 34;

// The front-end destination table in its order: the menus, the car set-up,
// the options, the high scores, the name-entry keyboard.
std::vector<uint32_t> art_words() {
    // The four runs hold 38, 25, 25 and 16 words, and the single address at the end makes 105, so
    // sub-block k belongs to w[k]. The second run lies at higher addresses than the third: table
    // order is not address order, and sorting this list would pair blocks with the wrong words.
    std::vector<uint32_t> w;
    auto run = [&w](uint32_t first, uint32_t last) {
        for (uint32_t a = first; a <= last; a += 4) w.push_back(a);
    };
    run(0x18a8d8, 0x18a96c);
    run(0x18a9d4, 0x18aa34);
    run(0x18a970, 0x18a9d0);
    run(0x18aa38, 0x18aa74);
    w.push_back(0x182adc);
    return w;
}
std::vector<uint32_t> config_car_words() {
    std::vector<uint32_t> w;
    // The same 25 addresses as the second run of art_words(). There they stand at indexes 38 to
    // 62, here they start at 0.
    for (uint32_t a = 0x18a9d4; a <= 0x18aa34; a += 4) w.push_back(a);
    return w;
}

// An image of n four-byte sub-blocks holding 0x100 + k, the ones in
// `absent` marked -1.
std::string art_image(uint32_t n, const std::vector<uint32_t>& absent) {
    std::vector<uint32_t> data, offsets;
    for (uint32_t k = 0; k < n; ++k) {
        data.push_back(0x100 + k);
        bool gone = false;
        for (uint32_t a : absent) gone |= a == k;
        // An absent block keeps its four bytes in the data, so the offset of block k is 4 * k
        // whatever else is missing. With block 3 absent the offsets run 0, 4, 8, ffffffff, 16.
        offsets.push_back(gone ? kAbsent : 4 * k);
    }
    // In order: the byte length of the data, the data, the number of offsets, the offsets, and a
    // zero word. For n = 105 the length is 420.
    return be(4 * n) + words(data) + be(n) + words(offsets) + be(0);
}

class ArtLoading : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        plant_table(kArtTargets, art_words());
        plant_table(kConfigCarTargets, config_car_words());
        // The loaders take their file names and the message format from these addresses, so the
        // strings must be in place before a run.
        g().poke_string(0x13b12c, "art.img");
        g().poke_string(0x13b173, "car.img");
        g().poke_string(0x11f9f3, "open %s\n");
        // Failure travels through the word stored at the address in r3, not through the answer.
        // The fake answers 0 even when it stores 0xfffff001, and the loads must still fail on
        // that.
        bed.fake(kGsAllocBitmaps, [this](PPCContext* c) {
            g().poke32(c->r[3], bitmap_result);
            c->r[3] = 0;
        });
        // An unusual answer, so that kUnloadArt returning the same value shows that it passes this
        // one on.
        bed.fake(kGsFreeBitmaps, [](PPCContext* c) { c->r[3] = 0xfffff00e; });
        bed.fake(kMemSetZone);
        bed.fake(kLoadConfigCar3D);
        bed.fake(kUnloadConfigCar3D);
        bed.fake(kFreeReadMemImage);
        bed.fake(kMercClose);
        // kMsActive is sampled inside the call, because its value after the load would not tell
        // whether it was set before kMercInit ran.
        bed.fake(kMercInit, [this](PPCContext*) { ms_active_at_init = g().peek32(kMsActive); });
        // Every art word starts at a value no load gives.
        for (uint32_t w : art_words()) g().poke32(w, 0xdead0000);
    }
    // A zero word after the last address ends the list.
    void plant_table(uint32_t at, const std::vector<uint32_t>& ws) {
        for (size_t i = 0; i < ws.size(); ++i) g().poke32(at + 4 * static_cast<uint32_t>(i), ws[i]);
        g().poke32(at + 4 * static_cast<uint32_t>(ws.size()), 0);
    }
    // These entries are run without setting any argument registers, and the answer is r3. A run
    // that exits or breaks the calling convention fails the test but does not stop it.
    uint32_t run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // The fakes called, by address, in order (the zone allocator aside).
    std::vector<uint32_t> fakes_called() const {
        // This takes guest calls by kind and not by a list of fakes, so it fits only while
        // bed.log_rows() is off. With rows on, routines that run for real are in the log too.
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest && c.addr != tessel::game::scene::kMsMyAlloc) out.push_back(c.addr);
        return out;
    }
    // The return addresses those calls left, in the same order.
    std::vector<uint32_t> returns_of_fakes() const {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest && c.addr != tessel::game::scene::kMsMyAlloc) out.push_back(c.lr);
        return out;
    }

    // The handle the fake allocator stores. Set it to 0xfffff001 before a load to make the bitmap
    // fail.
    uint32_t bitmap_result = 0x5151;
    uint32_t ms_active_at_init = 0;
};

TEST_F(ArtLoading, SpreadsTheSubBlocksInTableOrder) {
    // The absent blocks are the first and the last of the table and one inside the second run: 40
    // - 38 = 2 gives the word 0x18a9dc.
    folders.write_data("art.img", art_image(105, {0, 40, 104}));
    // A nonzero start value makes the clearing of this word visible.
    g().poke32(kKey, 77);
    EXPECT_EQ(run(kLoadArt), 1u);
    const uint32_t image = g().peek32(kArtImage);
    ASSERT_NE(image, 0u);
    const std::vector<uint32_t> ws = art_words();
    for (uint32_t k = 0; k < ws.size(); ++k) {
        SCOPED_TRACE(k);
        const uint32_t block = g().peek32(ws[k]);
        if (k == 0 || k == 40 || k == 104) {
            EXPECT_EQ(block, 0u);
        } else {
            // The next line follows the pointer, so a zero must stop the test here. Reading 0x100
            // + k through it shows that the right block reached the right word, and that its
            // offset was turned into an address.
            ASSERT_NE(block, 0u);
            EXPECT_EQ(g().peek32(block), 0x100 + k);
        }
    }
    EXPECT_EQ(g().peek32(image + 36), 0u) << "extra block still held";
    EXPECT_EQ(bed.selectors(1, 3).size(), 1u) << "extra block freed once";
    EXPECT_EQ(g().peek32(kKey), 0u);
    EXPECT_EQ(g().peek32(kBitmap), 0x5151u);
    const auto alloc = bed.calls_to(kGsAllocBitmaps);
    ASSERT_EQ(alloc.size(), 1u);
    // regs[0] is r3, so the six values compared are r3 to r8.
    EXPECT_EQ(std::vector<uint32_t>(alloc[0].regs, alloc[0].regs + 6),
              (std::vector<uint32_t>{kBitmap, 576, 432, 1, 1, 0}));
    // Car buffers from zone 2, zone 1 current afterwards, then the 3D view,
    // which finds 0x180e28 active.
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsAllocBitmaps, kMemSetZone, kLoadConfigCar3D, kMemSetZone,
                                                     kMercInit}));
    EXPECT_EQ(returns_of_fakes(), (std::vector<uint32_t>{0x3a958, 0x3a9f0, 0x3a9f8, 0x3aa00, 0x3aa08}))
        << "each call from its own site";
    const auto zones = bed.calls_to(kMemSetZone);
    EXPECT_EQ(zones[0].r(3), 2u);
    EXPECT_EQ(zones[1].r(3), 1u);
    EXPECT_EQ(ms_active_at_init, 0x180e28u);
}

TEST_F(ArtLoading, FailuresLeaveNoStaleWords) {
    // No bitmap: nothing more is done, the words keep their values.
    bitmap_result = 0xfffff001;
    // A marker that must survive: the load returns before it touches this word when the bitmap
    // fails.
    g().poke32(kArtImage, 0x1111);
    EXPECT_EQ(run(kLoadArt), 0xffffffffu);
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsAllocBitmaps}));
    EXPECT_EQ(g().peek32(0x18a8d8), 0xdead0000u);
    EXPECT_EQ(g().peek32(kArtImage), 0x1111u);
    EXPECT_EQ(g().peek32(kKey), 0u);
    // Already set, although the load stopped before it called kMercInit.
    EXPECT_EQ(g().peek32(kMsActive), 0x180e28u);
    // The car set-up load alike: no line printed, no image read, its words kept.
    bed.clear_log();
    bed.clear_printed();
    EXPECT_EQ(run(kLoadConfigCarArt), 0xffffffffu);
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsAllocBitmaps}));
    EXPECT_EQ(bed.printed(), "");
    EXPECT_EQ(g().peek32(config_car_words()[0]), 0xdead0000u);
    EXPECT_EQ(g().peek32(kArtImage), 0x1111u);

    // No file: every word cleared, the car buffers and the view still made.
    bed.clear_log();
    // The art words still hold 0xdead0000 at this point and kArtImage holds 0x1111, so the zeros
    // read below were written by this load.
    bitmap_result = 0x5151;
    EXPECT_EQ(run(kLoadArt), 0xffffffffu);
    EXPECT_EQ(g().peek32(kArtImage), 0u);
    for (uint32_t w : art_words()) EXPECT_EQ(g().peek32(w), 0u) << std::hex << w;
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsAllocBitmaps, kMemSetZone, kLoadConfigCar3D, kMemSetZone,
                                                     kMercInit}));
    EXPECT_NE(bed.printed().find("open art.img"), std::string::npos);
}

TEST_F(ArtLoading, ConfigCarArtPrintsTheBitmapAndFillsItsWords) {
    folders.write_data("car.img", art_image(25, {3}));
    g().poke_string(0x13b143, "bitmap %d\n");
    g().poke_string(0x13b154, "record %x\n");
    g().poke_string(0x13b163, "%d x %d at %x\n");
    constexpr uint32_t kRecord = 0x760000;
    // The words at +36, +40 and +76 of the record supply the three numbers of the last printed
    // line.
    g().poke32(kRecord + 36, 576);
    g().poke32(kRecord + 40, 432);
    g().poke32(kRecord + 76, 0x1b0000);
    // The record is found only under the handle the allocator stored. Looking up another value
    // would answer 0 and change the printed lines.
    bed.kernel(kLookupItem, [](PPCContext* c) { return c->r[3] == 0x5151 ? kRecord : 0u; });
    EXPECT_EQ(run(kLoadConfigCarArt), 1u);
    // 20817 is 0x5151 in decimal: the first format uses %d, the second %x.
    EXPECT_EQ(bed.printed(), "bitmap 20817\nrecord 760000\n576 x 432 at 1b0000\n");
    const std::vector<uint32_t> ws = config_car_words();
    for (uint32_t k = 0; k < ws.size(); ++k) {
        if (k == 3)
            EXPECT_EQ(g().peek32(ws[k]), 0u);
        else
            EXPECT_EQ(g().peek32(g().peek32(ws[k])), 0x100 + k) << k;
    }
    EXPECT_EQ(g().peek32(0x18a8d8), 0xdead0000u) << "a menu word was written";
    EXPECT_EQ(g().peek32(g().peek32(kArtImage) + 36), 0u);
    // No kMemSetZone calls here, unlike in kLoadArt.
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsAllocBitmaps, kLoadConfigCar3D, kMercInit}));
    EXPECT_EQ(returns_of_fakes(), (std::vector<uint32_t>{0x3aa54, 0x3ab38, 0x3ab40}));

    // Missing: its 25 words cleared, the others left.
    bed.clear_log();
    folders.write_data("car.img", "");
    // The file of the first half must be gone. The bitmap result is still 0x5151, so the failure
    // below comes from the image alone.
    std::filesystem::remove(folders.data() / "car.img");
    EXPECT_EQ(run(kLoadConfigCarArt), 0xffffffffu);
    for (uint32_t w : ws) EXPECT_EQ(g().peek32(w), 0u);
    EXPECT_EQ(g().peek32(0x18a8d8), 0xdead0000u);
}

TEST_F(ArtLoading, UnloadsReleaseWhatTheLoadsMade) {
    // A bare marker, not a real image. kUnloadArt zeroes the word without calling
    // kFreeReadMemImage, and it leaves the art words as they are.
    g().poke32(kArtImage, 0x7000);
    g().poke32(0x18a8d8, 0x1234);
    EXPECT_EQ(run(kUnloadArt), 0xfffff00eu);
    EXPECT_EQ(g().peek32(kArtImage), 0u);
    EXPECT_EQ(g().peek32(0x18a8d8), 0x1234u);
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kGsFreeBitmaps}));
    EXPECT_EQ(bed.calls_to(kGsFreeBitmaps)[0].r(3), kBitmap);
    EXPECT_EQ(bed.calls_to(kGsFreeBitmaps)[0].r(4), 1u);

    bed.clear_log();
    g().poke_string(0x13b198, "car art gone\n");
    // The unload above zeroed this word. It must be nonzero again for kUnloadConfigCarArt to call
    // kFreeReadMemImage.
    g().poke32(kArtImage, 0x7000);
    run(kUnloadConfigCarArt);
    EXPECT_EQ(g().peek32(kArtImage), 0u);
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kFreeReadMemImage, kUnloadConfigCar3D, kGsFreeBitmaps,
                                                     kMercClose}));
    EXPECT_EQ(bed.calls_to(kFreeReadMemImage)[0].r(3), 0x7000u);
    EXPECT_EQ(bed.printed(), "car art gone\n");

    // After a load whose image was missing there is no image to free.
    bed.clear_log();
    run(kUnloadConfigCarArt);
    EXPECT_EQ(fakes_called(), (std::vector<uint32_t>{kUnloadConfigCar3D, kGsFreeBitmaps, kMercClose}));
}

}  // namespace

namespace {

using namespace shellfiles;

// Every call the loads and unloads make leaves its own return address, on
// the paths that fail as on those that load: the image reader's three
// calls included.
TEST_F(ArtLoading, EachCallLeavesItsOwnReturnAddress) {
    using tessel::game::shell::kFreeMemImageExtraBlock, tessel::game::shell::kNextMemImagePointer,
        tessel::game::shell::kReadInMemImage;
    // Guest calls are told apart by the return address in lr, the kernel calls in the next helper
    // by the pc of the call.
    const auto returns = [this](uint32_t addr) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.calls_to(addr)) out.push_back(c.lr);
        return out;
    };
    const auto sites = [this](uint32_t ordinal) {
        std::vector<uint32_t> out;
        for (const CallRecord& c : bed.selectors(1, ordinal)) out.push_back(c.pc);
        return out;
    };
    folders.write_data("art.img", art_image(105, {}));
    folders.write_data("car.img", art_image(25, {}));
    // The three image routines are not faked, so their calls are looked up with row logging on.
    bed.log_rows();
    // Both loads run the same three steps from their own code, with the return addresses 0x10
    // apart: 0x3a974, 0x3a984, 0x3a994 in the first, 0x3aacc, 0x3aadc, 0x3aaec in the second.
    const struct {
        uint32_t fn, read, next, extra;
    } loads[] = {{kLoadArt, 0x3a974, 0x3a984, 0x3a994}, {kLoadConfigCarArt, 0x3aacc, 0x3aadc, 0x3aaec}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.fn);
        bed.clear_log();
        EXPECT_EQ(run(l.fn), 1u);
        EXPECT_EQ(returns(kReadInMemImage), std::vector<uint32_t>{l.read});
        const auto next = returns(kNextMemImagePointer);
        ASSERT_FALSE(next.empty());
        // However often the pointer routine is called, the set must shrink to a single return
        // address.
        EXPECT_EQ(std::set<uint32_t>(next.begin(), next.end()), std::set<uint32_t>{l.next});
        EXPECT_EQ(returns(kFreeMemImageExtraBlock), std::vector<uint32_t>{l.extra});
    }
    // The log was cleared at the start of each round, so only the calls of kLoadConfigCarArt are
    // left. The lookup at 0x3aa80 falls between the first print and the second.
    EXPECT_EQ(sites(kPrintf), (std::vector<uint32_t>{0x3aa74, 0x3aa94, 0x3aab4}));
    EXPECT_EQ(sites(kLookupItem), std::vector<uint32_t>{0x3aa80});

    // A missing image: the reader is called from the same site, and the
    // calls after it return where a good load's do.
    std::filesystem::remove(folders.data() / "art.img");
    std::filesystem::remove(folders.data() / "car.img");
    bed.clear_log();
    EXPECT_EQ(run(kLoadArt), 0xffffffffu);
    EXPECT_EQ(returns(kReadInMemImage), std::vector<uint32_t>{0x3a974});
    EXPECT_TRUE(returns(kNextMemImagePointer).empty());
    EXPECT_EQ(returns(kMercInit), std::vector<uint32_t>{0x3aa08});
    EXPECT_EQ(returns(kLoadConfigCar3D), std::vector<uint32_t>{0x3a9f8});
    bed.clear_log();
    EXPECT_EQ(run(kLoadConfigCarArt), 0xffffffffu);
    EXPECT_EQ(returns(kReadInMemImage), std::vector<uint32_t>{0x3aacc});
    EXPECT_EQ(returns(kLoadConfigCar3D), std::vector<uint32_t>{0x3ab38});
    EXPECT_EQ(returns(kMercInit), std::vector<uint32_t>{0x3ab40});
    // No bitmap: the one call from its site.
    bitmap_result = 0xfffff001;
    bed.clear_log();
    EXPECT_EQ(run(kLoadConfigCarArt), 0xffffffffu);
    EXPECT_EQ(returns(kGsAllocBitmaps), std::vector<uint32_t>{0x3aa54});
    // Off again before returns_of_fakes() is used, which would otherwise list the routines that
    // run for real as well.
    bed.log_rows(false);

    g().poke32(kArtImage, 0x7000);
    bed.clear_log();
    run(kUnloadArt);
    EXPECT_EQ(returns_of_fakes(), std::vector<uint32_t>{0x3ab80});
    g().poke32(kArtImage, 0x7000);
    bed.clear_log();
    run(kUnloadConfigCarArt);
    EXPECT_EQ(returns_of_fakes(), (std::vector<uint32_t>{0x3abb0, 0x3abc0, 0x3abd0, 0x3abe4}));
    // 0x3abd8 lies between the return of kGsFreeBitmaps, 0x3abd0, and that of kMercClose, 0x3abe4.
    EXPECT_EQ(sites(kPrintf), std::vector<uint32_t>{0x3abd8});
    // Without an image the rest still return to their own sites.
    bed.clear_log();
    // The run before zeroed kArtImage, so 0x3abb0, the return address of kFreeReadMemImage, drops
    // out of the list.
    run(kUnloadConfigCarArt);
    EXPECT_EQ(returns_of_fakes(), (std::vector<uint32_t>{0x3abc0, 0x3abd0, 0x3abe4}));
}

}  // namespace
