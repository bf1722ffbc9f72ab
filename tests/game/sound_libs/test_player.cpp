// The sound player's records: creation and its refusals in order, sounds and
// their format rules, markers (range, alignment, names, order, removal and
// the branches to them), the status word; and the marker actions and
// decision functions.
#include <algorithm>
#include <cstring>

#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace {
using namespace sound_libs_test;

constexpr uint32_t kOut = 0x3d0000, kArray = 0x3d0100;
constexpr uint32_t kDecide = 0x140200, kDefault = 0x140300;  // fake decision functions

class PlayerTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_player_image();
    }
    // A player of n buffers of size bytes on a fresh instrument (on task c).
    uint32_t make_player(PPCContext* c, uint32_t n = 3, uint32_t size = 4096) {
        EXPECT_EQ(on(c, kSpCreatePlayer, {kOut, inst, n, size, 0}), 0u);
        return rd32(c, kOut);
    }
    // An added sound of the player; 0 on refusal (code in last_code).
    uint32_t make_sound(PPCContext* c, uint32_t p, uint32_t frames, uint32_t w = 2, uint32_t ch = 2, uint32_t q = 1) {
        last_code = on(c, kSpAllocSound, {kOut + 8, p, kSoundFileClass, frames, w, ch, q});
        if (last_code != 0) return 0;
        const uint32_t s = rd32(c, kOut + 8);
        on(c, kSpAddSound, {s});
        return s;
    }
    uint32_t add_marker(PPCContext* c, uint32_t s, uint32_t position, const std::string& n) {
        return on(c, kSpAddMarker, {s, position, name(n)});
    }
    uint32_t find(PPCContext* c, uint32_t s, const std::string& n) { return on(c, kSpFindMarkerName, {s, name(n)}); }
    std::vector<std::string> marker_names(uint32_t s) {
        std::vector<std::string> v;
        for (uint32_t m = rd32(ctx(), s + sound::kMarkers + 4); m != s + sound::kMarkers + 8; m = rd32(ctx(), m)) {
            std::string n;
            for (uint32_t a = rd32(ctx(), m + marker::kName); rd8(ctx(), a); ++a) n += static_cast<char>(rd8(ctx(), a));
            v.push_back(n);
        }
        return v;
    }
    uint32_t inst = 0, last_code = 0;
};

TEST_F(PlayerTest, CreationChecksInOrderAndLeavesNothingOnFailure) {
    inst = instrument();
    for (uint32_t i = 0; i < 3; ++i) bed.guest().poke32(kArray + 4 * i, 0x500000 + 0x1000 * i);
    struct Case {
        const char* what;
        uint32_t out, inst, count, size, array, odd_at, code;
    } cases[] = {
        {"no result word", 0, 0, 0, 0, 0, 0, kErrNoResultWord},
        {"no instrument", kOut, 0, 3, 512, 0, 0, kErrBadArgument},
        {"one buffer", kOut, 1, 1, 512, 0, 0, kErrBadArgument},
        {"256 buffers", kOut, 1, 256, 512, 0, 0, kErrBadArgument},
        {"511 bytes", kOut, 1, 3, 511, 0, 0, kErrBufferTooSmall},
        {"odd caller buffer", kOut, 1, 3, 512, kArray, 2, kErrMisaligned},
        {"zero caller buffer", kOut, 1, 3, 512, kArray, 1, kErrNoData},
        {"two of 512", kOut, 1, 2, 512, 0, 0, 0},
        {"caller's buffers", kOut, 1, 3, 512, kArray, 0, 0},
    };
    const uint32_t items = items_in_use();
    on_task([&](PPCContext* c) {
        for (const Case& k : cases) {
            if (k.odd_at == 2) bed.guest().poke32(kArray + 4, 0x500001);
            if (k.odd_at == 1) bed.guest().poke32(kArray + 4, 0);
            if (k.odd_at == 0) bed.guest().poke32(kArray + 4, 0x501000);
            bed.guest().poke32(kOut, 0xdead);
            bed.clear_log();
            const uint32_t r = on(c, kSpCreatePlayer, {k.out, k.inst ? inst : 0, k.count, k.size, k.array});
            EXPECT_EQ(r, k.code) << k.what;
            if (k.out) {
                EXPECT_EQ(rd32(c, kOut) == 0, k.code != 0) << k.what;
            }
            if (k.code != 0) {
                EXPECT_EQ(heap_balance(), 0) << k.what;
                EXPECT_EQ(items_in_use(), items) << k.what;
                continue;
            }
            const uint32_t p = rd32(c, kOut);
            EXPECT_EQ(rd32(c, p + player::kBufferAddrs), p + 72);
            EXPECT_EQ(rd8(c, p + player::kBufferCount), k.count);
            EXPECT_EQ(rd32(c, p + player::kBufferSize), k.size);
            EXPECT_EQ(rd8(c, p + player::kOwnerFlags), k.array ? 0u : 1u) << k.what;
            for (uint32_t i = 0; i < k.count; ++i) {
                const uint32_t b = rd32(c, p + 72 + 4 * i);
                EXPECT_NE(b, 0u);
                if (k.array) {
                    EXPECT_EQ(b, 0x500000 + 0x1000 * i);
                } else {
                    EXPECT_EQ(b % 8, 0u) << k.what << ": a whole heap block at " << i;
                }
            }
            // Its own buffers are plain memory of the buffer size, no fill asked.
            uint32_t own = 0;
            for (const auto& a : bed.selectors(1, 2))
                if (a.pc == 0x6f244u) {
                    ++own;
                    EXPECT_EQ(a.r(3), k.size) << k.what;
                    EXPECT_EQ(a.r(4), 0u) << k.what;
                }
            EXPECT_EQ(own, k.array ? 0u : k.count) << k.what;
            EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0u);
            EXPECT_EQ(on(c, kSpGetPlayerSignalMask, {p}), rd32(c, rd32(c, p + player::kSpooler) + spooler::kSignalMask));
            bed.log_rows();
            EXPECT_EQ(on(c, kSpDeletePlayer, {p}), 0u);
            bed.log_rows(false);
            // The player is stopped (reader idle, spooler aborted) before its spooler goes.
            const auto& log = bed.log();
            auto first_call = [&](uint32_t addr) {
                return std::find_if(log.begin(), log.end(), [&](const auto& r) {
                    return r.kind == tessel::testbed::CallRecord::Kind::Guest && r.addr == addr;
                });
            };
            const auto stop = first_call(kSpStop), gone = first_call(kSsplDeleteSoundSpooler);
            ASSERT_NE(stop, log.end()) << k.what;
            EXPECT_EQ(stop->r(3), p);
            EXPECT_LT(stop - log.begin(), gone - log.begin()) << k.what;
            EXPECT_EQ(heap_balance(), 0) << k.what << ": the caller's buffers are never freed, its own all are";
            for (const auto& f : bed.selectors(1, 3)) EXPECT_NE(f.r(3), 0x500000u) << k.what;
            EXPECT_EQ(items_in_use(), items) << k.what;
        }
        // No player or sound: nothing is unlinked, freed or called.
        const size_t logged = bed.log().size();
        EXPECT_EQ(on(c, kSpDeletePlayer, {0}), 0u);
        EXPECT_EQ(on(c, kSpRemoveSound, {0}), 0u);
        EXPECT_EQ(on(c, kSpFreeSound, {0}), 0u);
        EXPECT_EQ(bed.log().size(), logged);
    });
}

