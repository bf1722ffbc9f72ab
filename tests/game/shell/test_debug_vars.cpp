#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell_call.h"
#include "runtime/translated.h"
#include "shell_files_fixture.h"

using namespace shellfiles;

namespace {

constexpr uint32_t kAdd = 0x110c18, kRemove = 0x110c60, kStrInsert = 0x110cb4, kIncrement = 0x110d18,
                   kDecrement = 0x110d78, kPrintVar = 0x110dd8, kDisplay = 0x110ed4;
constexpr uint32_t kGetCPortData = 0x10f9a8, kSetDblAttribute = 0x1718f0, kDrawText = 0x14e9f8;
constexpr uint32_t kList = 0x17a858, kRepeat = 0x17a848;
constexpr uint32_t kRecord = 0x182b48, kGState = 0x3e0000;
constexpr uint32_t kNodes = 0x3f5000, kLabels = 0x3f5800, kVars = 0x3f5c00, kText = 0x3f5e00;
constexpr uint32_t kBit31 = 0x80000000, kBit30 = 0x40000000, kBit29 = 0x20000000, kBit28 = 0x10000000,
                   kBit18 = 0x40000;

struct Drawn {
    std::string text;
    float x, y;
};

class DebugVars : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        g().poke32(0x184cf4, kRecord);
        g().poke32(kRecord, kGState);
        g().poke32(kRecord + 104, 0x300100);
        g().poke_string(0x111984, "%s=%d");
        g().poke_string(0x11198d, "%s=%.1f");
        g().poke_string(0x111996, "%s:%s");
        g().poke_f32(0x111980, 40.0f);
        bed.fake(kGetCPortData, [this](PPCContext* c) {
            g().poke32(c->r[5], pad);
            g().poke8(c->r[5] + 41, device);
        });
        bed.fake(kSetDblAttribute);
        bed.fake(kDrawText, [this](PPCContext* c) {
            drawn.push_back({g().peek_string(c->r[5]), c->f[1], c->f[2]});
        });
    }

    static uint32_t node(uint32_t i) { return kNodes + 32 * i; }
    static std::string label(uint32_t i) {
        std::string s = "v";
        s += std::to_string(i);
        return s;
    }
    // Node i: a kind-1 variable labelled "v<i>" holding i.
    void make(uint32_t i, int32_t kind = 1, float step = 1.0f) {
        g().poke32(node(i), kVars + 4 * i);
        g().poke32(node(i) + 4, static_cast<uint32_t>(kind));
        g().poke_f32(node(i) + 8, step);
        g().poke_string(kLabels + 16 * i, label(i));
        g().poke32(node(i) + 12, kLabels + 16 * i);
        g().poke32(kVars + 4 * i, i);
    }
    void run(uint32_t fn, std::vector<uint32_t> args) { shellcall::call_fn(bed, fn, args); }
    // Node indices from the selection along next, checking every prev link.
    std::vector<uint32_t> ring() {
        std::vector<uint32_t> order;
        const uint32_t first = g().peek32(kList);
        if (first == 0) return order;
        uint32_t n = first;
        do {
            order.push_back((n - kNodes) / 32);
            const uint32_t next = g().peek32(n + 16);
            EXPECT_EQ(g().peek32(next + 20), n) << "prev of " << (next - kNodes) / 32;
            n = next;
        } while (n != first && order.size() < 20);
        return order;
    }
    uint32_t selected() { return (g().peek32(kList) - kNodes) / 32; }
    // One displayed frame with these buttons; the rows drawn.
    std::vector<Drawn> frame(uint32_t buttons) {
        pad = buttons;
        drawn.clear();
        run(kDisplay, {});
        return drawn;
    }

    uint32_t pad = 0;
    uint8_t device = 0;
    std::vector<Drawn> drawn;
};

}  // namespace

TEST_F(DebugVars, RingLinksAndSelection) {
    for (uint32_t i = 0; i < 4; ++i) make(i);
    struct Step {
        uint32_t fn, node;
        std::vector<uint32_t> ring;  // from the selection on
    };
    const Step steps[] = {
        {kAdd, 0, {0}},           // the first node is selected, its own neighbour
        {kAdd, 1, {0, 1}},        // later ones go last; the selection stays
        {kAdd, 2, {0, 1, 2}},
        {kAdd, 3, {0, 1, 2, 3}},
        {kRemove, 2, {0, 1, 3}},  // another node: the selection stays
        {kRemove, 0, {1, 3}},     // the selected node: its successor
        {kRemove, 3, {1}},
        {kRemove, 1, {}},         // the only node empties the list
        {kAdd, 2, {2}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.fn == kAdd ? "add " : "remove ") << s.node);
        run(s.fn, {0, node(s.node)});
        EXPECT_EQ(ring(), s.ring);
    }
    // An explicit list word works the same way.
    run(kAdd, {0x3f5f00, node(3)});
    EXPECT_EQ(g().peek32(0x3f5f00), node(3));
    EXPECT_EQ(g().peek32(kList), node(2));
}

