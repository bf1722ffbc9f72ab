// Font files and font items: opening by name through the disc volume, the
// shared open of an already open font, header checks and release.
#include <gtest/gtest.h>

#include "test_font_fixture.h"

namespace {
using namespace font_test;

using namespace tessel;

TEST_F(FontTest, OpensOnceAndSharesTheItem) {
    write_font("Body", font_file(FontSpec{}));
    const auto raw_files_open = [] {
        int n = 0;
        for (const auto& raw : tessel::g_raw) n += raw.handle != 0;
        return n;
    };
    const int files_before = raw_files_open();
    const uint32_t a = open("Body");
    ASSERT_GT(static_cast<int32_t>(a), 0);
    EXPECT_EQ(live_blocks(), 3);  // file, name, record
    EXPECT_EQ(raw_files_open(), files_before) << "the font's file is read whole and closed";
    const uint32_t b = open("Body");
    EXPECT_EQ(a, b);
    EXPECT_EQ(live_blocks(), 3);

    const uint32_t rec = font_record_of(a);
    ASSERT_NE(rec, 0u);
    EXPECT_EQ(guest.peek32(rec + 36), 2u);  // open count
    EXPECT_EQ(guest.peek32(rec + 24), a);
    EXPECT_EQ(guest.peek8(rec + 8), 6);
    EXPECT_EQ(guest.peek8(rec + 9), 1);
    EXPECT_EQ(guest.peek32(rec + 12), 108u);
    EXPECT_EQ(guest.peek_string(guest.peek32(rec + 16)), "Body");
    EXPECT_EQ(guest.peek8(rec + 20), 0xA1);
    EXPECT_EQ(guest.peek8(rec + 21), 0xB2);
    EXPECT_EQ(guest.peek32(rec + 40), 1u);
    EXPECT_EQ(guest.peek32(rec + 44), 0xC0C0C0C0u);
    EXPECT_EQ(guest.peek32(rec + 48), 8u);
    EXPECT_EQ(guest.peek32(rec + 52), 0xD0D0D0D0u);
    EXPECT_EQ(guest.peek32(rec + 56), 4u);
    EXPECT_EQ(guest.peek32(rec + 60), 65u);
    EXPECT_EQ(guest.peek32(rec + 64), 67u);
    EXPECT_EQ(guest.peek32(rec + 68), 1u);
    EXPECT_EQ(guest.peek32(rec + 72), 6u);
    EXPECT_EQ(guest.peek32(rec + 76), 2u);
    EXPECT_EQ(guest.peek32(rec + 80), 2u);
    EXPECT_EQ(guest.peek32(rec + 84), 4u);
    const uint32_t file = guest.peek32(rec + 88);
    EXPECT_EQ(guest.peek32(file), 0x464F524Du);
    EXPECT_EQ(guest.peek32(rec + 92), file + kCharTableOffset);
    EXPECT_EQ(guest.peek32(rec + 96), file + kCharTableOffset + 12);
    EXPECT_EQ(guest.peek32(rec + 100), 128u);  // 16384 / 32 = 512, capped to 1024 / 8
    EXPECT_EQ(guest.peek32(rec + 104), 4u);

    m2_font_release_item(a);
    EXPECT_EQ(live_blocks(), 0);
    EXPECT_EQ(font_record_of(a), 0u);
}

// The name block holds the name and its terminating zero, whatever the
// memory it was given held before.
TEST_F(FontTest, TheNameBlockEndsTheName) {
    write_font("Body", font_file(FontSpec{}));
    const uint32_t size = 0x100000;
    const uint32_t used = gk_heap_alloc_masked(size, 0, 0, 0, "test");
    ASSERT_NE(used, 0u);
    for (uint32_t i = 0; i < size; i += 4) guest.poke32(used + i, 0x78787878u);
    gk_FreeMem(used, size);
    const uint32_t item = open("Body");
    ASSERT_GT(static_cast<int32_t>(item), 0);
    const uint32_t name = guest.peek32(font_record_of(item) + 16);
    EXPECT_EQ(guest.peek_string(name), "Body");
    EXPECT_EQ(open("Body"), item) << "the open font is found by its name";
}

TEST_F(FontTest, NameIsTriedAsGivenThenUnderTheFontFolder) {
    root.write_file("fonts/plain.bin", font_file(FontSpec{}));
    EXPECT_GT(static_cast<int32_t>(open("fonts/plain.bin")), 0);
    // Longer names are cut to 26 characters for the path only.
    const std::string longname = "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
    write_font(longname.substr(0, 26), font_file(FontSpec{}));
    const uint32_t item = open(longname);
    ASSERT_GT(static_cast<int32_t>(item), 0);
    EXPECT_EQ(guest.peek_string(guest.peek32(font_record_of(item) + 16)), longname);
    // Case matters when comparing with open fonts.
    write_font("body", font_file(FontSpec{}));
    write_font("Body", font_file(FontSpec{}));
    EXPECT_NE(open("body"), open("Body"));
}

TEST_F(FontTest, RefusalsLeaveNothingAllocated) {
    FontSpec v3;
    v3.version = 3;
    FontSpec t8;
    t8.texel_format = 8;
    FontSpec no_rows;
    no_rows.row_length = 0;
    Bytes bad_form = font_file(FontSpec{});
    bad_form[0] = 'X';
    Bytes big_form = font_file(FontSpec{});
    put32(big_form, 4, uint32_t(big_form.size()) + 1);
    Bytes bad_table = font_file(FontSpec{});
    put32(bad_table, 96, uint32_t(bad_table.size()) + 1);
    // Each header check on its own.
    auto with = [](size_t at, uint32_t v) {
        Bytes b = font_file(FontSpec{});
        put32(b, at, v);
        return b;
    };
    auto with2 = [&](size_t at, uint32_t v, size_t at2, uint32_t v2) {
        Bytes b = with(at, v);
        put32(b, at2, v2);
        return b;
    };
    const uint32_t size = uint32_t(font_file(FontSpec{}).size());
    FontSpec no_height;
    no_height.cell_height = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t code;
    } cases[] = {
        {"V3", font_file(v3), kFontErrBadVersion},
        {"T8", font_file(t8), kFontErrBadTexel},
        {"NoRows", font_file(no_rows), kFontErrBadFile},
        {"BadForm", bad_form, kFontErrBadFile},
        {"BigForm", big_form, kFontErrBadFile},
        {"BadTable", bad_table, kFontErrBadFile},
        {"BadType8", with(8, 0x464F4E55), kFontErrBadFile},
        {"BadType12", with(12, 0x464F4E55), kFontErrBadFile},
        {"BigChunk", with(16, size - 11), kFontErrBadFile},
        {"BigTexels", with(104, size + 1), kFontErrBadFile},
        {"NoHeight", font_file(no_height), kFontErrBadFile},
        // A zero word is refused whatever the bytes around it hold.
        {"NoRowsNextSet", with2(88, 0, 92, 0xFFFFFFFFu), kFontErrBadFile},
        {"NoHeightNextSet", [&] {
             Bytes b = font_file(no_height);
             put32(b, 88, 0xFFFFFFFFu);
             return b;
         }(), kFontErrBadFile},
        {"NoHeightBeforeSet", [&] {
             Bytes b = font_file(no_height);
             put32(b, 80, 0xFFFFFFFFu);
             return b;
         }(), kFontErrBadFile},
        {"Small", Bytes(127, 0), kFontErrNoFile},
    };
    for (const Case& c : cases) {
        write_font(c.name, c.bytes);
        EXPECT_EQ(open(c.name), c.code) << c.name;
        EXPECT_EQ(live_blocks(), 0) << c.name;
    }
    EXPECT_EQ(open("Missing"), kFontErrNoFile);
    for (const auto& s : g_font_slots) EXPECT_FALSE(s.used);

