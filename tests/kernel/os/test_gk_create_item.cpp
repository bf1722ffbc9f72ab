// CreateItem and CreateItemVA: reading and gathering tags, the checks and
// result codes of each content type, and that a refused creation leaves no
// record behind.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_patch.h"
#include "kernel/os/gk_tags.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::lines_starting;
using gkmsg::printed;
using gkt::GkStateTest;

constexpr uint32_t kList = 0x10000;   // tag lists
constexpr uint32_t kList2 = 0x11000;  // continuation lists
constexpr uint32_t kNames = 0x12000;  // name strings

uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof(v));
    return v;
}

uint32_t records_in_use() {
    uint32_t n = 0;
    for (const GuestItemRecord& r : g_gk.items) n += r.in_use;
    return n;
}

// The handle the next minted record gets: the lowest free slot, the next
// generation.
Item next_record_item() {
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (!g_gk.items[i].in_use) return ((g_gk.item_generation + 1) << 12) | (i << 4) | GK_KIND_RECORD;
    return 0;
}

class CreateItemTest : public GkStateTest {
protected:
    void poke_list(uint32_t at, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            g_.poke32(at + 8 * static_cast<uint32_t>(i), pairs[i].first);
            g_.poke32(at + 8 * static_cast<uint32_t>(i) + 4, pairs[i].second);
        }
    }
    // CreateItemVA with up to seven register words after the content type.
    uint32_t va(uint32_t ctype, std::vector<uint32_t> regs) {
        regs.resize(7, 0);
        return gk_CreateItemVA(ctype, regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6]);
    }
    Item make_template(uint32_t mixer_spec = 0) {
        const Item t = gk_mint_item("test", GK_CTYPE_TEMPLATE, 0, 0, 0);
        gk_live_item(t)->mixer_spec = mixer_spec;
        return t;
    }
    Item make_instrument(Item tmpl) {
        poke_list(kList, {{16, tmpl}, {0, 0}});
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList);
    }
    Item make_bitmap(uint32_t w, uint32_t h, uint32_t type = 1, uint32_t flags = 1) {
        const Item b = gk_mint_item("test", GK_CTYPE_BITMAP, 0, 0, 0);
        GuestItemRecord* r = gk_live_item(b);
        r->bitmap_width = w;
        r->bitmap_height = h;
        r->bitmap_type = type;
        r->bitmap_flags = flags;
        return b;
    }
};

TEST_F(CreateItemTest, InstrumentChecksAndStoredWords) {
    const Item tmpl = make_template();
    g_.poke_string(kNames, "lead");
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        uint32_t expected;
    };
    const Item not_a_template = make_instrument(tmpl);
    ASSERT_NE(gk_live_item(not_a_template), nullptr);
    const uint32_t before = records_in_use();
    const Case refused[] = {
        {{{16, tmpl}, {72, 4}, {0, 0}}, GK_AUDIO_BAD_VALUE},
        {{{16, tmpl}, {39, 201}, {0, 0}}, GK_AUDIO_BAD_VALUE},
        {{{16, not_a_template}, {0, 0}}, GK_AUDIO_BAD_ITEM},
        {{{72, 2}, {0, 0}}, GK_AUDIO_BAD_ITEM},
        {{{16, tmpl}, {1, 0x0FFFFFFE}, {0, 0}}, 0u},
    };
    for (const Case& c : refused) {
        poke_list(kList, c.list);
        EXPECT_EQ(gk_CreateItem(GK_CTYPE_INSTRUMENT, kList), c.expected) << c.list[0].first << "," << c.list[1].first;
    }
    EXPECT_EQ(va(GK_CTYPE_INSTRUMENT, {16, not_a_template, 0}), 0u) << "CreateItemVA gives 0 for a bad template";
    EXPECT_EQ(records_in_use(), before) << "refused creations leave no record";

    poke_list(kList, {{1, kNames}, {16, tmpl}, {72, 8}, {39, 200}, {0, 0}});
    const Item inst = gk_CreateItem(GK_CTYPE_INSTRUMENT, kList);
    const GuestItemRecord* r = gk_live_item(inst);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->content_type, GK_CTYPE_INSTRUMENT);
    EXPECT_EQ(r->name_word, kNames);
    EXPECT_EQ(r->tag_count, 4u);
    EXPECT_EQ(r->template_item, tmpl);
    EXPECT_EQ(r->rate_divider, 8u);
    EXPECT_EQ(r->priority, 200u);
    EXPECT_EQ(g_last_generic_item, inst);

    const Item by_va = va(GK_CTYPE_INSTRUMENT, {16, tmpl, 0});
    ASSERT_NE(gk_live_item(by_va), nullptr);
    EXPECT_EQ(gk_live_item(by_va)->rate_divider, 1u) << "default divider";
    EXPECT_EQ(gk_live_item(by_va)->priority, 100u) << "default priority";
    for (const uint32_t divider : {1u, 2u, 8u}) {
        const Item d = va(GK_CTYPE_INSTRUMENT, {16, tmpl, 72, divider, 0});
        ASSERT_NE(gk_live_item(d), nullptr) << divider;
        EXPECT_EQ(gk_live_item(d)->rate_divider, divider);
    }
}

TEST_F(CreateItemTest, TagListReadingAndNames) {
    EXPECT_EQ(gk_CreateItem(0, kList), 0u);
    // No list: minted bare, whatever the type.
    const Item bare = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    ASSERT_NE(gk_live_item(bare), nullptr);
    EXPECT_EQ(gk_live_item(bare)->tag_count, 0u);
    EXPECT_EQ(gk_live_item(bare)->name_word, 0u) << "a bare item has no name";
    EXPECT_EQ(g_last_generic_item, bare);
    // A name word of 0 is no name: the bytes at address 0 are not read, so
    // their missing terminator does not refuse the creation.
    std::vector<uint8_t> at_zero(64, 'z');
    g_.poke_bytes(0, at_zero.data(), at_zero.size());
    poke_list(kList, {{1, 0}, {0, 0}});
    const Item unnamed = gk_CreateItem(GK_CTYPE_CLOCK, kList);
    const Item unnamed_va = va(GK_CTYPE_CLOCK, {1, 0, 0});
    at_zero.assign(64, 0);
    g_.poke_bytes(0, at_zero.data(), at_zero.size());
    ASSERT_NE(gk_live_item(unnamed), nullptr);
    ASSERT_NE(gk_live_item(unnamed_va), nullptr);
    EXPECT_EQ(gk_live_item(unnamed)->name_word, 0u);

    // A 0xFFFFFFFF pair ends the read and is not counted; other types are
    // minted with their name and count.
    g_.poke_string(kNames, "clock");
    poke_list(kList, {{1, kNames}, {5, 5}, {0xFFFFFFFF, 0x1234}, {7, 7}, {0, 0}});
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, kList);
    ASSERT_NE(gk_live_item(clock), nullptr);
    EXPECT_EQ(gk_live_item(clock)->tag_count, 2u);
    EXPECT_EQ(gk_live_item(clock)->name_word, kNames);

    const uint32_t before = records_in_use();
    // A list that runs off the end of guest memory, and list addresses at the end.
    g_.poke32(0x0FFFFFF0, 5);
    g_.poke32(0x0FFFFFF8, 6);
    EXPECT_EQ(gk_CreateItem(GK_CTYPE_CLOCK, 0x0FFFFFF0), 0u);
    EXPECT_EQ(gk_CreateItem(GK_CTYPE_CLOCK, 0x0FFFFFFC), 0u);
    EXPECT_EQ(gk_CreateItem(GK_CTYPE_CLOCK, 0xFFFFFFF8), 0u);
    // Names outside guest memory or without a NUL within 64 bytes.
    std::vector<uint8_t> no_nul(64, 'a');
    g_.poke_bytes(kNames + 0x100, no_nul.data(), no_nul.size());
    for (const uint32_t bad : {0x0FFFFFFDu, 0xFFFFFFFFu, kNames + 0x100}) {
        poke_list(kList, {{1, bad}, {0, 0}});
        EXPECT_EQ(gk_CreateItem(GK_CTYPE_CLOCK, kList), 0u) << std::hex << bad;
        EXPECT_EQ(va(GK_CTYPE_CLOCK, {1, bad, 0}), 0u) << std::hex << bad;
    }
    EXPECT_EQ(records_in_use(), before);
}