TEST_F(PlayerTest, MarkersKeepRangeAlignmentNamesAndOrder) {
    inst = instrument();
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        // 16-bit mono at ratio 4: units of 2 frames in 1 byte.
        const uint32_t s = make_sound(c, p, 100, 2, 1, 4);
        ASSERT_NE(s, 0u);
        EXPECT_EQ(rd32(c, s + sound::kFrameInfo + frame_info::kFramesPerUnit), 2u);
        EXPECT_EQ(rd32(c, s + sound::kFrameInfo + frame_info::kBytesPerUnit), 1u);
        EXPECT_EQ(marker_names(s), (std::vector<std::string>{"Begin", "End"}));
        struct Case {
            uint32_t position;
            const char* name;
            uint32_t code;
        } cases[] = {
            {100, "atEnd", 0}, {101, "beyond", kErrBeyondEnd}, {51, "odd", kErrMisaligned},
            {50, "a", 0},      {50, "b", 0},                   {60, "A", kErrDuplicateName},
            {2, "eND", kErrDuplicateName},
        };
        for (const Case& k : cases) EXPECT_EQ(add_marker(c, s, k.position, k.name), k.code) << k.name;
        EXPECT_EQ(marker_names(s), (std::vector<std::string>{"Begin", "a", "b", "End", "atEnd"}))
            << "sorted by position, equal positions in the order added";
        const uint32_t a = find(c, s, "A"), b = find(c, s, "b");
        ASSERT_NE(a, 0u);
        EXPECT_EQ(on(c, kFindMarkerAfter, {s, 48}), a);
        EXPECT_EQ(on(c, kFindMarkerAfter, {s, 50}), find(c, s, "End")) << "neither of the markers at 50";
        // The list's end is no marker, whatever the sound record holds behind it.
        wr32(c, s + sound::kBlockSize, 4096);
        EXPECT_EQ(on(c, kFindMarkerAfter, {s, 100}), 0u);
        EXPECT_EQ(on(c, kSpGetMarkerPosition, {a}), 50u);
        EXPECT_EQ(on(c, kSpGetMarkerName, {a}), rd32(c, a + marker::kName));
        EXPECT_EQ(on(c, kSpGetSoundFromMarker, {a}), s);
        EXPECT_EQ(on(c, kSpGetPlayerFromSound, {s}), p);

        // Removing a marker others branch to turns their branches into continue.
        on(c, kSetMarkerBranch, {b, a});
        EXPECT_EQ(rd32(c, b + marker::kBranchTo), a);
        EXPECT_EQ(rd32(c, a + marker::kBranchers + 12), b + marker::kBranchLink) << "b's link joined a's branchers";
        EXPECT_EQ(on(c, kSpRemoveMarker, {a}), 0u);
        EXPECT_EQ(rd32(c, b + marker::kBranchTo), b);
        EXPECT_EQ(rd32(c, b + marker::kBranchers + 12), b + marker::kBranchLink);
        EXPECT_EQ(find(c, s, "a"), 0u);
        EXPECT_EQ(on(c, kSpRemoveMarker, {find(c, s, "Begin")}), kErrSpecialMarker);
        EXPECT_EQ(on(c, kSpRemoveMarker, {find(c, s, "End")}), kErrSpecialMarker);
        EXPECT_NE(find(c, s, "beGIN"), 0u);
        EXPECT_EQ(on(c, kSpRemoveMarker, {0}), 0u);
        bed.clear_log();
        on(c, kSpDeletePlayer, {p});
        EXPECT_EQ(heap_balance(), -13) << "the player, 3 buffers, the spooler, 3 nodes, the sound and its 4 markers";
    });
}