    // The limits themselves pass: form size = file size, chunk size = size - 12.
    Bytes edge = with(4, size);
    put32(edge, 16, size - 12);
    put32(edge, 104, size);
    write_font("Edge", edge);
    EXPECT_GT(static_cast<int32_t>(open("Edge")), 0);
}

// A refused file gives its host handle back: more refusals than the host has
// handles still leave one for the next font.
TEST_F(FontTest, RefusedFilesGiveTheirHostHandlesBack) {
    FontSpec v3;
    v3.version = 3;
    write_font("Small", Bytes(127, 0));
    write_font("V3", font_file(v3));
    for (const auto& [name, code] : {std::pair{"Small", kFontErrNoFile}, std::pair{"V3", kFontErrBadVersion}})
        for (int i = 0; i <= tessel::kRawSlots; ++i) ASSERT_EQ(open(name), code) << name << " " << i;
    write_font("Body", font_file(FontSpec{}));
    EXPECT_GT(static_cast<int32_t>(open("Body")), 0);
}

TEST_F(FontTest, PoolResetForgetsOpenFonts) {
    write_font("Body", font_file(FontSpec{}));
    const uint32_t item = open("Body");
    ASSERT_GT(static_cast<int32_t>(item), 0);
    gk_reset_pools();
    for (const auto& s : g_font_slots) EXPECT_FALSE(s.used);
    EXPECT_EQ(font_record_of(item), 0u);
    // The next open reads the file again into a new record.
    const uint32_t again = open("Body");
    ASSERT_GT(static_cast<int32_t>(again), 0);
    EXPECT_EQ(guest.peek32(font_record_of(again) + 36), 1u) << "open count starts over";
}