TEST_F(CreateItemTest, VaGathersRegistersThenStack) {
    // Pairs 1..3 in r4..r9, the fourth tag in r10 with its value at sp + 8,
    // then stack pairs from sp + 12 up to a tag 0.
    const uint32_t sp = g_.ctx()->r[1];
    g_.poke32(sp + 8, 44);
    poke_list(sp + 12, {{5, 55}, {6, 66}, {0, 0}});
    const uint32_t regs[7] = {1, 11, 2, 22, 3, 33, 4};
    tessel::gk::TagPairs p;
    tessel::gk::gather_va_pairs(g_.ctx(), regs, sp, p);
    ASSERT_EQ(p.count, 6u);
    EXPECT_EQ(p.pairs[3].value, 44u);
    EXPECT_EQ(p.pairs[5].tag, 6u);
    EXPECT_FALSE(p.has_continuation);

    // A continuation tag among the register pairs ends the gathering and stays.
    const uint32_t regs2[7] = {1, 11, 0xFFFFFFFE, kList2, 3, 33, 0};
    tessel::gk::gather_va_pairs(g_.ctx(), regs2, sp, p);
    EXPECT_EQ(p.count, 2u);
    EXPECT_TRUE(p.has_continuation);
    EXPECT_EQ(p.continuation, kList2);

    // On the stack only 0xFFFFFFFF ends it.
    poke_list(sp + 12, {{0xFFFFFFFE, 1}, {0xFFFFFFFF, kList2}, {9, 9}, {0, 0}});
    tessel::gk::gather_va_pairs(g_.ctx(), regs, sp, p);
    EXPECT_EQ(p.count, 6u);
    EXPECT_EQ(p.continuation, kList2);

    // At most eight stack pairs: a ninth is not read even without an end.
    std::vector<std::pair<uint32_t, uint32_t>> long_list;
    for (uint32_t i = 0; i < 10; ++i) long_list.push_back({100 + i, 200 + i});
    poke_list(sp + 12, long_list);
    tessel::gk::gather_va_pairs(g_.ctx(), regs, sp, p);
    ASSERT_EQ(p.count, 12u);
    EXPECT_EQ(p.pairs[11].tag, 107u);
    EXPECT_EQ(p.pairs[11].value, 207u);
    EXPECT_FALSE(p.has_continuation);

    const uint32_t none[7] = {0, 5, 6, 7, 8, 9, 10};
    tessel::gk::gather_va_pairs(g_.ctx(), none, sp, p);
    EXPECT_EQ(p.count, 0u);

    // The fourth value may be guest memory's last word; one word further
    // on, the fourth pair is left out.
    g_.poke32(0x0FFFFFFCu, 44);
    tessel::gk::gather_va_pairs(g_.ctx(), regs, 0x0FFFFFF4u, p);
    ASSERT_EQ(p.count, 4u);
    EXPECT_EQ(p.pairs[3].value, 44u);
    tessel::gk::gather_va_pairs(g_.ctx(), regs, 0x0FFFFFF8u, p);
    EXPECT_EQ(p.count, 3u);
}

TEST_F(CreateItemTest, SampleRateBounds) {
    struct Case {
        float rate;
        bool accepted;
    };
    const Case cases[] = {{5.0f, false},       {9.99f, false},         {10.0f, true},
                          {44100.0f, true},    {1000000.0f, true},     {1000001.0f, false},
                          {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Case& c : cases) {
        const uint32_t before = records_in_use();
        poke_list(kList, {{79, float_bits(c.rate)}, {0, 0}});
        const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
        EXPECT_EQ(s != 0, c.accepted) << c.rate;
        EXPECT_EQ(records_in_use(), before + (c.accepted ? 1 : 0)) << c.rate;
    }
    // CreateItemVA with no pairs still configures a sample, with the defaults.
    EXPECT_NE(gk_live_item(va(GK_CTYPE_SAMPLE, {})), nullptr);
    // CreateItemVA follows the continuation list for the sample tags.
    poke_list(kList2, {{23, 2}, {79, float_bits(5.0f)}, {0, 0}});
    EXPECT_EQ(va(GK_CTYPE_SAMPLE, {0xFFFFFFFF, kList2}), 0u);
    poke_list(kList2, {{79, float_bits(22050.0f)}, {0, 0}});
    EXPECT_NE(va(GK_CTYPE_SAMPLE, {0xFFFFFFFF, kList2}), 0u);
    // A continuation list at address 1 is read too.
    poke_list(1, {{79, float_bits(5.0f)}, {0, 0}});
    EXPECT_EQ(va(GK_CTYPE_SAMPLE, {0xFFFFFFFF, 1}), 0u);
    // The continuation's first 64 pairs are applied, a 65th is not: a bad
    // rate as pair 64 refuses the sample, as pair 65 it goes unread.
    for (const uint32_t at : {63u, 64u}) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs(at, {79, float_bits(22050.0f)});
        pairs.push_back({79, float_bits(5.0f)});
        pairs.push_back({0, 0});
        poke_list(kList2, pairs);
        const uint32_t before = records_in_use();
        const Item s = va(GK_CTYPE_SAMPLE, {0xFFFFFFFF, kList2});
        EXPECT_EQ(gk_live_item(s) != nullptr, at == 64u) << at;
        EXPECT_EQ(records_in_use(), before + (at == 64u ? 1 : 0)) << at;
    }
}

// Tag 40 sets sample flags and tag 41 clears them; an ordinary sample is
// refused while any flag is left set.
TEST_F(CreateItemTest, SampleFlagsSetByOneTagAreClearedByTheOther) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        bool accepted;
    };
    const Case cases[] = {{{{40, 1}, {0, 0}}, false},
                          {{{40, 1}, {41, 1}, {0, 0}}, true},
                          {{{40, 3}, {41, 1}, {0, 0}}, false},
                          {{{40, 6}, {41, 0xFF}, {0, 0}}, true}};
    for (const Case& c : cases) {
        poke_list(kList, c.pairs);
        const uint32_t before = records_in_use();
        const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
        EXPECT_EQ(gk_live_item(s) != nullptr, c.accepted) << c.pairs[0].second;
        EXPECT_EQ(records_in_use(), before + (c.accepted ? 1 : 0)) << c.pairs[0].second;
    }
}