TEST_F(DebugVars, RowsFromTheSelectedNode) {
    for (uint32_t i = 0; i < 9; ++i) {
        make(i);
        run(kAdd, {0, node(i)});
    }
    g().poke32(kList, node(5));
    std::vector<Drawn> rows = frame(0);
    ASSERT_EQ(rows.size(), 6u);
    for (uint32_t r = 0; r < 6; ++r) {
        const uint32_t i = (5 + r) % 9;
        EXPECT_EQ(rows[r].text, label(i) + '=' + std::to_string(i));
        EXPECT_EQ(rows[r].x, 40.0f);
        EXPECT_EQ(rows[r].y, 200.0f + 30.0f * r);
    }
    // The text blend's colour, and the record's graphics state and font.
    const auto blend = bed.calls_to(kSetDblAttribute);
    ASSERT_FALSE(blend.empty());
    EXPECT_EQ(blend[0].r(3), kRecord + 1752);
    EXPECT_EQ(blend[0].r(4), 23u);
    EXPECT_EQ(blend[0].r(5), 0xc0c060u);
    EXPECT_EQ(bed.calls_to(kDrawText)[0].r(3), kGState);
    EXPECT_EQ(bed.calls_to(kDrawText)[0].r(4), kRecord + 1672);

    // Three nodes are drawn once each; an empty list draws nothing and
    // reads no pad.
    for (uint32_t i : {3u, 4u, 5u, 6u, 7u, 8u}) run(kRemove, {0, node(i)});
    EXPECT_EQ(frame(0).size(), 3u);
    for (uint32_t i : {0u, 1u, 2u}) run(kRemove, {0, node(i)});
    bed.clear_log();
    EXPECT_TRUE(frame(kBit31).empty());
    EXPECT_TRUE(bed.calls_to(kGetCPortData).empty());
}

TEST_F(DebugVars, EachKindHasItsFormat) {
    make(0, 1);
    g().poke32(kVars, static_cast<uint32_t>(-12));
    make(1, 2);
    g().poke_f32(kVars + 4, 2.5f);
    make(2, 3);
    g().poke_string(kText, "hello");
    g().poke32(node(2), kText);
    make(3, 9);
    for (uint32_t i = 0; i < 4; ++i) run(kAdd, {0, node(i)});
    // CR bit 6 announces floating arguments to the variadic sprintf: set
    // for the float row only, whatever the bit held before.
    std::vector<bool> float_args;
    bed.before_selector(1, 324, [&](PPCContext* c) { float_args.push_back((c->cr & tessel::kCrFloatArgs) != 0); });
    for (const uint32_t cr_before : {0xffffffffu, 0u}) {
        SCOPED_TRACE(cr_before);
        float_args.clear();
        bed.ctx()->cr = cr_before;
        std::vector<Drawn> rows = frame(0);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].text, "v0=-12");
        EXPECT_EQ(rows[1].text, "v1=2.5");
        EXPECT_EQ(rows[2].text, "v2:hello");
        EXPECT_EQ(rows[3].text, "");  // an unknown kind draws an empty row
        for (const Drawn& row : rows) EXPECT_EQ(row.x, 40.0f) << "the float row's value is no position";
        EXPECT_EQ(float_args, (std::vector<bool>{false, true, false}));
    }
}

TEST_F(DebugVars, ALongRowIsCutToTheBuffer) {
    make(0);
    const std::string label(60, 'L');
    g().poke_string(0x3f6000, label);
    g().poke32(node(0) + 12, 0x3f6000);
    // Mark the stack below the caller's frame, then draw the row.
    const uint32_t sp = bed.ctx()->r[1];
    std::memset(g().mem() + sp - 4096, 0xcc, 4096);
    bed.ctx()->f[1] = 10.0f;
    bed.ctx()->f[2] = 20.0f;
    // The position is set again after sprintf, which may use f1 and f2.
    bed.before_selector(1, 324, [](PPCContext* c) { c->f[1] = c->f[2] = -1.0; });
    run(kPrintVar, {node(0)});
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].text, std::string(43, 'L'));
    EXPECT_EQ(drawn[0].x, 10.0f);
    EXPECT_EQ(drawn[0].y, 20.0f);
    const uint32_t buffer = bed.calls_to(kDrawText)[0].r(5);
    for (uint32_t a = buffer + 44; a < sp; ++a) ASSERT_EQ(g().peek8(a), 0xcc) << "byte " << a - buffer;
}