// A named node is one zero-filled block: the record, then a copy of its
// name, which the record points at; the block's size is kept in the record
// and freeing the node gives the whole block back with that size.
TEST_F(PlayerTest, ANamedNodeCarriesItsNameAndFreesItsWholeBlock) {
    const struct {
        uint32_t size;
        const char* text;
    } cases[] = {{marker::kSize, "loop"}, {64, ""}, {24, "a much longer marker name"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        const uint32_t text = name(k.text), total = k.size + static_cast<uint32_t>(std::strlen(k.text)) + 1;
        uint32_t node = 0, name_at = 0, alloc_size = 0;
        std::string copied;
        bool zeroed = true;
        bed.clear_log();
        on_task([&](PPCContext* c) {
            node = on(c, kAllocNamedNode, {k.size, text});
            if (node == 0) return;
            name_at = rd32(c, node + marker::kName);
            alloc_size = rd32(c, node + marker::kAllocSize);
            for (uint32_t a = name_at; rd8(c, a) != 0; ++a) copied += static_cast<char>(rd8(c, a));
            for (uint32_t a = node; a < node + k.size; a += 4)
                if (a != node + marker::kName && a != node + marker::kAllocSize) zeroed &= rd32(c, a) == 0;
            on(c, kFreeNamedNode, {node});
        });
        ASSERT_NE(node, 0u);
        EXPECT_EQ(name_at, node + k.size) << "the name right behind the record";
        EXPECT_EQ(copied, k.text);
        EXPECT_NE(name_at, text) << "a copy, not the caller's text";
        EXPECT_EQ(alloc_size, total);
        EXPECT_TRUE(zeroed);
        const auto allocs = bed.selectors(1, 2), frees = bed.selectors(1, 3);
        ASSERT_EQ(allocs.size(), 1u);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(allocs[0].r(3), total);
        EXPECT_EQ(frees[0].r(3), node);
        EXPECT_EQ(frees[0].r(4), total);
    }
}

// Freeing no marker touches nothing: no branch is rewritten, no node freed.
TEST_F(PlayerTest, FreeingNoMarkerDoesNothing) {
    bed.fake(kSetMarkerBranch);
    bed.fake(kFreeNamedNode);
    on_task([&](PPCContext* c) { on(c, 0x16eb0cu, {0}); });  // FreeMarker(0)
    EXPECT_TRUE(bed.calls_to(kSetMarkerBranch).empty());
    EXPECT_TRUE(bed.calls_to(kFreeNamedNode).empty());
}

// Freeing a marker clears its own branch (to no marker) first, turns each
// marker branching to it into continue, then frees the record.
TEST_F(PlayerTest, FreeingAMarkerClearsItsBranchThenItsBranchers) {
    constexpr uint32_t kM = 0x3e0000, kB = 0x3e0100;
    bed.fake(kSetMarkerBranch);
    bed.fake(kFreeNamedNode);
    on_task([&](PPCContext* c) {
        const uint32_t list = kM + marker::kBranchers, link = kB + marker::kBranchLink;
        wr32(c, list + 4, link);  // one brancher: B
        wr32(c, link, list + 8);
        on(c, 0x16eb0cu, {kM});
    });
    const auto sets = bed.calls_to(kSetMarkerBranch);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].r(3), kM);
    EXPECT_EQ(sets[0].r(4), 0u);
    EXPECT_EQ(sets[1].r(3), kB);
    EXPECT_EQ(sets[1].r(4), kB);
    ASSERT_EQ(bed.calls_to(kFreeNamedNode).size(), 1u);
    EXPECT_EQ(bed.calls_to(kFreeNamedNode)[0].r(3), kM);
}