TEST_F(CreateItemTest, IoRequestTagRewriting) {
    struct Case {
        std::vector<M2kTag> in;
        std::vector<M2kTag> out;
    };
    const Case cases[] = {
        {{}, {{12, 8}, {0, 0}}},
        {{{12, 0}}, {{12, 8}, {0, 0}}},
        {{{12, 4}}, {{12, 4}, {0, 0}}},
        {{{10, 0x1231}}, {{10, 0x1231}, {0, 0}}},
        {{{10, 0}, {3, 3}}, {{10, 0}, {3, 3}, {12, 8}, {0, 0}}},
    };
    for (const Case& c : cases) {
        tessel::gk::TagPairs p;
        for (const M2kTag& t : c.in) p.pairs[p.count++] = t;
        M2kTag out[tessel::gk::kMaxListPairs + 2];
        const uint32_t n = tessel::gk::build_ioreq_tags(p, out);
        ASSERT_EQ(n, c.out.size());
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].tag, c.out[i].tag) << i;
            EXPECT_EQ(out[i].value, c.out[i].value) << i;
        }
    }
    // End to end: the kernel's request signals with bit 8 or replies to the port.
    const Item plain = va(0x10E, {});
    ASSERT_EQ(plain & 0xF, M2K_KIND_IOREQ);
    EXPECT_EQ(k_->ioreqs[(plain >> 4) & 0x7F].completion_signal, M2K_SIGNAL_IO_DEFAULT);
    const Item port = m2k_create_msgport(k_);
    const Item replying = va(0x10E, {10, port, 0});
    ASSERT_NE(replying, 0u);
    EXPECT_EQ(k_->ioreqs[(replying >> 4) & 0x7F].reply_port, port);
    EXPECT_NE(k_->ioreqs[(replying >> 4) & 0x7F].reply_message, 0u);
}

TEST_F(CreateItemTest, MessageMirrorCarriesTheBufferWord) {
    const Item port = m2k_create_msgport(k_);
    const Item msg = va(0x109, {10, port, 13, 2048, 0});
    ASSERT_TRUE(m2k_item_is_message_kind(msg));
    const uint32_t mirror = gk_LookupItem(msg);
    ASSERT_NE(mirror, msg);
    EXPECT_EQ(g_.peek32(mirror + 60), 2048u);
    EXPECT_EQ(g_.peek32(mirror + 36), port);
    EXPECT_EQ(gk_LookupItem(msg), mirror);
    EXPECT_EQ(g_.peek32(mirror + 60), 2048u) << "kept across lookups of the same message";
}

TEST_F(CreateItemTest, ViewConfiguration) {
    const Item bm = make_bitmap(640, 480);
    const Item bad_bitmap = make_bitmap(640, 480, 2);
    const Item wide = make_bitmap(1024, 480);
    const Item tall = make_bitmap(640, 600);
    const Item hidden = make_bitmap(640, 480, 1, 0);
    const Item not_bitmap = make_bitmap(640, 480);
    gk_live_item(not_bitmap)->content_type = GK_CTYPE_VIEW;
    const uint32_t before = records_in_use();
    const std::vector<uint32_t> refused[] = {
        {10, 7, 17, bm, 0},                 // view type out of range
        {10, 5, 17, bm, 19, 250, 0},        // 250 lines over the type-5 limit of 240
        {10, 6, 17, bm, 19, 481, 0},        // over 480
        {10, 6, 17, tall, 12, 481, 0},      // 481 rows over 480, though the bitmap has them
        {10, 6, 17, bm, 12, 0, 0},          // no rows
        {10, 6, 17, bad_bitmap, 0},         // bitmap type not 1
        {10, 6, 17, hidden, 0},             // bitmap not marked displayable
        {10, 6, 17, 0, 0},                  // no bitmap
        {10, 6, 17, not_bitmap, 0},         // not a bitmap, though its words read as one
        {10, 6, 17, bm, 11, 641, 0},        // width above 640
        {10, 6, 17, wide, 11, 641, 0},      // ... even on a wider bitmap
        {10, 6, 17, bm, 11, 0, 0},          // no width
        {10, 6, 17, bm, 99, 1, 0},          // unknown tag
        {17, bm, 0},                        // no view type
        {},                                 // no pairs at all
    };
    for (const auto& regs : refused) EXPECT_EQ(va(GK_CTYPE_VIEW, regs), 0u) << (regs.empty() ? 0 : regs[1]);
    EXPECT_EQ(records_in_use(), before) << "a refused view leaves no record";
    // Tags 24 and 25 are taken and ignored; 26 is not a view tag.
    for (const uint32_t tag : {24u, 25u, 26u}) {
        const Item v = va(GK_CTYPE_VIEW, {10, 6, 17, bm, tag, 0, 0});
        EXPECT_EQ(gk_live_item(v) != nullptr, tag != 26u) << tag;
        if (v) gk_DeleteItem(v);
    }
    const Item widest = va(GK_CTYPE_VIEW, {10, 6, 17, wide, 11, 640, 0});
    ASSERT_NE(gk_live_item(widest), nullptr) << "640 columns of a wider bitmap";
    EXPECT_EQ(gk_live_item(widest)->view_words[2], 640u);
    const Item narrowest = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 11, 1, 0});
    ASSERT_NE(gk_live_item(narrowest), nullptr) << "one column";
    EXPECT_EQ(gk_live_item(narrowest)->view_words[2], 1u);

    // A 480-line type-6 view over a 480-row bitmap; the fourth pair's value
    // comes from the stack, then the stack pairs.
    const uint32_t sp = g_.ctx()->r[1];
    g_.poke32(sp + 8, 320);                                   // tag 11: width 320
    poke_list(sp + 12, {{16, 320}, {13, 0xAA}, {14, 0xBB}, {0, 0}});
    const Item view = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 19, 480, 11});
    const GuestItemRecord* r = gk_live_item(view);
    ASSERT_NE(r, nullptr);
    const uint32_t expected[13] = {0xBB, 0xAA, 320, 480, 320, 480, 320, 0, 6 | 0x10000000u, 0, bm, 0, 0};
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(r->view_words[i], expected[i]) << i;
    const uint32_t mirror = gk_LookupItem(view);
    EXPECT_EQ(g_.peek32(mirror + 36 + 4 * 3), 480u);
    EXPECT_EQ(g_.peek32(mirror + 80), bm);

    // Type 5: rows from tag 12 give lines rounded up; the bitmap's width by default.
    const Item v5 = va(GK_CTYPE_VIEW, {10, 5, 17, bm, 12, 479, 0});
    ASSERT_NE(gk_live_item(v5), nullptr);
    EXPECT_EQ(gk_live_item(v5)->view_words[3], 479u);
    EXPECT_EQ(gk_live_item(v5)->view_words[5], 240u);
    EXPECT_EQ(gk_live_item(v5)->view_words[2], 640u);
    EXPECT_EQ(gk_live_item(v5)->view_owner, 0u) << "made by a host thread";
    // Tag 23 names the owner; tag 20 sets the second flag pair with bit 16,
    // the first without it.
    g_.poke32(sp + 8, 0x10006);
    poke_list(sp + 12, {{20, 0x7}, {0, 0}});
    const Item owned = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 23, 0x4564, 20});
    ASSERT_NE(gk_live_item(owned), nullptr);
    EXPECT_EQ(gk_live_item(owned)->view_owner, 0x4564u);
    // Any owner named is kept, the smallest too.
    const Item owned_by_1 = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 23, 1, 0});
    ASSERT_NE(gk_live_item(owned_by_1), nullptr);
    EXPECT_EQ(gk_live_item(owned_by_1)->view_owner, 1u);
    EXPECT_EQ(gk_live_item(owned)->view_flags[0], 3u);
    EXPECT_EQ(gk_live_item(owned)->view_flags[1], 2u);
    // First column + width past the bitmap's width.
    g_.poke32(sp + 8, 1);
    poke_list(sp + 12, {{0, 0}});
    EXPECT_EQ(va(GK_CTYPE_VIEW, {10, 6, 17, bm, 11, 640, 16}), 0u);
    // The first row (tag 15): the view's lines must end within the bitmap's
    // rows; a negative first row or column is refused.
    struct RowCase {
        int32_t first_row;
        uint32_t lines;
        bool made;
    };
    for (const RowCase& rc : {RowCase{1, 479, true}, RowCase{1, 480, false}, RowCase{479, 1, true},
                              RowCase{-1, 10, false}}) {
        SCOPED_TRACE(rc.first_row);
        g_.poke32(sp + 8, static_cast<uint32_t>(rc.first_row));
        poke_list(sp + 12, {{0, 0}});
        const Item v = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 19, rc.lines, 15});
        EXPECT_EQ(v != 0, rc.made);
        if (v && rc.made) {
            EXPECT_EQ(gk_live_item(v)->view_words[7], static_cast<uint32_t>(rc.first_row));
        }
    }
    g_.poke32(sp + 8, 0xFFFFFFFFu);
    poke_list(sp + 12, {{0, 0}});
    EXPECT_EQ(va(GK_CTYPE_VIEW, {10, 6, 17, bm, 11, 10, 16}), 0u) << "first column -1";
}