TEST_F(FontTest, ArgumentChecks) {
    write_font("Body", font_file(FontSpec{}));
    EXPECT_EQ(m2_font_find_and_open_item(0x602, kTagsAddr), kFontErrBadType);
    EXPECT_EQ(m2_font_find_and_open_item(0x601, 0), kFontErrBadArg);
    EXPECT_EQ(m2_font_find_and_open_item(0x601, 0x0FFFFFF9), kFontErrBadArg);
    // The lowest tag list address is 1.
    guest.poke_string(kNameAddr, "Body");
    guest.poke32(1, 1);
    guest.poke32(5, kNameAddr);
    guest.poke32(9, 0);
    const uint32_t low = m2_font_find_and_open_item(0x601, 1);
    EXPECT_GT(static_cast<int32_t>(low), 0);
    m2_font_release_item(low);
    guest.poke32(kTagsAddr, 2);  // no name tag
    guest.poke32(kTagsAddr + 4, kNameAddr);
    guest.poke32(kTagsAddr + 8, 0);
    EXPECT_EQ(m2_font_find_and_open_item(0x601, kTagsAddr), kFontErrBadArg);
    guest.poke32(kTagsAddr, 1);  // a name with no zero within 64 bytes
    for (uint32_t i = 0; i < 70; ++i) guest.poke8(kNameAddr + i, 'a');
    EXPECT_EQ(m2_font_find_and_open_item(0x601, kTagsAddr), kFontErrBadArg);
    guest.poke8(kNameAddr, 0);  // an empty name is read, and names no file
    EXPECT_EQ(m2_font_find_and_open_item(0x601, kTagsAddr), kFontErrNoFile);
    m2_guest_kernel_set_active_context(nullptr);
    EXPECT_EQ(open("Body"), kFontErrNoFile);
}

// Without any one of the kernel's memory and item handlers no font opens.
TEST_F(FontTest, EachMissingKernelHandlerRefusesTheOpen) {
    write_font("Body", font_file(FontSpec{}));
    for (const uint32_t slot : {1u, 4u, 11u}) {
        HandlerSwap none(slot, nullptr);
        EXPECT_EQ(open("Body"), kFontErrNoFile) << slot;
        EXPECT_EQ(live_blocks(), 0) << slot;
    }
    EXPECT_GT(static_cast<int32_t>(open("Body")), 0);
}