// Memory refused for a sound's record or for a marker fails the call with
// the shortage; the sound's result word stays 0.
TEST_F(PlayerTest, RefusedMemoryFailsTheSoundOrTheMarker) {
    inst = instrument();
    int passes = 0, refusals = 0;  // the next allocations let through, then refused
    bed.before_selector(1, 2, [&passes, &refusals](PPCContext* c) {
        if (passes > 0) {
            --passes;
        } else if (refusals > 0) {
            --refusals;
            c->r[3] = 0;
        }
    });
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c, 2, 512);
        const uint32_t s = make_sound(c, p, 100, 2, 1, 1);
        ASSERT_NE(s, 0u);
        refusals = 1;
        wr32(c, kOut + 8, 0x5a5a);
        EXPECT_EQ(on(c, kSpAllocSound, {kOut + 8, p, kSoundFileClass, 8, 2, 1, 1}), kErrNoMemory);
        EXPECT_EQ(rd32(c, kOut + 8), 0u);
        refusals = 1;
        EXPECT_EQ(add_marker(c, s, 50, "m"), kErrNoMemory);
        refusals = 0;
        EXPECT_EQ(marker_names(s), (std::vector<std::string>{"Begin", "End"}));
        // The record given, its begin marker refused: the half-made sound
        // is freed whole and its result word stays 0.
        const size_t allocs = bed.selectors(1, 2).size(), frees = bed.selectors(1, 3).size();
        passes = 1;
        refusals = 1;
        wr32(c, kOut + 8, 0x5a5a);
        EXPECT_EQ(on(c, kSpAllocSound, {kOut + 8, p, kSoundFileClass, 8, 2, 1, 1}), kErrNoMemory);
        EXPECT_EQ(rd32(c, kOut + 8), 0u);
        ASSERT_EQ(bed.selectors(1, 2).size(), allocs + 2) << "the record, then the refused marker";
        EXPECT_EQ(bed.selectors(1, 3).size(), frees + 1) << "the record given back";
        passes = refusals = 0;
        on(c, kSpDeletePlayer, {p});
    });
}

// Each allocation of a player refused in turn (its record, the spooler's,
// then its own buffers): creation fails with the shortage, the result word
// stays 0 and whatever was allocated before is given back.
TEST_F(PlayerTest, RefusedMemoryAtAnyStepFailsCreationAndFreesTheRest) {
    inst = instrument();
    int passes = -1;  // allocations let through before one is refused; -1: none refused
    bed.before_selector(1, 2, [&passes](PPCContext* c) {
        if (passes > 0) {
            --passes;
        } else if (passes == 0) {
            passes = -1;
            c->r[3] = 0;
        }
    });
    on_task([&](PPCContext* c) {
        bed.clear_log();
        ASSERT_EQ(on(c, kSpCreatePlayer, {kOut, inst, 2, 512, 0}), 0u);
        const size_t allocations = bed.selectors(1, 2).size();
        ASSERT_GE(allocations, 4u) << "the record, the spooler, two buffers";
        on(c, kSpDeletePlayer, {rd32(c, kOut)});
        const uint32_t items = items_in_use();
        for (size_t n = 0; n < allocations; ++n) {
            bed.clear_log();
            passes = static_cast<int>(n);
            wr32(c, kOut, 0xdead);
            EXPECT_EQ(on(c, kSpCreatePlayer, {kOut, inst, 2, 512, 0}), kErrNoMemory) << "allocation " << n;
            EXPECT_EQ(rd32(c, kOut), 0u) << "allocation " << n;
            EXPECT_EQ(passes, -1) << "allocation " << n << " was asked for";
            const auto frees = bed.selectors(1, 3);
            const auto real_frees = std::count_if(frees.begin(), frees.end(), [](const auto& f) { return f.r(3) != 0; });
            EXPECT_EQ(real_frees, static_cast<long>(n)) << "allocation " << n << ": each block given before it freed";
            EXPECT_EQ(bed.selectors(1, 2).size(), n + 1) << "allocation " << n << ": none asked for after it";
            EXPECT_EQ(items_in_use(), items) << "allocation " << n;
        }
        passes = -1;
    });
}

TEST_F(PlayerTest, SoundsMustShareTheFirstSoundsFormat) {
    inst = instrument();
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c, 3, 512);
        // A long first sound (its frame count above 16 bits) fixes the format.
        const uint32_t first = make_sound(c, p, 0x30007, 2, 2, 1);
        ASSERT_NE(first, 0u) << "an empty player takes any format";
        for (uint32_t i = 0; i < 12; ++i)
            EXPECT_EQ(rd8(c, p + player::kFrameInfo + i), rd8(c, first + sound::kFrameInfo + i)) << i;
        EXPECT_EQ(rd8(c, p + player::kFrameInfo + frame_info::kChannels), 2u);
        EXPECT_EQ(rd32(c, p + player::kReadSound), 0u) << "nothing past the format is copied";
        struct Case {
            uint32_t frames, w, ch, q, code;
        } cases[] = {{8, 1, 2, 1, kErrFormatDiffers}, {8, 2, 1, 1, kErrFormatDiffers}, {8, 2, 2, 2, kErrFormatDiffers},
                     {8, 2, 2, 1, 0}};
        bed.clear_log();
        for (const Case& k : cases) {
            on(c, kSpAllocSound, {kOut + 8, p, kSoundFileClass, k.frames, k.w, k.ch, k.q});
            EXPECT_EQ(c->r[3], k.code);
            if (k.code) {
                EXPECT_EQ(rd32(c, kOut + 8), 0u);
            }
        }
        on(c, kSpFreeSound, {rd32(c, kOut + 8)});
        EXPECT_EQ(heap_balance(), 0) << "refused sounds and their markers are freed";

        // A unit larger than the buffers: a fresh player of 512-byte buffers.
        const uint32_t q = make_player(c, 2, 512);
        EXPECT_EQ(on(c, kSpAllocSound, {kOut + 8, q, kSoundFileClass, 8, 255, 255, 1}), kErrBufferTooSmall);
        bed.clear_log();
        EXPECT_EQ(on(c, kSpAllocSound, {kOut + 8, q, kSoundFileClass, 9, 2, 1, 4}), kErrMisaligned);
        EXPECT_EQ(bed.selectors(1, 2).size(), 1u) << "a misaligned length is refused before any marker is made";
        EXPECT_EQ(on(c, kSpAllocSound, {0, q, kSoundFileClass, 8, 2, 2, 1}), kErrNoResultWord);
        on(c, kSpDeletePlayer, {q});
        on(c, kSpDeletePlayer, {p});
    });
}