TEST_F(CreateItemTest, AttachmentChecks) {
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    const Item delay = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    GuestItemRecord* d = gk_live_item(delay);
    d->delay_line = 1;
    d->channels = 2;
    d->sample_size = 4000;  // 1000 frames
    const uint32_t before = records_in_use();
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> cont;
        Item target;
        uint32_t expected;
    };
    std::vector<std::pair<uint32_t, uint32_t>> long_list(64, {64, 0});
    long_list.push_back({0, 0});
    const Case cases[] = {
        {{{40, 4}, {0, 0}}, sample, GK_AUDIO_BAD_VALUE},
        {{{99, 1}, {0, 0}}, sample, GK_AUDIO_BAD_TAG},
        {{{45, 0x80000000u}, {0, 0}}, sample, GK_AUDIO_BAD_VALUE},
        {long_list, sample, GK_AUDIO_BAD_TAG},
        {{{45, 1000}, {0, 0}}, delay, GK_AUDIO_OUT_OF_RANGE},
        {{{0, 0}}, inst, GK_AUDIO_BAD_ITEM},
    };
    for (const Case& c : cases) {
        poke_list(kList2, c.cont);
        EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 18, c.target, 0xFFFFFFFE, kList2}), c.expected)
            << c.cont[0].first;
    }
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 0}), GK_AUDIO_BAD_ITEM) << "no target";
    // A missing instrument or target is refused before the continuation is read.
    poke_list(kList2, {{99, 1}, {0, 0}});
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 0xFFFFFFFE, kList2}), GK_AUDIO_BAD_ITEM) << "no target";
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {18, sample, 0xFFFFFFFE, kList2}), GK_AUDIO_BAD_ITEM) << "no instrument";
    // A continuation of 0 is no list: the words at address 0 are not read.
    g_.poke32(0, 99);
    const Item plain = va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0xFFFFFFFE, 0});
    g_.poke32(0, 0);
    EXPECT_NE(gk_live_item(plain), nullptr) << std::hex << plain;
    EXPECT_EQ(gk_DeleteItem(plain), 0u);
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0xFFFFFFFE, 0x10000000}), GK_AUDIO_BAD_ADDRESS);
    // The continuation may end on the last whole pair of memory, not past it.
    poke_list(0x0FFFFFF8, {{0, 0}});
    const Item at_end = va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0xFFFFFFFE, 0x0FFFFFF8});
    EXPECT_NE(gk_live_item(at_end), nullptr) << std::hex << at_end;
    EXPECT_EQ(gk_DeleteItem(at_end), 0u);
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0xFFFFFFFE, 0x0FFFFFF9}), GK_AUDIO_BAD_ADDRESS);
    EXPECT_EQ(records_in_use(), before);

    // 63 pairs and the end are fine; flags OR together; the hook name is copied.
    std::vector<std::pair<uint32_t, uint32_t>> ok(61, {64, 0});
    g_.poke_string(kNames, "hook");
    ok.push_back({40, 1});
    ok.push_back({40, 2});
    ok.push_back({0, 0});
    poke_list(kList2, ok);
    poke_list(kList2 + 8 * 59, {{12, kNames}, {45, 999}});
    const Item a = va(GK_CTYPE_ATTACHMENT, {13, inst, 18, delay, 0xFFFFFFFE, kList2});
    const GuestItemRecord* r = gk_live_item(a);
    ASSERT_NE(r, nullptr) << std::hex << a;
    EXPECT_EQ(r->attach_instrument, inst);
    EXPECT_EQ(r->attach_target, delay);
    EXPECT_EQ(r->attach_target_kind, 1);
    EXPECT_EQ(r->attach_flags, 3u);
    EXPECT_EQ(r->attach_start_frame, 999u);
    EXPECT_STREQ(r->hook_name, "hook");
    EXPECT_EQ(r->hook_present, 1);
    EXPECT_EQ(r->attach_audio_word, 0xFFFFFFFFu);
    EXPECT_EQ(r->name_word, 0u);
}