// The tag list is read up to its 64th pair, a zero or all-ones tag, or the
// end of guest memory, whichever comes first.
TEST_F(FontTest, TheTagListEndsAtItsLimits) {
    write_font("Body", font_file(FontSpec{}));
    guest.poke_string(kNameAddr, "Body");
    const auto open_at = [&](uint32_t at, uint32_t pairs_before, uint32_t end_tag) {
        for (uint32_t i = 0; i < pairs_before; ++i) {
            guest.poke32(at + 8 * i, 2);
            guest.poke32(at + 8 * i + 4, 0);
        }
        const uint32_t name = at + 8 * pairs_before;
        if (end_tag != 1) {
            guest.poke32(name, end_tag);
            guest.poke32(name + 8, 1);
            guest.poke32(name + 12, kNameAddr);
        } else {
            guest.poke32(name, 1);
            guest.poke32(name + 4, kNameAddr);
            if (uint64_t(name) + 16 <= 0x10000000u) guest.poke32(name + 8, 0);
        }
        ::testing::internal::CaptureStderr();
        const uint32_t r = m2_font_find_and_open_item(0x601, at);
        ::testing::internal::GetCapturedStderr();
        return r;
    };
    EXPECT_GT(static_cast<int32_t>(open_at(0x20000, 63, 1)), 0);             // the 64th pair names it
    EXPECT_EQ(open_at(0x21000, 64, 1), kFontErrBadArg);                       // a 65th is not read
    EXPECT_EQ(open_at(0x22000, 0, 0xFFFFFFFFu), kFontErrBadArg);              // all ones ends the list
    EXPECT_EQ(open_at(0x23000, 0, 0), kFontErrBadArg);                        // so does zero
    EXPECT_GT(static_cast<int32_t>(open_at(0x0FFFFFF8u, 0, 1)), 0);          // the last pair in memory
}

TEST_F(FontTest, FourSlotsThenRefusedUntilOneIsDeleted) {
    uint32_t items[4];
    for (int i = 0; i < 4; ++i) {
        const std::string name = std::string("F").append(std::to_string(i));
        write_font(name, font_file(FontSpec{}));
        items[i] = open(name);
        ASSERT_GT(static_cast<int32_t>(items[i]), 0);
    }
    write_font("F4", font_file(FontSpec{}));
    EXPECT_EQ(open("F4"), kFontErrNoMemory);
    m2_font_release_item(items[1]);
    EXPECT_GT(static_cast<int32_t>(open("F4")), 0);
    EXPECT_TRUE(g_font_slots[1].used);
}

TEST_F(FontTest, ReleaseFreesEverythingWhateverTheOpenCount) {
    write_font("Body", font_file(FontSpec{}));
    const uint32_t item = open("Body");
    open("Body");
    open("Body");
    m2_font_release_item(item ^ 0x1000);  // another item: nothing happens
    EXPECT_EQ(live_blocks(), 3);
    m2_font_release_item(item);
    EXPECT_EQ(live_blocks(), 0);
}

// A font record is cleared before it is filled: one laid over a freed
// record's leftovers reads as a fresh one, the item word apart.
TEST_F(FontTest, ARecordOverLeftoversReadsAsAFreshOne) {
    write_font("Body", font_file(FontSpec{}));
    const uint32_t first = open("Body");
    const uint32_t record = font_record_of(first);
    ASSERT_NE(record, 0u);
    std::vector<uint8_t> fresh(kFontRecordSize);
    for (uint32_t i = 0; i < kFontRecordSize; ++i) fresh[i] = guest.peek8(record + i);
    m2_font_release_item(first);
    for (uint32_t i = 0; i < kFontRecordSize; ++i) guest.poke8(record + i, 0xDE);
    const uint32_t again = open("Body");
    ASSERT_EQ(font_record_of(again), record) << "the same block again";
    EXPECT_EQ(guest.peek32(record + kFrItem), again);
    for (uint32_t i = 0; i < kFontRecordSize; ++i)
        if (i < kFrItem || i >= kFrItem + 4) {
            EXPECT_EQ(guest.peek8(record + i), fresh[i]) << i;
        }
}