// Freeing a sound runs its kind's delete operation on it once, when the
// kind has one, and gives back the record and its markers either way.
TEST_F(PlayerTest, FreeingASoundRunsItsKindsDeleteWhenItHasOne) {
    constexpr uint32_t kClass = 0x3d0200, kDelete = 0x140400;
    inst = instrument();
    std::vector<uint32_t> deleted;
    bed.fake(kDelete, [&](PPCContext* c) { deleted.push_back(c->r[3]); });
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c, 3, 512);
        for (const uint32_t del : {kDelete, 0u}) {
            SCOPED_TRACE(del);
            wr32(c, kClass + sound_class::kRecordSize, 64);
            wr32(c, kClass + sound_class::kDeleteFunc, del);
            wr32(c, kClass + sound_class::kReadFunc, 0);
            deleted.clear();
            const int32_t level = heap_balance();
            ASSERT_EQ(on(c, kSpAllocSound, {kOut + 8, p, kClass, 8, 2, 2, 1}), 0u);
            const uint32_t s = rd32(c, kOut + 8);
            EXPECT_EQ(add_marker(c, s, 4, "Mid"), 0u);
            EXPECT_EQ(on(c, kSpFreeSound, {s}), 0u);
            EXPECT_EQ(deleted, del ? std::vector<uint32_t>{s} : std::vector<uint32_t>{});
            EXPECT_EQ(heap_balance(), level) << "the record and its three markers";
        }
        on(c, kSpDeletePlayer, {p});
    });
}

// Two frame infos compare as 0 when sample width, channels and ratio all
// match, and as 1 when any one differs (what follows them is not compared).
TEST_F(PlayerTest, FrameInfosCompareOnTheirThreeFormatBytes) {
    constexpr uint32_t kA = 0x3d0300, kB = 0x3d0320;
    struct Case {
        uint32_t offset;
        uint32_t want;
    } cases[] = {{frame_info::kBytesPerSample, 1},
                 {frame_info::kChannels, 1},
                 {frame_info::kRatio, 1},
                 {frame_info::kFramesPerUnit, 0}};
    on_task([&](PPCContext* c) {
        for (const Case& k : cases) {
            for (uint32_t i = 0; i < 12; ++i) {
                wr8(c, kA + i, 0);
                wr8(c, kB + i, 0);
            }
            wr8(c, kA + frame_info::kChannels, 1);
            wr8(c, kB + frame_info::kChannels, 1);
            wr8(c, kB + k.offset, rd8(c, kB + k.offset) + 1);
            EXPECT_EQ(on(c, kCompareSampleFrameInfo, {kA, kB}), k.want) << k.offset;
        }
    });
}

// Clearing a marker's branch (to no marker) links it into no list: the
// marker's link words and low memory keep their bytes.
TEST_F(PlayerTest, ABranchToNoMarkerLinksNothing) {
    constexpr uint32_t kM = 0x3d0800, kT = 0x3d0900;
    on_task([&](PPCContext* c) {
        for (uint32_t a = 0; a < 64; a += 4) wr32(c, a, 0xa5a50000u + a);
        for (uint32_t i = 0; i < marker::kSize; i += 4) wr32(c, kM + i, 0);
        const uint32_t tl = kT + marker::kBranchers;
        wr32(c, tl, 0);  // an empty branchers list on the target
        wr32(c, tl + 4, tl + 8);
        wr32(c, tl + 8, 0);
        wr32(c, tl + 12, tl + 4);
        on(c, kSetMarkerBranch, {kM, kT});
        EXPECT_EQ(rd32(c, tl + 4), kM + marker::kBranchLink) << "linked to the target";
        on(c, kSetMarkerBranch, {kM, 0});
        EXPECT_EQ(rd32(c, kM + marker::kBranchTo), 0u);
        EXPECT_EQ(rd32(c, tl + 4), tl + 8) << "unlinked from the target";
        const uint32_t next = rd32(c, kM + marker::kBranchLink), prev = rd32(c, kM + marker::kBranchLink + 4);
        for (uint32_t a = 0; a < 64; a += 4) EXPECT_EQ(rd32(c, a), 0xa5a50000u + a) << a;
        on(c, kSetMarkerBranch, {kM, 0});
        EXPECT_EQ(rd32(c, kM + marker::kBranchLink), next);
        EXPECT_EQ(rd32(c, kM + marker::kBranchLink + 4), prev);
        for (uint32_t a = 0; a < 64; a += 4) EXPECT_EQ(rd32(c, a), 0xa5a50000u + a) << a;
        for (uint32_t a = 0; a < 64; a += 4) wr32(c, a, 0);
    });
}