TEST_F(CreateItemTest, ProbesAndKnobsOnAMixerInstrument) {
    // Mixer: 2 inputs, 1 output, flags bit 0 (an Amplitude knob).
    const Item mixer = make_template(0x02010001u);
    const Item inst = make_instrument(mixer);
    g_.poke_string(kNames, "Output");
    g_.poke_string(kNames + 0x40, "gain");
    g_.poke_string(kNames + 0x80, "Amplitude");
    g_.poke_string(kNames + 0xC0, "Nothing");

    EXPECT_EQ(va(GK_CTYPE_PROBE, {17, inst, 0}), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {}), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames + 0x40, 17, inst, 0}), GK_AUDIO_BAD_PORT) << "a knob port";
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, mixer, 0}), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, inst + 0x1000, 0}), GK_AUDIO_BAD_ITEM) << "no live item";
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, 0x10000000, 17, inst, 0}), GK_AUDIO_BAD_ADDRESS);
    g_.poke_string(0, "Output");  // a name at address 0 is still no name
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, 0, 17, inst, 0}), GK_AUDIO_BAD_ADDRESS);
    g_.poke32(0, 0);
    g_.poke32(4, 0);
    // The last byte of guest memory is still readable: an empty name there
    // is read, and names no port.
    g_.poke8(0x0FFFFFFF, 0);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, 0x0FFFFFFF, 17, inst, 0}), GK_AUDIO_BAD_PORT);
    poke_list(kList2, {{75, 1}, {99, 0}, {0, 0}});
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, kList2}), GK_AUDIO_BAD_PROBE_TAG);

    // The continuation's first 16 pairs are checked, later ones are not.
    std::vector<std::pair<uint32_t, uint32_t>> sixteen(15, {75, 1});
    sixteen.push_back({99, 0});
    sixteen.push_back({0, 0});
    poke_list(kList2, sixteen);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, kList2}), GK_AUDIO_BAD_PROBE_TAG);
    sixteen.insert(sixteen.begin(), {75, 1});
    poke_list(kList2, sixteen);
    EXPECT_NE(gk_live_item(va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, kList2})), nullptr);

    poke_list(kList2, {{75, 1}, {0xFFFFFFFF, 0}, {0, 0}});
    const Item probe = va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, kList2});
    const GuestItemRecord* p = gk_live_item(probe);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->probe_instrument, inst);
    EXPECT_EQ(p->probe_parts, 1u);
    EXPECT_STREQ(p->name, "Output");
    EXPECT_EQ(p->name_word, kNames);
    EXPECT_EQ(p->tag_count, 2u);

    const Item gain = va(GK_CTYPE_KNOB, {12, kNames + 0x40, 17, inst, 0});
    const GuestItemRecord* g = gk_live_item(gain);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->knob_parts, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g->knob_values[i], 0.0f);
        EXPECT_EQ(g->knob_set[i], 1) << "Gain parts start set to 0.0";
    }
    EXPECT_EQ(g->knob_set[2], 0);
    const GuestItemRecord* amp = gk_live_item(va(GK_CTYPE_KNOB, {12, kNames + 0x80, 17, inst, 0}));
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(amp->knob_values[0], 1.0f);
    EXPECT_EQ(amp->knob_set[0], 1);
    std::string amp_name = g_.peek_string(kNames + 0x80);  // the lowest address a name may have
    g_.poke_string(1, amp_name);
    const GuestItemRecord* low = gk_live_item(va(GK_CTYPE_KNOB, {12, 1, 17, inst, 0}));
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->knob_parts, 1u);
    EXPECT_STREQ(low->name, amp_name.c_str());
    g_.poke_string(1, std::string(amp_name.size(), '\0'));

    EXPECT_EQ(va(GK_CTYPE_KNOB, {12, kNames + 0xC0, 17, inst, 0}), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0}), GK_AUDIO_BAD_PORT) << "an output port";
    EXPECT_EQ(va(GK_CTYPE_KNOB, {17, inst, 0}), GK_AUDIO_BAD_PORT);
    // Without tags 12 and 17 a knob is minted like a type without rules.
    const Item plain = va(GK_CTYPE_KNOB, {5, 5, 0});
    ASSERT_NE(gk_live_item(plain), nullptr);
    EXPECT_EQ(gk_live_item(plain)->knob_parts, 0u);
}

// A knob's port name (tag 12) and instrument (tag 17) count only among the
// first four pairs; the fourth pair's value is the first stack word.
TEST_F(CreateItemTest, KnobPortTagsCountAmongTheFirstFourPairsOnly) {
    const Item inst = make_instrument(make_template(0x02010001u));
    g_.poke_string(kNames, "Amplitude");
    const uint32_t sp = g_.ctx()->r[1];
    struct Case {
        const char* what;
        std::vector<uint32_t> regs;               // pairs 1..3 and the fourth tag
        uint32_t fourth_value;                    // at sp + 8
        std::vector<std::pair<uint32_t, uint32_t>> stack;  // pairs 5.. from sp + 12
        uint32_t result;                          // 0: a knob of one part
    };
    const Case cases[] = {
        {"both in the first four", {5, 5, 5, 5, 12, kNames, 17}, inst, {{0, 0}}, 0},
        {"instrument fifth", {5, 5, 5, 5, 5, 5, 12}, kNames, {{17, inst}, {0, 0}}, GK_AUDIO_BAD_ITEM},
        {"name fifth", {5, 5, 5, 5, 5, 5, 17}, inst, {{12, kNames}, {0, 0}}, GK_AUDIO_BAD_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_.poke32(sp + 8, c.fourth_value);
        poke_list(sp + 12, c.stack);
        const Item knob = va(GK_CTYPE_KNOB, c.regs);
        if (c.result != 0) {
            EXPECT_EQ(knob, c.result);
            continue;
        }
        const GuestItemRecord* r = gk_live_item(knob);
        ASSERT_NE(r, nullptr) << knob;
        EXPECT_EQ(r->knob_instrument, inst);
        EXPECT_EQ(r->knob_parts, 1u);
    }
    // With neither among the first four it is a knob without a port.
    g_.poke32(sp + 8, 5);
    poke_list(sp + 12, {{12, kNames}, {17, inst}, {0, 0}});
    const GuestItemRecord* plain = gk_live_item(va(GK_CTYPE_KNOB, {5, 5, 5, 5, 5, 5, 5}));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->knob_parts, 0u);
}

// A knob may have up to 256 parts: a mixer's Gain port has one part per
// input and output pair, so 32 x 8 makes a whole knob and 17 x 16 is refused.
TEST_F(CreateItemTest, AKnobHasAtMost256Parts) {
    g_.poke_string(kNames, "Gain");
    struct Case {
        uint32_t mixer_spec;
        uint32_t parts;  // 0: refused as out of range
    };
    for (const Case c : {Case{0x20080000u, 256}, Case{0x01010000u, 1}, Case{0x11100000u, 0}}) {
        SCOPED_TRACE(c.mixer_spec);
        const Item inst = make_instrument(make_template(c.mixer_spec));
        ASSERT_NE(gk_live_item(inst), nullptr);
        const uint32_t before = records_in_use();
        const Item knob = va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0});
        if (c.parts == 0) {
            EXPECT_EQ(knob, GK_AUDIO_OUT_OF_RANGE);
            EXPECT_EQ(records_in_use(), before);
            continue;
        }
        const GuestItemRecord* k = gk_live_item(knob);
        ASSERT_NE(k, nullptr) << knob;
        EXPECT_EQ(k->knob_parts, c.parts);
        EXPECT_EQ(k->knob_set[c.parts - 1], 1);
        EXPECT_EQ(k->knob_values[c.parts - 1], 0.0f);
    }
}