TEST_F(FontTest, CreateItemFailureGivesTheBlocksBack) {
    write_font("Body", font_file(FontSpec{}));
    {
        HandlerSwap none(11, reinterpret_cast<KernelHandler>(+[](uint32_t, uint32_t) -> uint32_t { return 0; }));
        EXPECT_EQ(open("Body"), kFontErrNoItem);
        EXPECT_EQ(live_blocks(), 0);
    }
    {
        // The kernel's own error is handed on, and no slot keeps the font.
        HandlerSwap error(11, reinterpret_cast<KernelHandler>(+[](uint32_t, uint32_t) -> uint32_t { return 0x80000123u; }));
        EXPECT_EQ(open("Body"), 0x80000123u);
        EXPECT_EQ(live_blocks(), 0);
        for (const auto& s : g_font_slots) EXPECT_FALSE(s.used);
    }
    EXPECT_GT(static_cast<int32_t>(open("Body")), 0) << "a later open reads the font afresh";
    EXPECT_EQ(live_blocks(), 3);
}

// A file no block could be had for is refused before anything is read.
TEST_F(FontTest, AFileWithoutABlockIsNotRead) {
    HandlerSwap none(1, reinterpret_cast<KernelHandler>(+[](uint32_t, uint32_t) -> uint32_t { return 0; }));
    write_font("Body", font_file(FontSpec{}));
    guest.poke32(0, 0);
    EXPECT_EQ(open("Body"), kFontErrNoFile);
    EXPECT_EQ(guest.peek32(0), 0u) << "nothing read to address 0";
    for (const auto& s : g_font_slots) EXPECT_FALSE(s.used);
}

// The name block and the record come after the file's block: when either
// cannot be had, every block taken so far goes back.
int g_allocs_left = 0;
uint32_t alloc_until_exhausted(uint32_t size, uint32_t flags) {
    return g_allocs_left-- > 0 ? gk_AllocMem(size, flags) : 0;
}

TEST_F(FontTest, ALaterBlockThatCannotBeHadGivesTheEarlierOnesBack) {
    HandlerSwap limited(1, reinterpret_cast<KernelHandler>(&alloc_until_exhausted));
    write_font("Body", font_file(FontSpec{}));
    for (int granted : {1, 2}) {
        SCOPED_TRACE(granted);
        g_allocs_left = granted;
        EXPECT_EQ(open("Body"), kFontErrNoMemory);
        EXPECT_EQ(live_blocks(), 0);
        for (const auto& s : g_font_slots) EXPECT_FALSE(s.used);
    }
    g_allocs_left = 3;
    EXPECT_GT(static_cast<int32_t>(open("Body")), 0) << "three blocks are all an open takes";
}

TEST_F(FontTest, LargestTextureRangeFollowsTheCellSize) {
    struct Case {
        uint32_t row, height, range, gap;
    } cases[] = {{8, 32, 64, 4},   {4, 16, 128, 4},  {600, 20, 0, 4},  {128, 128, 1, 4},
                 {129, 128, 0, 0}, {512, 1, 1, 4},   {513, 1, 0, 4},   {1, 1, 512, 4},
                 {16384, 1, 0, 4}, {1, 16384, 1, 4}};
    int n = 0;
    for (const Case& c : cases) {
        FontSpec s;
        s.row_length = c.row;
        s.cell_height = c.height;
        const std::string name = std::string("R").append(std::to_string(n++));
        write_font(name, font_file(s));
        const uint32_t item = open(name);
        ASSERT_GT(static_cast<int32_t>(item), 0) << name;
        EXPECT_EQ(guest.peek32(font_record_of(item) + 100), c.range) << name;
        EXPECT_EQ(guest.peek32(font_record_of(item) + 104), c.gap) << name;
        m2_font_release_item(item);
    }
}

}  // namespace