// A sound record whose marker list was never prepared (a zero head word)
// has no marker after any frame, whatever low memory holds.
TEST_F(PlayerTest, AnUnpreparedMarkerListFindsNoMarker) {
    constexpr uint32_t kS = 0x3d0400, kX = 0x3d0600;
    on_task([&](PPCContext* c) {
        for (uint32_t i = 0; i < 128; i += 4) wr32(c, kS + i, 0);
        wr32(c, 0, kX);  // a marker-like chain from address 0
        wr32(c, marker::kPosition, 0);
        wr32(c, kX, 0);
        wr32(c, kX + marker::kPosition, 10);
        EXPECT_EQ(on(c, kFindMarkerAfter, {kS, 5}), 0u);
        wr32(c, 0, 0);
    });
}

// A player record whose sound list was never prepared removes no sound,
// whatever low memory holds; only the record itself is freed.
TEST_F(PlayerTest, AnUnpreparedSoundListRemovesNoSound) {
    constexpr uint32_t kP = 0x3d0a00, kX = 0x3d0c00;
    bed.fake(kSpRemoveSound);
    std::vector<std::pair<uint32_t, uint32_t>> freed;
    bed.kernel(3, [&](PPCContext* c) {
        freed.push_back({c->r[3], c->r[4]});
        return 0u;
    });
    on_task([&](PPCContext* c) {
        for (uint32_t i = 0; i < 128; i += 4) wr32(c, kP + i, 0);
        wr32(c, 0, kX);  // a sound-like chain from address 0 back to the list's tail
        wr32(c, kX, kP + player::kSounds + 8);
        EXPECT_EQ(on(c, kSpDeletePlayer, {kP}), 0u);
        wr32(c, 0, 0);
    });
    EXPECT_TRUE(bed.calls_to(kSpRemoveSound).empty());
    EXPECT_EQ(freed, (std::vector<std::pair<uint32_t, uint32_t>>{{kP, player::kSize}}));
}

TEST_F(PlayerTest, StatusWordAndRemovingTheSoundBeingRead) {
    inst = instrument();
    const uint32_t data = 0x600000;
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t s = make_sound(c, p, 64), other = make_sound(c, p, 64);
        on(c, kSetReaderStatus, {p, find(c, s, "Begin")});
        EXPECT_EQ(on(c, kSpIsSoundInUse, {s}), 1u);
        EXPECT_EQ(on(c, kSpIsSoundInUse, {other}), 0u);
        EXPECT_EQ(on(c, kSpStartPlaying, {p, 0}), 0u);
        const uint32_t sp = rd32(c, p + player::kSpooler);
        const uint32_t n = on(c, kSsplRequestBuffer, {sp});
        on(c, kSsplSetBufferAddressLength, {sp, n, data, 4096});
        on(c, kSsplSendBuffer, {sp, n});
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0x7u);
        EXPECT_EQ(on(c, kSpPause, {p}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0xFu);
        EXPECT_EQ(on(c, kSpResume, {p}), 0u);
        EXPECT_EQ(on(c, kSpRemoveSound, {other}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0x7u) << "another sound: reading goes on";
        EXPECT_EQ(on(c, kSpRemoveSound, {s}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0u) << "the sound being read: reader idle, spooler aborted";
        EXPECT_EQ(rd32(c, p + player::kReadSound), 0u);
        on(c, kSpDeletePlayer, {p});
    });
}

// Each spooler status bit and the reader's flag give one status bit alone.
TEST_F(PlayerTest, EachStatusBitComesFromItsOwnSource) {
    constexpr uint32_t kP = 0x3d0a00;
    uint32_t spooler = 0;
    bed.fake(kSsplGetSpoolerStatus, [&spooler](PPCContext* c) { c->r[3] = spooler; });
    struct Case {
        uint32_t spooler;
        uint8_t reader;
        uint32_t want;
    } cases[] = {{0, 0, 0},
                 {kStatusActive, 0, 0x1},
                 {kStatusStarted, 0, 0x4},
                 {kStatusPaused, 0, 0x8},
                 {0, player::kReaderActive, 0x2},
                 {kStatusActive | kStatusStarted | kStatusPaused, player::kReaderActive, 0xF}};
    on_task([&](PPCContext* c) {
        for (const Case& k : cases) {
            spooler = k.spooler;
            wr8(c, kP + player::kReaderFlags, k.reader);
            EXPECT_EQ(on(c, kSpGetPlayerStatus, {kP}), k.want) << k.spooler << " " << int(k.reader);
        }
    });
}