// The mixer's rebuild walks the live records under the audio-graph lock
// from its own thread while guest tasks create items: every instrument and
// knob it meets there is whole (never minted with its fields still unset).
TEST_F(CreateItemTest, TheMixerSeesCreatedAudioItemsWhole) {
    // Mixer: 2 inputs, 1 output, flags bit 0 (an Amplitude knob).
    const Item mixer = make_template(0x02010001u);
    g_.poke_string(kNames, "Amplitude");
    std::atomic<bool> creating{true};
    std::atomic<uint32_t> seen{0}, torn{0};
    std::thread rebuild([&] {
        while (creating.load()) {
            m2_audio_graph_lock();
            for (const GuestItemRecord& r : g_gk.items) {
                if (!r.in_use) continue;
                if (r.content_type == GK_CTYPE_INSTRUMENT) {
                    seen.fetch_add(1);
                    if (r.template_item != mixer || r.rate_divider != 1 || r.priority != 100) torn.fetch_add(1);
                } else if (r.content_type == GK_CTYPE_KNOB) {
                    seen.fetch_add(1);
                    if (r.knob_parts != 1 || r.knob_values[0] != 1.0f || r.knob_set[0] != 1) torn.fetch_add(1);
                }
            }
            m2_audio_graph_unlock();
            std::this_thread::yield();
        }
    });
    for (uint32_t i = 0; i < 300; ++i) {
        const Item inst = make_instrument(mixer);
        ASSERT_NE(gk_live_item(inst), nullptr);
        ASSERT_NE(gk_live_item(va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0})), nullptr);
        gk_DeleteItem(inst);  // its knob goes with it
    }
    creating = false;
    rebuild.join();
    EXPECT_EQ(torn.load(), 0u) << "of " << seen.load() << " records met";
    EXPECT_EQ(records_in_use(), 1u) << "only the template is left";
}

TEST_F(CreateItemTest, ContinuationSelfLoopStopsAtTheStepLimit) {
    // A list whose continuation points at itself.
    poke_list(kList2, {{0xFFFFFFFE, kList2}});
    tessel::gk::TagWalker walk(g_.ctx(), kList2, true, true);
    uint32_t tag = 0, value = 0;
    EXPECT_EQ(walk.next(&tag, &value), tessel::gk::WalkStep::StepLimit);
    EXPECT_EQ(walk.steps(), tessel::gk::kTagWalkStepLimit);
    EXPECT_EQ(tessel::gk::kTagWalkStepLimit, 4096u);

    // Two lists continuing into each other, between real pairs.
    poke_list(kList2, {{75, 1}, {0xFFFFFFFE, kList2 + 0x100}});
    poke_list(kList2 + 0x100, {{0xFFFFFFFF, 0}, {0xFFFFFFFE, kList2 + 8}});
    tessel::gk::TagWalker walk2(g_.ctx(), kList2, true, true);
    ASSERT_EQ(walk2.next(&tag, &value), tessel::gk::WalkStep::Pair);
    EXPECT_EQ(tag, 75u);
    EXPECT_EQ(walk2.next(&tag, &value), tessel::gk::WalkStep::StepLimit);

    // A probe whose continuation loops still comes back.
    const Item inst = make_instrument(make_template(0x01010000u));
    g_.poke_string(kNames, "Output");
    const Item probe = va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, kList2 + 0x100});
    EXPECT_NE(gk_live_item(probe), nullptr);

    tessel::gk::TagWalker out_of_memory(g_.ctx(), 0x0FFFFFFC, true, true);
    EXPECT_EQ(out_of_memory.next(&tag, &value), tessel::gk::WalkStep::Fault);
}

// A guest name is copied up to its NUL, one ending on the last bytes of
// guest memory included; one that runs into the end of guest memory first
// is no name.
TEST_F(CreateItemTest, GuestNamesEndBeforeTheEndOfGuestMemory) {
    char name[GK_NAME_MAX];
    g_.poke_string(0x0FFFFFFC, "abc");
    EXPECT_TRUE(tessel::gk::copy_guest_name(g_.ctx(), 0x0FFFFFFC, name));
    EXPECT_STREQ(name, "abc");
    for (uint32_t at = 0x0FFFFFFC; at < 0x10000000; ++at) g_.poke8(at, 'x');
    EXPECT_FALSE(tessel::gk::copy_guest_name(g_.ctx(), 0x0FFFFFFC, name));
    EXPECT_STREQ(name, "");
    std::strcpy(name, "old");
    EXPECT_FALSE(tessel::gk::copy_guest_name(g_.ctx(), 0, name));
    EXPECT_STREQ(name, "") << "no name leaves the buffer empty";
}

// A tag list may sit at any address from 1 up to the last whole pair below
// 0x10000000; only 0 and the addresses past that are out of reach.
TEST_F(CreateItemTest, TagListsAreReadFromAddressOneToTheLastWholePair) {
    using tessel::gk::TagWalker;
    using tessel::gk::WalkStep;
    const Item inst = make_instrument(make_template(0x01010000u));
    g_.poke_string(kNames, "Output");
    struct Case {
        uint32_t at;
        bool readable;
    } cases[] = {{0, false}, {1, true}, {0x0FFFFFF0, true}, {0x0FFFFFF8, true}, {0x0FFFFFF9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.at));
        uint32_t tag = 0, value = 0;
        if (c.readable) {
            // A probe tag, then the end when a whole pair follows; past the
            // last whole pair the walk runs out of reach.
            const bool ends = c.at + 16 <= 0x10000000u;
            poke_list(c.at, {{75, 1}});
            if (ends) poke_list(c.at + 8, {{0, 0}});
            TagWalker walk(g_.ctx(), c.at, true, true);
            ASSERT_EQ(walk.next(&tag, &value), WalkStep::Pair);
            EXPECT_EQ(tag, 75u);
            EXPECT_EQ(value, 1u);
            EXPECT_EQ(walk.next(&tag, &value), ends ? WalkStep::End : WalkStep::Fault);
            const uint32_t probe = va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, c.at});
            if (ends)
                EXPECT_NE(gk_live_item(probe), nullptr);
            else
                EXPECT_EQ(probe, GK_AUDIO_BAD_ADDRESS);
            // The pair's own outcome: any other tag is refused.
            poke_list(c.at, {{99, 0}});
            EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, c.at}), GK_AUDIO_BAD_PROBE_TAG);
        } else {
            TagWalker walk(g_.ctx(), c.at, true, true);
            EXPECT_EQ(walk.next(&tag, &value), WalkStep::Fault);
            EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, inst, 0xFFFFFFFE, c.at}), GK_AUDIO_BAD_ADDRESS);
        }
    }
}

// A list read whole for an item call may end on the last pair of guest
// memory; one still going there is out of reach.
TEST_F(CreateItemTest, ListReadWholeEndsOnTheLastPairOfGuestMemory) {
    tessel::gk::TagPairs p;
    poke_list(0x0FFFFFF0, {{75, 1}, {0, 0}});
    ASSERT_TRUE(tessel::gk::read_tag_list(g_.ctx(), 0x0FFFFFF0, p));
    ASSERT_EQ(p.count, 1u);
    EXPECT_EQ(p.pairs[0].tag, 75u);
    EXPECT_EQ(p.pairs[0].value, 1u);
    EXPECT_TRUE(tessel::gk::read_tag_list(g_.ctx(), 0x0FFFFFF8, p));
    EXPECT_EQ(p.count, 0u);
    poke_list(0x0FFFFFF8, {{75, 1}});
    EXPECT_FALSE(tessel::gk::read_tag_list(g_.ctx(), 0x0FFFFFF8, p));
}