TEST_F(DebugVars, PadRepeatsAndMappings) {
    for (uint32_t i = 0; i < 9; ++i) {
        make(i);
        run(kAdd, {0, node(i)});
    }
    // Held: acts on frames 1, 20 and 25; a release restarts the delay.
    frame(0);
    std::vector<uint32_t> acted;
    uint32_t was = selected();
    for (uint32_t f = 1; f <= 25; ++f) {
        frame(kBit31);
        if (selected() != was) acted.push_back(f);
        was = selected();
    }
    EXPECT_EQ(acted, (std::vector<uint32_t>{1, 20, 25}));
    frame(0);
    EXPECT_EQ(g().peek32(kRepeat), 20u);
    frame(kBit31);
    EXPECT_NE(selected(), was);

    struct Case {
        const char* name;
        uint8_t device, view_option;
        uint32_t buttons;
        int32_t move;   // selection steps
        int32_t value;  // change of the selected variable
    };
    const Case cases[] = {
        {"pad next", 0, 0, kBit31, 1, 0},
        {"pad previous", 0, 0, kBit30, -1, 0},
        {"pad decrement", 0, 0, kBit28, 0, -1},
        {"pad increment", 0, 0, kBit29, 0, 1},
        {"pad, option V, no bit 18", 0, 1, kBit29, 0, 0},
        {"pad, option V, bit 18", 0, 1, kBit29 | kBit18, 0, 1},
        {"stick previous", 7, 0, kBit28, -1, 0},
        {"stick decrement", 7, 0, kBit30, 0, -1},
        {"stick, option V", 7, 1, kBit29, 0, 1},
        {"next wins over increment", 0, 0, kBit31 | kBit29, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device = c.device;
        g().poke8(kRecord + 92, c.view_option);
        frame(0);
        const uint32_t from = selected();
        const uint32_t value = g().peek32(kVars + 4 * from);
        frame(c.buttons);
        EXPECT_EQ(selected(), (from + 9 + c.move) % 9);
        EXPECT_EQ(static_cast<int32_t>(g().peek32(kVars + 4 * from) - value), c.value);
    }
}

TEST_F(DebugVars, StepsByKind) {
    struct Case {
        int32_t kind;
        float step;
        uint32_t start;
        uint32_t after_increment;
    };
    const Case cases[] = {
        {1, 2.7f, 10, 12},
        {1, -0.5f, 10, 10},
        {1, 3e9f, 0, 2147483647u},
        {1, -3e9f, 0, 0x80000000u},
        {1, 1.0f, 0x7fffffff, 0x80000000u},  // wraps
        {2, 0.1f, 0x3e4ccccd /* 0.2f */, 0x3e99999a /* 0.2f + 0.1f in single */},
        {3, 5.0f, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        make(0, c.kind, c.step);
        g().poke32(kVars, c.start);
        run(kIncrement, {node(0)});
        EXPECT_EQ(g().peek32(kVars), c.after_increment);
        run(kDecrement, {node(0)});
        if (c.kind != 2) {
            EXPECT_EQ(g().peek32(kVars), c.start);
        }
    }
}

TEST_F(DebugVars, StrInsertReplacesTheHead) {
    g().poke_string(kText, "abcdef");
    g().poke_string(0x3f6000, "XY");
    run(kStrInsert, {kText, 0x3f6000, 2});
    EXPECT_EQ(g().peek_string(kText), "XYcdef");
    // At most 131 tail characters are kept.
    const std::string tail(200, 't');
    g().poke_string(0x3f7000, "ab" + tail);
    run(kStrInsert, {0x3f7000, 0x3f6000, 2});
    EXPECT_EQ(g().peek_string(0x3f7000), "XY" + tail.substr(0, 131));
}

namespace {

// The call-site words of the debug display: each call (and each kernel
// call of the row printer and the string insert) leaves its own return
// address or site, for every kind of row and both pad edits.
TEST_F(DebugVars, EachCallLeavesItsOwnSite) {
    make(0, 1);
    make(1, 2);
    g().poke_f32(kVars + 4, 2.5f);
    make(2, 3);
    g().poke_string(kText, "abc");
    g().poke32(node(2), kText);
    for (uint32_t i = 0; i < 3; ++i) run(kAdd, {0, node(i)});
    bed.log_rows();
    frame(0);
    bed.clear_log();
    frame(0);
    frame(kBit28);
    frame(0);
    frame(kBit29);
    g().poke_string(kText + 0x100, "xyz");
    run(kStrInsert, {kText + 0x100, 0x3f6000, 2});
    std::map<uint32_t, std::set<uint32_t>> by_callee;
    bed.add_call_sites(by_callee, [](const CallRecord& c) { return c.addr != kDisplay && c.addr != kStrInsert; });
    // By callee (kernel calls by ordinal): strcpy, strcat, sprintf for the
    // three kinds, the row position's conversion, the pad, both edits, the
    // row printer, the text draw and its blend.
    const std::map<uint32_t, std::set<uint32_t>> want = {
        {315, {0x10ce4}},         {317, {0x10cf4}},         {324, {0x10e10, 0x10e3c, 0x10e58}},
        {325, {0x11000}},         {kGetCPortData, {0x10f04}}, {kIncrement, {0x11064}},
        {kDecrement, {0x11044}},  {kPrintVar, {0x11018}},   {kDrawText, {0x10eb0}},
        {kSetDblAttribute, {0x10e84}},
    };
    EXPECT_EQ(by_callee, want);
}

}  // namespace