TEST_F(PlayerTest, SpecialMarkerNamesFollowThePlayingLoops) {
    const uint32_t chunk = 0x3d0200;
    auto inst_chunk = [&](uint32_t sm, uint32_t sb, uint32_t se, uint32_t rm, uint32_t rb, uint32_t re) {
        const uint32_t w[6] = {sm, sb, se, rm, rb, re};
        for (uint32_t i = 0; i < 6; ++i) bed.guest().poke16(chunk + 8 + 2 * i, static_cast<uint16_t>(w[i]));
    };
    struct Case {
        uint32_t sm, rm, id, name;
    } cases[] = {
        {1, 1, 1, kSustainBeginName}, {1, 1, 2, kSustainEndName}, {1, 1, 0x10003, kReleaseEndName},
        {0, 1, 1, kReleaseBeginName}, {1, 0, 3, 0}, {0, 0, 1, 0}, {0, 0, 2, 0},
    };
    for (const Case& k : cases) {
        inst_chunk(k.sm, 1, 2, k.rm, 1, 3);  // both loops begin at marker 1
        EXPECT_EQ(bed.call(kGetSpecialMarkerName, {chunk, k.id}), k.name) << k.sm << k.rm << " id " << k.id;
    }
    // The loop words are whole 16-bit words: a mode of 0x100 plays, and a
    // marker id above 8 bits does not make a silent loop play.
    inst_chunk(0x100, 1, 2, 0, 1, 3);
    EXPECT_EQ(bed.call(kGetSpecialMarkerName, {chunk, 1}), kSustainBeginName);
    inst_chunk(0, 0x101, 2, 0, 1, 3);
    EXPECT_EQ(bed.call(kGetSpecialMarkerName, {chunk, 0x101}), 0u);
}

// ---- marker actions ----------------------------------------------------------------

class ActionTest : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        for (uint32_t fn : {kDecide, kDefault})
            bed.fake(fn, [this, fn](PPCContext* c) {
                Choice& ch = fn == kDecide ? own : fallback;
                calls.push_back(fn);
                if (ch.choose) {
                    wr32(c, c->r[3] + action::kKind, ch.kind);
                    wr32(c, c->r[3] + action::kTarget, ch.target);
                }
                c->r[3] = ch.result;
            });
    }
    struct Choice {
        bool choose = false;
        uint32_t target = 0, result = 0;
        uint32_t kind = 1;  // what the choice stores as the action's kind
    };
    Choice own, fallback;
    std::vector<uint32_t> calls;
};