// Tags 27 to 36 are the sample's own (27 its low note); the continuation
// pair that ends CreateItemVA's words is followed, not a stray tag, so the
// sample goes on to its upload. Tags 26 and 37, just outside, are stray: the
// sample keeps its bytes but is not uploaded. (The outcome line needs the
// sample switch, read once per process: a process of its own.)
TEST_F(CreateItemTest, NoteTagsAndTheContinuationPairAreNoStrayTags) {
    setenv("M2_AUDIO_SAMPLE_DIAG", "1", 1);
    RUN_ISOLATED([this](boot_test::Checks& c) {
        poke_list(kList, {{36, 0x20000}, {35, 4}, {27, 60}, {23, 2}, {0, 0}});
        poke_list(kList2, {{28, 70}, {0, 0}});
        testing::internal::CaptureStderr();
        const Item plain = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
        const Item by_va = va(GK_CTYPE_SAMPLE, {36, 0x20000, 35, 4, 0xFFFFFFFE, kList2});
        const Item by_va_end = va(GK_CTYPE_SAMPLE, {36, 0x20000, 35, 4, 0xFFFFFFFF, kList2});
        const std::string err = testing::internal::GetCapturedStderr();
        const GuestItemRecord* r = gk_live_item(plain);
        CHECK_THAT(c, r != nullptr && r->note_velocity[0] == 60u && r->channels == 2u);
        for (const Item item : {by_va, by_va_end}) {
            const GuestItemRecord* v = gk_live_item(item);
            CHECK_THAT(c, v != nullptr && v->note_velocity[1] == 70u);
        }
        CHECK_THAT(c, lines_starting(err, "[audio-sample]").size() == 3u);
        CHECK_THAT(c, err.find("unknown-tag") == std::string::npos);

        for (const uint32_t stray : {24u, 26u, 37u, 81u}) {
            poke_list(kList, {{36, 0x20000}, {35, 4}, {stray, 1}, {0, 0}});
            testing::internal::CaptureStderr();
            const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
            const std::string line = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, gk_live_item(s) != nullptr && gk_live_item(s)->sample_size == 4u);
            CHECK_THAT(c, line.find("outcome=unknown-tag") != std::string::npos);
        }
        // Each tag the sample takes, with a value that leaves it plain, is no
        // stray tag; the two delay-line tags make a delay line of it.
        g_.poke_string(kNames, "smp");
        const std::pair<uint32_t, uint32_t> taken[] = {{1, kNames}, {22, 2}, {23, 1}, {40, 0},
                                                       {41, 0},     {47, 1}, {48, 0}, {49, 16},
                                                       {79, float_bits(44100.0f)}, {80, 5}};
        for (const auto& [tag, value] : taken) {
            poke_list(kList, {{36, 0x20000}, {35, 4}, {tag, value}, {0, 0}});
            testing::internal::CaptureStderr();
            const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
            const std::string line = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, gk_live_item(s) != nullptr && lines_starting(line, "[audio-sample]").size() == 1u &&
                              line.find("outcome=unknown-tag") == std::string::npos);
            if (s) gk_DeleteItem(s);
        }
        for (const uint32_t tag : {56u, 57u}) {
            poke_list(kList, {{23, 1}, {tag, 64}, {0, 0}});
            testing::internal::CaptureStderr();
            const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, kList);
            const std::string line = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, gk_live_item(s) != nullptr && line.find("outcome=delay-line") != std::string::npos);
            if (s) gk_DeleteItem(s);
        }
    });
    unsetenv("M2_AUDIO_SAMPLE_DIAG");
}

// A knob of an instrument whose template names a patch that is not loaded
// gets the port search's own result: the item is bad, not the port.
TEST_F(CreateItemTest, KnobOfAnInstrumentWithoutItsPatchIsABadItem) {
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    ASSERT_NE(gk_live_item(inst), nullptr);
    gk_live_item(tmpl)->patch_number = 16;
    g_.poke_string(kNames, "Output");
    EXPECT_EQ(va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0}), GK_AUDIO_BAD_ITEM);
}

// A knob of a patch instrument starts at the knob port's default, for the
// first and the last patch slot alike.
TEST_F(CreateItemTest, AKnobOfAPatchStartsAtItsDefault) {
    for (const uint32_t number : {1u, 16u}) {
        SCOPED_TRACE(number);
        gk_audio_patch_reset();
        PatchTemplate& patch = g_gk_patches[number - 1];
        patch.in_use = 1;
        patch.port_count = 1;
        std::strcpy(patch.ports[0].name, "gain");
        patch.ports[0].kind = kPatchPortKnob;
        patch.ports[0].parts = 2;
        const float half = 0.5f;
        std::memcpy(&patch.ports[0].default_bits, &half, 4);
        const Item tmpl = make_template();
        gk_live_item(tmpl)->patch_number = number;
        const Item inst = make_instrument(tmpl);
        g_.poke_string(kNames, "gain");
        const GuestItemRecord* k = gk_live_item(va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0}));
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->knob_parts, 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(k->knob_values[i], 0.5f) << i;
            EXPECT_EQ(k->knob_set[i], 1) << i;
        }
    }
    gk_audio_patch_reset();
}

