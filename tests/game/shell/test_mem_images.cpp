/*
 * Builds small image files, runs the guest's loaders on them and checks the handle, memory,
 * messages and exits that result. An image is a data block followed by a table of sub-block
 * offsets and a table of words to relocate. kRead makes its own handle and blocks, while
 * kReadPrealloc fills a buffer that kAllocReadBuffer made beforehand. kGetNext then hands out the
 * sub-blocks in order, and kFreeRead and kFreeExtra release the extra block. Zone, call log and
 * printed text carry over between calls, so looping tests reset the ones they check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shell_files_fixture.h"
#include "support/mem_image_maker.h"

using namespace shellfiles;

namespace {

constexpr uint32_t kAllocReadBuffer = 0x11f428, kReadPrealloc = 0x11f4c8, kRead = 0x11f638,
                   kFreeExtra = 0x11f874, kFreeRead = 0x11f8b0, kGetNext = 0x11f8e0;
// An offset of all ones marks a sub-block without data: kGetNext answers 0 for it and still moves
// on to the next one.
constexpr uint32_t kAbsent = 0xffffffff;

// The whole image file: S, data, N, offsets, M, relocations, taken as given
// (offsets and relocations may lie outside the data, for the refusals).
std::string image(const std::vector<uint32_t>& data, const std::vector<uint32_t>& offsets,
                  const std::vector<uint32_t>& relocs) {
    // Words, offsets and relocations may be empty lists; the file then still carries S, N and M,
    // 12 bytes in all.
    MemImageMaker m;
    for (uint32_t w : data) m.word(w);
    for (uint32_t o : offsets) m.sub_block(o);
    for (uint32_t r : relocs) m.relocate(r);
    return m.bytes();
}

// The tests read the handle by byte offset: 0 holds the capacity or the data size, 4 the buffer, 8
// the data address, 12 the data size, 16 and 20 the offset table and its count, 24 and 28 the
// relocation table and its count, 32 the cursor and 36 the extra block.
class MemImages : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        // Each failure message gets a short text of its own, so the printed output alone tells
        // which path a loader took.
        g().poke_string(0x11f918, "no handle\n");
        g().poke_string(0x11f933, "no buffer\n");
        g().poke_string(0x11f958, "pre open %s\n");
        g().poke_string(0x11f984, "too large %d %d\n");
        g().poke_string(0x11f9d1, "short data\n");
        g().poke_string(0x11f9f3, "open %s\n");
        g().poke_string(0x11fa19, "size read\n");
        g().poke_string(0x11fa3d, "no data\n");
        g().poke_string(0x11fa5d, "no extra\n");
        g().poke_string(0x11fa87, "extra read\n");
    }

    // Arguments go into r3 and up, and the result comes back from r3. After an exit that value is
    // no result, so callers that expect one pass `out` and look at `exited` first.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args, RunResult* out = nullptr) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const uint32_t sp = bed.ctx()->r[1];
        const RunResult r = bed.run(fn);
        if (out) *out = r;
        // An exit leaves the routine before it can pop its stack frame, so the stack pointer is
        // put back by hand. A normal return has to have kept the ABI by itself.
        if (r.exited)
            bed.ctx()->r[1] = sp;
        else
            EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // A pre-allocated handle whose buffer is filled with a guard pattern.
    uint32_t prealloc_handle(uint32_t capacity) {
        const uint32_t h = call(kAllocReadBuffer, {capacity});
        const uint32_t buffer = g().peek32(h + 4);
        // The pattern runs 8 bytes past the capacity, so an overrun by the loader shows as a
        // changed byte. Nothing else may be allocated behind the buffer before this point, or the
        // pattern would overwrite it.
        for (uint32_t i = 0; i < capacity + 8; ++i) g().poke8(buffer + i, 0xcd);
        return h;
    }
};

}  // namespace

TEST_F(MemImages, LoadsRelocateAndHandOutSubBlocks) {
    // The relocations name words 0 and 1, so their 0 and 8 become base and base + 8. Words 2 and 3
    // are not named: the 4 has to stay 4 although it looks like an offset.
    const std::string relocated = image({0, 8, 0x1234, 4}, {0, kAbsent, 8}, {0, 4});
    struct Case {
        const char* what;
        std::string file;
        int capacity_delta;  // pre-allocated read with a buffer of file size + delta; readinmemimage when absent
        bool prealloc;
        std::vector<uint32_t> data;  // the data words as stored; words 0 and 1 of `relocated` gain the base
        std::vector<int64_t> subs;   // expected sub-blocks: offset from the base, -1 for 0
    };
    const Case cases[] = {
        {"relocated", relocated, 0, false, {0, 8, 0x1234, 4}, {0, -1, 8, -1}},
        {"relocated, pre-allocated exactly", relocated, 0, true, {0, 8, 0x1234, 4}, {0, -1, 8, -1}},
        {"pre-allocated with room to spare", relocated, 64, true, {0, 8, 0x1234, 4}, {0, -1, 8, -1}},
        {"no sub-blocks, no relocations", image({0x777}, {}, {}), 0, false, {0x777}, {-1}},
        {"no data at all", image({}, {}, {}), 0, false, {}, {-1}},
        {"no data at all, pre-allocated", image({}, {}, {}), 0, true, {}, {-1}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        reset_zone();
        folders.write_data("img.bin", tc.file);
        uint32_t h = 0, base = 0;
        if (tc.prealloc) {
            // The file size is the smallest capacity that works, because this loader reads the
            // whole file, S included, into the buffer.
            h = prealloc_handle(static_cast<uint32_t>(tc.file.size() + tc.capacity_delta));
            ASSERT_EQ(call(kReadPrealloc, {h, path("/img.bin")}), 0u) << bed.printed();
            // The buffer starts with the S word, so the data begins 4 bytes in. The other loader's
            // buffer holds the data alone, and there base and buffer are the same.
            base = g().peek32(h + 4) + 4;
            EXPECT_EQ(g().peek32(h + 0), tc.file.size() + tc.capacity_delta);  // the capacity stays
        } else {
            h = call(kRead, {path("/img.bin")});
            ASSERT_NE(h, 0u) << bed.printed();
            base = g().peek32(h + 4);
            EXPECT_EQ(g().peek32(h + 0), 4 * tc.data.size());
        }
        EXPECT_EQ(g().peek32(h + 8), base);
        EXPECT_EQ(g().peek32(h + 12), 4 * tc.data.size());
        EXPECT_EQ(g().peek32(h + 32), 0u);
        // Only the images built from `relocated` have tables; the remaining cases must end up with
        // both counts at 0.
        const bool relocating = tc.file == relocated;
        // The table words: each count with its table's address.
        const std::vector<uint32_t> offsets = relocating ? std::vector<uint32_t>{0, kAbsent, 8} : std::vector<uint32_t>{};
        const std::vector<uint32_t> relocs = relocating ? std::vector<uint32_t>{0, 4} : std::vector<uint32_t>{};
        ASSERT_EQ(g().peek32(h + 20), offsets.size());
        ASSERT_EQ(g().peek32(h + 28), relocs.size());
        for (uint32_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(g().peek32(g().peek32(h + 16) + 4 * i), offsets[i]);
        for (uint32_t j = 0; j < relocs.size(); ++j) EXPECT_EQ(g().peek32(g().peek32(h + 24) + 4 * j), relocs[j]);
        for (size_t i = 0; i < tc.data.size(); ++i) {
            const uint32_t v = tc.data[i];
            const uint32_t want = relocating && i < 2 ? base + v : v;
            EXPECT_EQ(g().peek32(base + 4 * static_cast<uint32_t>(i)), want) << "data word " << i;
        }
        // Each list has one entry more than the image has sub-blocks. That last call runs past the
        // end and must give 0, as the absent sub-block in the middle does.
        for (int64_t s : tc.subs) EXPECT_EQ(call(kGetNext, {h}), s < 0 ? 0u : base + static_cast<uint32_t>(s));
    }
}

// The last data word is the highest a relocation may name.
TEST_F(MemImages, ARelocationOfTheLastWordLoads) {
    // S is 8, so the last word sits at offset 4, which is S - 4. Its 2 becomes base + 2, while the
    // unnamed first word keeps its 1.
    folders.write_data("img.bin", image({1, 2}, {}, {4}));
    const uint32_t h = call(kRead, {path("/img.bin")});
    ASSERT_NE(h, 0u) << bed.printed();
    const uint32_t base = g().peek32(h + 4);
    EXPECT_EQ(g().peek32(base), 1u);
    EXPECT_EQ(g().peek32(base + 4), base + 2);
}

// A pre-allocated read buffer, or its handle, that cannot be had ends the
// task: its line from its own call site, Exit 8 bytes on.
TEST_F(MemImages, AReadBufferThatCannotBeHadEndsTheTask) {
    const struct {
        int failing;  // which allocation fails
        const char* printed;
        uint32_t site;
    } cases[] = {{0, "no handle\n", 0x1f458}, {1, "no buffer\n", 0x1f488}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.printed);
        bed.clear_printed();
        bed.clear_log();
        int allocs = 0;
        // The handle is allocated first and the buffer second, so the running count picks the one
        // to fail; the other request still gets real zone memory.
        bed.fake(kMsMyAlloc, [&](PPCContext* c) { c->r[3] = allocs++ == k.failing ? 0 : zone_alloc(c->r[3]); });
        RunResult r;
        call(kAllocReadBuffer, {64}, &r);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(bed.printed(), k.printed);
        const auto printf_calls = bed.selectors(1, 309), exits = bed.selectors(1, 8);
        ASSERT_EQ(printf_calls.size(), 1u);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(printf_calls[0].pc, k.site);
        EXPECT_EQ(exits[0].pc, k.site + 8);
    }
}

// Covers the loads that end without an image. kRead reports a refusal as 0 and kReadPrealloc as
// 0xffffffff, while a short data read ends the task with status 1.
TEST_F(MemImages, RefusedAndFailedLoads) {
    struct Case {
        const char* what;
        std::string file;  // "" for a missing file
        bool prealloc;
        int capacity_delta;
        uint32_t result;  // r3 when the call returns
        int exit_code;    // when it ends the task instead (0: it returns)
        const char* printed;
    };
    const std::string ok = image({1, 2}, {0}, {0});
    // With S = 8, a file needs 20 bytes to hold S, the data and both counts; the case without room
    // has 16. An offset must stay below 8 and a relocation at or below 4, so 8 and 5 are the first
    // values refused. The count of 3 has just three words behind it, which leaves none for the
    // relocation count.
    const Case cases[] = {
        {"missing file", "", false, 0, 0, 0, "open /img.bin\n"},
        {"missing file, pre-allocated", "", true, 0, 0xffffffff, 0, "pre open /img.bin\n"},
        {"one byte too large", ok, true, -1, 0xffffffff, 0, ""},
        {"short data read", be(100) + std::string(16, 'x'), false, 0, 0, 1, "short data\n"},
        {"no room for the counts", be(8) + words({1, 2}) + be(0), false, 0, 0, 0, "open /img.bin\n"},
        {"sub-block offset at S", image({1, 2}, {8}, {}), false, 0, 0, 0, "open /img.bin\n"},
        {"relocation past S - 4", image({1, 2}, {}, {5}), false, 0, 0, 0, "open /img.bin\n"},
        {"sub-block count past the file", be(8) + words({1, 2}) + be(3) + words({0, 0}) + be(0), false, 0, 0,
         0, "open /img.bin\n"},
        {"relocation count past the file", be(8) + words({1, 2}) + be(0) + be(2) + be(0), true, 0, 0xffffffff,
         0, "pre open /img.bin\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        reset_zone();
        bed.clear_printed();
        bed.clear_log();
        std::filesystem::remove(folders.data() / "img.bin");
        if (!tc.file.empty()) folders.write_data("img.bin", tc.file);
        RunResult r;
        uint32_t got;
        uint32_t h = 0;
        if (tc.prealloc) {
            // A delta of -1 wraps when it is added to the unsigned size, and the sum comes out as
            // size - 1. A missing file gives a buffer of capacity 0.
            h = prealloc_handle(static_cast<uint32_t>(tc.file.size() + tc.capacity_delta));
            // A fresh handle could show zeros that the loader never wrote, so leftovers are
            // planted to make the reset visible.
            g().poke32(h + 32, 7);  // a cursor and counts left by an earlier image
            g().poke32(h + 20, 5);
            g().poke32(h + 28, 6);
            got = call(kReadPrealloc, {h, path("/img.bin")}, &r);
        } else {
            got = call(kRead, {path("/img.bin")}, &r);
        }
        EXPECT_EQ(r.exited, tc.exit_code != 0);
        if (tc.exit_code != 0) {
            EXPECT_EQ(r.status, tc.exit_code);
        } else {
            EXPECT_EQ(got, tc.result);
        }
        if (std::string(tc.what) == "short data read") {
            // The kernel's line for the count the read came back with.
            const auto err = bed.selectors(1, 311);
            ASSERT_EQ(err.size(), 1u);
            EXPECT_EQ(err[0].r(3), 16u);
        }
        if (std::string(tc.what) == "one byte too large") {
            const uint32_t l = static_cast<uint32_t>(tc.file.size());
            EXPECT_EQ(bed.printed(), "too large " + std::to_string(l) + " " + std::to_string(l - 1) + "\n");
            const uint32_t buffer = g().peek32(h + 4);
            // The capacity is l - 1 and the pattern runs 8 bytes further, so l + 7 bytes cover all
            // of it. If each one is unchanged, the file was turned away before any of it was read
            // in.
            for (uint32_t i = 0; i < l + 7; ++i) ASSERT_EQ(g().peek8(buffer + i), 0xcdu) << i;
        } else {
            // rfind with position 0 tests for a prefix, so further output after the expected line
            // is accepted.
            EXPECT_EQ(bed.printed().rfind(tc.printed, 0), 0u) << bed.printed();
        }
        if (std::string(tc.what) == "relocation count past the file") {
            EXPECT_EQ(g().peek32(h + 32), 0u) << "a refused image resets the cursor";
            EXPECT_EQ(g().peek32(h + 20), 0u) << "and the sub-block count";
            EXPECT_EQ(g().peek32(h + 28), 0u) << "and the relocation count";
        }
        if (tc.prealloc && tc.exit_code == 0 && !tc.file.empty()) {
            EXPECT_EQ(call(kGetNext, {h}), 0u);  // nothing is handed out
        }
        // Selector 2 is matched against selector 3, the kernel's free: as many blocks have to be
        // given back as were taken. A missing file passes with none of either.
        if (!tc.prealloc && got == 0 && tc.exit_code == 0) {
            // A refused image leaves no extra block behind.
            EXPECT_EQ(bed.selectors(1, 2).size(), bed.selectors(1, 3).size());
            // Nor does the handle left in the zone (its first block) name one.
            EXPECT_EQ(g().peek32(shellfiles::kZoneBase + 36), 0u);
        }
    }
}

TEST_F(MemImages, PreallocatedReadsResetTheCursorAndFreeNothing) {
    // The images differ in data and in sub-block count, so anything left over from a.bin would
    // show after b.bin is read into the same handle.
    folders.write_data("a.bin", image({1, 2, 3}, {0, 4, 8}, {}));
    folders.write_data("b.bin", image({9}, {0}, {}));
    const uint32_t h = prealloc_handle(64);
    g().poke32(h + 36, 0x7e0000);  // an extra block word left in the handle
    ASSERT_EQ(call(kReadPrealloc, {h, path("/a.bin")}), 0u);
    EXPECT_EQ(g().peek32(h + 36), 0u) << "a pre-read image holds no extra block";
    call(kGetNext, {h});
    call(kGetNext, {h});
    EXPECT_EQ(g().peek32(h + 32), 2u);
    ASSERT_EQ(call(kReadPrealloc, {h, path("/b.bin")}), 0u);
    EXPECT_EQ(g().peek32(h + 32), 0u);
    // If the cursor had stayed at 2, this call would be past b.bin's single sub-block and could
    // not reach the 9.
    EXPECT_EQ(g().peek32(call(kGetNext, {h})), 9u);
    // Empty tables end the file exactly (S = L - 12): the image loads, with
    // no sub-block to hand out.
    folders.write_data("c.bin", image({5, 6}, {}, {}));
    ASSERT_EQ(call(kReadPrealloc, {h, path("/c.bin")}), 0u);
    EXPECT_EQ(g().peek32(h + 32), 0u);
    // The buffer holds S at 0, then 5 at 4 and 6 at 8. The file is 20 bytes long, which gives S =
    // 20 - 12 = 8.
    EXPECT_EQ(g().peek32(g().peek32(h + 4) + 8), 6u);
    bed.clear_log();
    // The buffer came from the zone and offset 36 is 0, so releasing this handle must not reach
    // the kernel's free.
    call(kFreeRead, {h});
    EXPECT_TRUE(bed.selectors(1, 3).empty());
}

TEST_F(MemImages, AFreshReadBufferHasNoExtraBlockToFree) {
    std::vector<uint32_t> got;
    // Recording the zone addresses in order lets the test match the first to the handle and the
    // second to the buffer.
    bed.fake(kMsMyAlloc, [&](PPCContext* c) {
        c->r[3] = zone_alloc(c->r[3]);
        got.push_back(c->r[3]);
    });
    const uint32_t h = prealloc_handle(32);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], h);
    EXPECT_EQ(g().peek32(h + 4), got[1]) << "the handle holds the buffer made for it";
    EXPECT_EQ(g().peek32(h + 36), 0u);
    EXPECT_EQ(g().peek32(h), 32u);  // the capacity
    bed.clear_log();
    call(kFreeRead, {h});
    EXPECT_TRUE(bed.selectors(1, 3).empty());
}

TEST_F(MemImages, TheExtraBlockIsFreedOnce) {
    folders.write_data("img.bin", image({1}, {0}, {}));
    const uint32_t h = call(kRead, {path("/img.bin")});
    const uint32_t extra = g().peek32(h + 36);
    ASSERT_GE(extra, 0x400000u);
    EXPECT_EQ(call(kGetNext, {h}), g().peek32(h + 4));
    bed.clear_log();
    call(kFreeRead, {h});  // frees, keeps +36
    EXPECT_EQ(g().peek32(h + 36), extra);
    call(kFreeExtra, {h});
    call(kFreeExtra, {h});
    // kFreeRead leaves the address at offset 36, so the first kFreeExtra passes the same block
    // once more. That call clears the field, which is why the next one passes 0.
    const auto frees = bed.selectors(1, 3);
    ASSERT_EQ(frees.size(), 3u);
    EXPECT_EQ(frees[0].r(3), extra);
    EXPECT_EQ(frees[0].r(4), 0xffffffffu);
    EXPECT_EQ(frees[1].r(3), extra);
    EXPECT_EQ(frees[2].r(3), 0u);  // the second free passes 0
    EXPECT_EQ(g().peek32(h + 36), 0u);
}

TEST_F(MemImages, FuzzedImagesLoadOrAreRefusedWithinTheirBlocks) {
    // The fixed seed produces the same edits on every run, so a round number from a failure
    // message is enough to repeat it.
    std::mt19937 rng(68);
    // The image is 52 bytes long and fits the 64-byte buffer. Up to three edits per round damage
    // it, and either outcome, loaded or refused, is fine as long as memory outside the blocks
    // stays untouched.
    const std::string good = image({0, 4, 8, 0x55}, {0, kAbsent, 12}, {0, 4, 8});
    for (int round = 0; round < 150; ++round) {
        std::string file = good;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0: file[rng() % file.size()] = static_cast<char>(rng()); break;
                case 1: file.resize(rng() % file.size()); break;
                case 2: {  // a count or offset word replaced by a large or small value
                    if (file.size() < 4) break;
                    const size_t at = 4 * (rng() % (file.size() / 4));
                    // Half of the replacements lie between 0xfffffff0 and 0xffffffff, where a
                    // count times 4 overflows 32 bits; the others lie between 0 and 63, close to
                    // real sizes and offsets.
                    const std::string w = be(rng() % 2 ? 0xffffffffu - rng() % 16 : rng() % 64);
                    file.replace(at, 4, w);
                    break;
                }
                default: file += std::string(rng() % 9, '\0'); break;
            }
            // A truncation can leave nothing, and the next edit would then divide by a size of 0.
            if (file.empty()) file = "x";
        }
        SCOPED_TRACE("round " + std::to_string(round));
        reset_zone();
        folders.write_data("img.bin", file);
        // Odd rounds use the pre-allocated loader, even rounds the one that makes its own blocks.
        const bool prealloc = round % 2;
        RunResult r;
        uint32_t h = 0;
        if (prealloc) {
            h = prealloc_handle(64);
            // Guard bytes after the buffer's capacity.
            const uint32_t buffer = g().peek32(h + 4);
            const uint32_t got = call(kReadPrealloc, {h, path("/img.bin")}, &r);
            for (uint32_t i = 64; i < 72; ++i) ASSERT_EQ(g().peek8(buffer + i), 0xcdu);
            if (r.exited) {
                EXPECT_EQ(r.status, 1);
                continue;
            }
            if (got != 0) {
                EXPECT_EQ(got, 0xffffffffu);
                // A refused image must not leave a count behind that would let kGetNext hand out
                // addresses.
                EXPECT_EQ(call(kGetNext, {h}), 0u);
                continue;
            }
        } else {
            const uint32_t zone_before = zone_next_;
            h = call(kRead, {path("/img.bin")}, &r);
            // The 64 bytes behind the last zone allocation are expected to be zero still, so a
            // write past the end of a block shows up here.
            for (uint32_t a = zone_next_; a < zone_next_ + 64; ++a) ASSERT_EQ(g().peek8(a), 0u);
            if (r.exited) {
                // Status 1 is the short data read, and -1 belongs to the failures that print their
                // own line and stop.
                EXPECT_TRUE(r.status == 1 || r.status == -1) << r.status;
                continue;
            }
            if (h == 0) continue;
            EXPECT_GE(h, zone_before);
        }
        // A loaded image hands out only addresses inside its data block.
        const uint32_t base = g().peek32(h + 8), s = g().peek32(h + 12);
        for (uint32_t i = 0; i < g().peek32(h + 20); ++i) {
            const uint32_t p = call(kGetNext, {h});
            if (p != 0) {
                EXPECT_GE(p, base);
                EXPECT_LT(p, base + s);
            }
        }
        // Once as many calls as the count allows have been made, one more must give 0.
        EXPECT_EQ(call(kGetNext, {h}), 0u);
        // Only this loader takes an extra block, and it is released so that the rounds do not pile
        // them up.
        if (!prealloc) call(kFreeExtra, {h});
    }
}

// Each failure readinmemimage cannot go on from prints its line from its
// own call site and ends the task with -1.
TEST_F(MemImages, FailuresItCannotGoOnFromEndTheTask) {
    struct Case {
        const char* what;
        uint32_t site;    // the call answered with `answer` (0: the second zone allocation fails)
        uint32_t answer;
        const char* printed;
        uint32_t fatal_site;  // where the failure line is printed; Exit follows 8 bytes on
    };
    const Case cases[] = {
        {"no handle", 0x1f6a0, 0, "no handle\n", 0x1f6b0},
        {"size read fails", 0x1f6cc, 0xffffffff, "size read\n", 0x1f6dc},
        {"no data block", 0, 0, "no data\n", 0x1f728},
        {"no extra block", 0x1f780, 0, "no extra\n", 0x1f790},
        {"extra read short", 0x1f7a8, 4, "extra read\n", 0x1f7b8},
    };
    // The file itself is valid, so nothing but the planted failure can stop the load.
    folders.write_data("img.bin", image({1, 2}, {0, 4}, {0}));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        reset_zone();
        bed.clear_printed();
        bed.clear_log();
        int allocs = 0;
        bed.fake(kMsMyAlloc, [&](PPCContext* c) {
            // Allocator failures are chosen by order: the first request is the handle, the second
            // the data block. Site 0 is no address here but the mark for that second case.
            const bool fail = (tc.site == 0x1f6a0 && allocs == 0) || (tc.site == 0 && allocs == 1);
            ++allocs;
            c->r[3] = fail ? 0 : zone_alloc(c->r[3]);
        });
        // The later sites are kernel calls, answered directly with the planted value. For the
        // short extra read that is 4, less than the 20 bytes of counts and tables behind this
        // file's data: 4 + 2 * 4 + 4 + 4.
        if (tc.site > 0x1f6a0) bed.site(tc.site, [&](PPCContext*) { return tc.answer; });
        RunResult r;
        call(kRead, {path("/img.bin")}, &r);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(bed.printed(), tc.printed);
        const auto printf_calls = bed.selectors(1, 309);
        const auto exits = bed.selectors(1, 8);
        ASSERT_EQ(printf_calls.size(), 1u);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(printf_calls[0].pc, tc.fatal_site);
        EXPECT_EQ(exits[0].pc, tc.fatal_site + 8);
        EXPECT_EQ(exits[0].r(3), 0xffffffffu);
        // Without this the answer would stay in place and stop the following cases at the wrong
        // call.
        if (tc.site > 0x1f6a0) bed.site(tc.site, nullptr);
    }
}

// A pre-allocated read that comes back short (or failed: a negative count)
// ends the task with 1 after the short-data line and the kernel's line for
// the count; a read of the whole file goes on to the image checks.
TEST_F(MemImages, AShortPreallocatedReadEndsTheTask) {
    const std::string file = image({1, 2}, {0}, {0});
    const uint32_t length = static_cast<uint32_t>(file.size());
    folders.write_data("img.bin", file);
    const struct {
        uint32_t got;
        bool exits;
    } cases[] = {{length - 1, true}, {0xffffffff, true}, {length, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.got);
        reset_zone();
        const uint32_t h = prealloc_handle(64);
        bed.clear_printed();
        bed.clear_log();
        // The planted count takes the place of the read, so the buffer keeps its guard pattern.
        // That is why even the full length ends in a refusal: the check of the count passes, and
        // the check of the image does not.
        bed.site(0x1f554, [&](PPCContext*) { return tc.got; });
        RunResult r;
        call(kReadPrealloc, {h, path("/img.bin")}, &r);
        bed.site(0x1f554, nullptr);
        ASSERT_EQ(r.exited, tc.exits);
        if (!tc.exits) {
            EXPECT_EQ(bed.printed(), "pre open /img.bin\n");  // the buffer holds no image
            continue;
        }
        EXPECT_EQ(r.status, 1);
        // The exact match also shows that the exit comes before the refusal line, which the
        // full-length case prints.
        EXPECT_EQ(bed.printed(), "short data\n");
        const auto err = bed.selectors(1, 311);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(err[0].pc, 0x1f56cu);
        EXPECT_EQ(err[0].r(3), tc.got);
        const auto exits = bed.selectors(1, 8);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].pc, 0x1f574u);
    }
}

namespace {

// Every kernel, file and allocator call of the loaders comes from its own
// site (an allocator call leaves its site + 4), on each path that refuses
// the image as on those that load it.
TEST_F(MemImages, EachCallComesFromItsOwnSite) {
    // The log also holds the test's own entry into the routine; filtering out calls to fn leaves
    // just the calls made by it.
    const auto sites = [this](uint32_t fn) {
        return bed.call_sites([fn](const CallRecord& c) { return c.addr != fn; });
    };
    using V = std::vector<uint32_t>;
    const std::string ok = image({1, 2}, {0}, {0});
    // The lists are in call order, so they show how far each path gets. A file without room for
    // its counts never reaches 0x1f780, where the extra block is requested, and a file that is too
    // large never reaches the read at 0x1f554. An allocator entry is 4 above its site: 0x1f6a4
    // stands for the call at 0x1f6a0.
    const struct {
        const char* what;
        std::string file;  // "" for a missing file
        bool prealloc;
        int capacity_delta;
        V expect;
    } cases[] = {
        {"loads", ok, false, 0, {0x1f65c, 0x1f670, 0x1f6a4, 0x1f6cc, 0x1f71c, 0x1f748, 0x1f780, 0x1f7a8, 0x1f7c8}},
        {"missing", "", false, 0, {0x1f65c, 0x1f66c}},
        {"no room for the counts", be(8) + words({1, 2}) + be(0), false, 0,
         {0x1f65c, 0x1f670, 0x1f6a4, 0x1f6cc, 0x1f71c, 0x1f748, 0x1f770, 0x1f778}},
        {"sub-block offset at S", image({1, 2}, {8}, {}), false, 0,
         {0x1f65c, 0x1f670, 0x1f6a4, 0x1f6cc, 0x1f71c, 0x1f748, 0x1f780, 0x1f7a8, 0x1f7c8, 0x1f7e4, 0x1f7f4}},
        {"pre-allocated, loads", ok, true, 0, {0x1f4ec, 0x1f500, 0x1f554, 0x1f580}},
        {"pre-allocated, missing", "", true, 0, {0x1f4ec, 0x1f4fc}},
        {"pre-allocated, too large", ok, true, -1, {0x1f4ec, 0x1f500, 0x1f52c, 0x1f538}},
        {"pre-allocated, relocation past S - 4", image({1, 2}, {}, {5}), true, 0,
         {0x1f4ec, 0x1f500, 0x1f554, 0x1f580, 0x1f62c}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        reset_zone();
        std::filesystem::remove(folders.data() / "img.bin");
        if (!tc.file.empty()) folders.write_data("img.bin", tc.file);
        uint32_t h = 0;
        if (tc.prealloc) {
            bed.clear_log();
            // The capacity comes from `ok` in each case. The image with the bad relocation has the
            // same 24 bytes, so it passes the size check and is refused for its contents.
            h = prealloc_handle(static_cast<uint32_t>(ok.size() + tc.capacity_delta));
            EXPECT_EQ(sites(kAllocReadBuffer), (V{0x1f44c, 0x1f474}));
            // The handle's two allocations have been checked by now and must not mix with the
            // calls of the read.
            bed.clear_log();
            call(kReadPrealloc, {h, path("/img.bin")});
            EXPECT_EQ(sites(kReadPrealloc), tc.expect);
        } else {
            bed.clear_log();
            h = call(kRead, {path("/img.bin")});
            EXPECT_EQ(sites(kRead), tc.expect);
        }
    }

    // The two releases of the extra block, each from its own site.
    reset_zone();
    folders.write_data("img.bin", ok);
    const uint32_t h = call(kRead, {path("/img.bin")});
    ASSERT_NE(h, 0u);
    bed.clear_log();
    call(kFreeRead, {h});
    EXPECT_EQ(sites(kFreeRead), V{0x1f8cc});
    bed.clear_log();
    // kFreeRead kept the block's address in the handle, so this second release still has one to
    // pass.
    call(kFreeExtra, {h});
    EXPECT_EQ(sites(kFreeExtra), V{0x1f890});
}

}  // namespace