TEST_F(ActionTest, DecisionSourcesAndTheirEffects) {
    inst = instrument();
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t s = make_sound(c, p, 100), t = make_sound(c, p, 100);
        add_marker(c, s, 40, "m");
        add_marker(c, t, 20, "x");
        const uint32_t q = make_player(c);
        const uint32_t foreign = make_sound(c, q, 100);
        const uint32_t m = find(c, s, "m"), x = find(c, t, "x"), s_end = find(c, s, "End");
        const uint32_t t_end = find(c, t, "End"), foreign_begin = find(c, foreign, "Begin");

        struct Case {
            const char* what;
            uint32_t branch_to;  // m's standing action (m itself: continue)
            bool own_fn, default_fn;
            Choice own_choice, default_choice;
            uint32_t found;  // FindNextActiveMarker from frame 0
            uint32_t code, read_sound, read_frame;
            std::vector<uint32_t> calls;
        } cases[] = {
            {"continue is skipped; performed, it re-places the reader", m, false, false, {}, {}, s_end, 0, s, 40, {}},
            {"stop is found and stops", 0, false, false, {}, {}, m, 0, 0, 0, {}},
            {"branch", x, false, false, {}, {}, m, 0, t, 20, {}},
            {"default finds every marker, choosing nothing: standing action", m, false, true, {}, {}, m, 0, s, 40,
             {kDefault}},
            {"own choice wins over the default", m, true, true, {true, x, 0}, {true, 0, 0}, m, 0, t, 20, {kDecide}},
            {"positive without choice passes on", m, true, true, {false, 0, 5}, {true, 0, 0}, m, 0, 0, 0,
             {kDecide, kDefault}},
            {"negative result stops with it", m, true, false, {true, x, 0xE0000001u}, {}, m, 0xE0000001u, 0, 0,
             {kDecide}},
            {"another player's sound", m, true, false, {true, foreign_begin, 0}, {}, m, kErrNoAction, 0, 0, {kDecide}},
            {"a chosen kind other than branch", m, true, false, {true, x, 0, 2}, {}, m, kErrNoAction, 0, 0, {kDecide}},
            {"branch to an end marker", t_end, false, false, {}, {}, m, 0, 0, 0, {}},
        };
        for (const Case& k : cases) {
            on(c, kSetMarkerBranch, {m, k.branch_to});
            wr32(c, m + marker::kDecisionFunc, k.own_fn ? kDecide : 0);
            on(c, kSpSetDefaultDecisionFunction, {p, k.default_fn ? kDefault : 0, 7});
            own = k.own_choice;
            fallback = k.default_choice;
            calls.clear();
            on(c, kSetReaderStatus, {p, find(c, s, "Begin")});
            wr32(c, p + player::kCarryAddr, 0x1234);
            wr32(c, p + player::kCarryBytes, 3);
            EXPECT_EQ(on(c, kFindNextActiveMarker, {p}), k.found) << k.what;
            wr32(c, p + player::kReadFrame, 7);  // read on past Begin: an idle reader is back at 0
            EXPECT_EQ(on(c, kPerformMarkerAction, {p, m}), k.code) << k.what;
            EXPECT_EQ(rd32(c, p + player::kReadSound), k.read_sound) << k.what;
            EXPECT_EQ(rd32(c, p + player::kReadFrame), k.read_frame) << k.what;
            EXPECT_EQ((rd8(c, p + player::kReaderFlags) & 1) != 0, k.read_sound != 0) << k.what;
            EXPECT_EQ(rd32(c, p + player::kCarryAddr), 0u) << k.what << ": the carry is cleared";
            EXPECT_EQ(rd32(c, p + player::kCarryBytes), 0u) << k.what;
            EXPECT_EQ(calls, k.calls) << k.what;
        }
        // The reader on a marker's own position does not find it again; a
        // stop action record is kind 1, target 0.
        EXPECT_EQ(on(c, kSpSetDefaultDecisionFunction, {p, 0, 0}), 0u) << "setting the default succeeds";
        wr32(c, m + marker::kDecisionFunc, 0);
        on(c, kSetMarkerBranch, {m, 0});
        on(c, kSetReaderStatus, {p, m});
        EXPECT_EQ(on(c, kFindNextActiveMarker, {p}), s_end);
        // Every marker after the reader passing through (the end moved off
        // the sound's last frame): none is found.
        on(c, kSetMarkerBranch, {m, m});
        on(c, kSetMarkerBranch, {s_end, s_end});
        wr32(c, s_end + marker::kPosition, 99);
        on(c, kSetReaderStatus, {p, find(c, s, "Begin")});
        EXPECT_EQ(on(c, kFindNextActiveMarker, {p}), 0u);
        wr32(c, s_end + marker::kPosition, 100);
        const uint32_t a = 0x3d0300;
        for (uint32_t w = 0; w < 12; w += 4) wr32(c, a + w, 0xffffffffu);
        on(c, kInitAction, {a, p});
        EXPECT_EQ(rd32(c, a + action::kKind), 0u);
        EXPECT_EQ(rd32(c, a + action::kTarget), 0u) << "the whole record is cleared";
        EXPECT_EQ(on(c, kSpSetStopAction, {a}), 0u);
        EXPECT_EQ(rd32(c, a + action::kPlayer), p);
        EXPECT_EQ(rd32(c, a + action::kKind), 1u);
        EXPECT_EQ(rd32(c, a + action::kTarget), 0u);
        // Clearing takes the choice back and leaves the owner.
        on(c, kClearAction, {a});
        EXPECT_EQ(rd32(c, a + action::kKind), 0u);
        EXPECT_EQ(rd32(c, a + action::kPlayer), p);
        EXPECT_EQ(on(c, kSpStop, {p}), 0u);
        on(c, kSpDeletePlayer, {q});
        on(c, kSpDeletePlayer, {p});
        // No player: nothing is touched or freed.
        bed.clear_log();
        EXPECT_EQ(on(c, kSpDeletePlayer, {0}), 0u);
        EXPECT_TRUE(bed.selectors(1, 3).empty());
    });
}

// CallDecisionFunction's word: the function's negative result, else 1
// exactly when the action now holds a choice of any kind.
TEST_F(ActionTest, DecisionFunctionReportsWhetherAChoiceWasMade) {
    inst = instrument();
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t s = make_sound(c, p, 100);
        add_marker(c, s, 40, "m");
        const uint32_t m = find(c, s, "m"), a = 0x3d0300;
        struct Case {
            const char* what;
            uint32_t fn;
            Choice choice;
            uint32_t want;
        } cases[] = {
            {"no function", 0, {}, 0},
            {"no choice, positive result", kDecide, {false, 0, 5}, 0},
            {"a branch", kDecide, {true, m, 0}, 1},
            {"a choice of another kind", kDecide, {true, m, 3, 2}, 1},
            {"a kind of 0 is no choice", kDecide, {true, m, 0, 0}, 0},
            {"a negative result", kDecide, {true, m, 0x80000002u}, 0x80000002u},
        };
        for (const Case& k : cases) {
            own = k.choice;
            EXPECT_EQ(on(c, kCallDecisionFunction, {a, p, k.fn, 7, m}), k.want) << k.what;
            EXPECT_EQ(rd32(c, a + action::kPlayer), p) << k.what;
        }
        on(c, kSpDeletePlayer, {p});
    });
}

}  // namespace