TEST_F(CreateItemTest, FullRecordTableGivesTheTypeResult) {
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    // A mixer instrument whose ports resolve, so that a knob and a probe
    // fail only for the record they cannot get.
    const Item mixer = make_instrument(make_template(0x02010001u));
    g_.poke_string(kNames, "Output");
    g_.poke_string(kNames + 0x40, "gain");
    while (gk_mint_item("fill", GK_CTYPE_CLOCK, 0, 0, 0) != 0) {
    }
    const uint32_t full = records_in_use();
    EXPECT_EQ(gk_CreateItem(GK_CTYPE_CLOCK, 0), 0u);
    EXPECT_EQ(make_instrument(tmpl), 0u) << "an instrument with no record left is 0, not a bad item";
    EXPECT_EQ(va(GK_CTYPE_VIEW, {10, 6}), 0u);
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0}), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(va(GK_CTYPE_KNOB, {12, kNames + 0x40, 17, mixer, 0}), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(va(GK_CTYPE_PROBE, {12, kNames, 17, mixer, 0}), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(records_in_use(), full);
}

// Without a bound guest OS, or with content type 0, nothing is created; any
// other type is.
TEST_F(CreateItemTest, NothingIsCreatedUnboundOrWithoutAType) {
    poke_list(kList, {{0, 0}});
    EXPECT_EQ(gk_CreateItem(0, kList), 0u);
    EXPECT_EQ(va(0, {}), 0u);
    EXPECT_EQ(records_in_use(), 0u);
    // Every other type, the lowest and the highest among them, gets a record.
    for (const uint32_t ctype : {1u, 0xFFFFFFFFu}) {
        EXPECT_NE(gk_CreateItem(ctype, 0), 0u) << ctype;
        EXPECT_NE(gk_CreateItem(ctype, kList), 0u) << ctype;
        EXPECT_NE(va(ctype, {}), 0u) << ctype;
    }
    EXPECT_EQ(records_in_use(), 6u);
    m2_guest_kernel_unbind();
    const uint32_t unbound[] = {gk_CreateItem(GK_CTYPE_CLOCK, 0), gk_CreateItem(GK_CTYPE_CLOCK, kList),
                                va(GK_CTYPE_CLOCK, {}), va(0x109, {}), va(0x10E, {})};
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    for (const uint32_t item : unbound) EXPECT_EQ(item, 0u);
}

// With the sample switch on, each sample creation prints its tag list: up to
// 12 pairs, to the list's end or the end of guest memory; 32 lines in the
// process.
TEST_F(CreateItemTest, SampleTagListLinesShowTheListUpToItsEnd) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_SAMPLE_DIAG", "1", 1);
        std::vector<std::pair<uint32_t, uint32_t>> thirteen;
        std::string twelve;
        for (uint32_t i = 0; i < 13; ++i) {
            thirteen.push_back({0x60 + i, i});
            if (i < 12) twelve += printed(" (%#x,%#x)", 0x60 + i, i);
        }
        poke_list(kList, thirteen);
        poke_list(kList2, {{36, 0x20000}, {35, 4}, {0, 0}, {0x61, 1}});
        // The creation reads no pair (the first ends the read); the line goes on.
        poke_list(0x0FFFFFF0, {{GK_TAG_CONTINUE2, 0}, {0x63, 3}});
        testing::internal::CaptureStderr();
        std::vector<Item> items;
        for (const uint32_t list : {kList, kList2, 0x0FFFFFF0u}) {
            items.push_back(next_record_item());
            gk_CreateItem(GK_CTYPE_SAMPLE, list);
        }
        for (int i = 0; i < 30; ++i) gk_CreateItem(GK_CTYPE_SAMPLE, kList2);
        // Guest memory notes a read past the console's RAM on a line of its
        // own, which may land inside the list's line.
        std::string err = testing::internal::GetCapturedStderr();
        for (size_t at; (at = err.find("[recomp] host-expanded")) != std::string::npos;)
            err.erase(at, err.find('\n', at) + 1 - at);
        const auto lines = lines_starting(err, "[audio-sample-tags] ");
        CHECK_THAT(c, lines.size() == 32u);
        CHECK_THAT(c, lines.size() > 3 &&
                          lines[0] == printed("[audio-sample-tags] n=0 item=%#x list=0x10000", items[0]) + twelve &&
                          lines[1] == printed("[audio-sample-tags] n=1 item=%#x list=0x11000 (0x24,0x20000) (0x23,0x4)",
                                              items[1]) &&
                          lines[2] == printed("[audio-sample-tags] n=2 item=%#x list=0xffffff0 (0xffffffff,0) (0x63,0x3) OOB",
                                              items[2]));
        CHECK_THAT(c, lines.size() == 32u && lines[31].rfind("[audio-sample-tags] n=31 ", 0) == 0);
    });
}

// An envelope takes its pairs through either call: a good list gives an item
// holding them, a bad value the envelope's own code and no record. Through
// CreateItemVA an envelope with no pairs is kept unconfigured.
TEST_F(CreateItemTest, EnvelopesThroughEitherCall) {
    const uint32_t before = records_in_use();
    poke_list(kList, {{24, 3}, {25, 128}, {0, 0}});
    EXPECT_EQ(gk_CreateItem(GK_CTYPE_ENVELOPE, kList), GK_AUDIO_BAD_VALUE);
    EXPECT_EQ(va(GK_CTYPE_ENVELOPE, {24, 3, 25, 128, 0}), GK_AUDIO_BAD_VALUE);
    EXPECT_EQ(records_in_use(), before) << "a refused envelope leaves no record";

    poke_list(kList, {{24, 3}, {25, 60}, {0, 0}});
    GuestItemRecord* plain = gk_live_item(gk_CreateItem(GK_CTYPE_ENVELOPE, kList));
    GuestItemRecord* by_va = gk_live_item(va(GK_CTYPE_ENVELOPE, {24, 2, 25, 61, 0}));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(by_va, nullptr);
    EXPECT_EQ(tessel::audio::item_state(*plain).envelope.count, 3u);
    EXPECT_EQ(tessel::audio::item_state(*plain).envelope.base_note, 60);
    EXPECT_EQ(tessel::audio::item_state(*by_va).envelope.count, 2u);
    EXPECT_EQ(tessel::audio::item_state(*by_va).envelope.base_note, 61);
    GuestItemRecord* bare = gk_live_item(va(GK_CTYPE_ENVELOPE, {}));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(tessel::audio::item_state(*bare).envelope.count, 0u);
    EXPECT_EQ(records_in_use(), before + 3);
}

// A bitmap made by CreateItemVA is configured from its pairs and keeps the
// value of tag 12; pairs the graphics folio refuses leave no record.
TEST_F(CreateItemTest, BitmapThroughCreateItemVa) {
    const uint32_t before = records_in_use();
    EXPECT_EQ(va(GK_CTYPE_BITMAP, {10, 64, 12, 4, 0}), 0u) << "bitmap type 4";
    EXPECT_EQ(va(GK_CTYPE_BITMAP, {10, 64, 99, 1, 0}), 0u) << "unknown tag";
    EXPECT_EQ(records_in_use(), before);
    const GuestItemRecord* r = gk_live_item(va(GK_CTYPE_BITMAP, {10, 64, 11, 48, 12, 2, 0}));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bitmap_width, 64u);
    EXPECT_EQ(r->bitmap_height, 48u);
    EXPECT_EQ(r->bitmap_type, 2u);
    EXPECT_EQ(r->tag12_value, 2u);
}

// Tags 21 and 22 of a view land in its last two words.
TEST_F(CreateItemTest, ViewKeepsTheWordsOfTags21And22) {
    const Item bm = make_bitmap(640, 480);
    const GuestItemRecord* a = gk_live_item(va(GK_CTYPE_VIEW, {10, 6, 17, bm, 21, 0x5151, 0}));
    const GuestItemRecord* b = gk_live_item(va(GK_CTYPE_VIEW, {10, 6, 17, bm, 22, 0x5252, 0}));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->view_words[11], 0x5151u);
    EXPECT_EQ(a->view_words[12], 0u);
    EXPECT_EQ(b->view_words[11], 0u);
    EXPECT_EQ(b->view_words[12], 0x5252u);
}

// An attachment whose name cannot be read is refused with 0, before its
// instrument and target are looked at.
TEST_F(CreateItemTest, AttachmentWithAnUnreadableNameIsRefused) {
    const Item inst = make_instrument(make_template());
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    const uint32_t before = records_in_use();
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {1, 0x0FFFFFFF, 13, inst, 18, sample, 0}), 0u);
    EXPECT_EQ(va(GK_CTYPE_ATTACHMENT, {1, 0x0FFFFFFF, 0}), 0u) << "no instrument nor target either";
    EXPECT_EQ(records_in_use(), before);
    g_.poke_string(kNames, "att");
    EXPECT_NE(gk_live_item(va(GK_CTYPE_ATTACHMENT, {1, kNames, 13, inst, 18, sample, 0})), nullptr);
    // A hook name of 0 names no hook, whatever address 0 holds.
    g_.poke_string(0, "zero");
    poke_list(kList2, {{12, 0}, {0, 0}});
    const GuestItemRecord* no_hook = gk_live_item(va(GK_CTYPE_ATTACHMENT, {13, inst, 18, sample, 0xFFFFFFFE, kList2}));
    g_.poke32(0, 0);
    g_.poke32(4, 0);
    ASSERT_NE(no_hook, nullptr);
    EXPECT_EQ(no_hook->hook_present, 0);
}

}  // namespace
