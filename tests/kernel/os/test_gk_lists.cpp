#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gk_os_fixture.h"
#include "kernel/os/gk_lists.h"
#include "runtime/guest_dispatch.h"
#include "support/isolated_scenario.h"

using tessel::testbed::GuestProgram;

namespace {

constexpr uint32_t L = 0x100000;
constexpr uint32_t A = 0x100100, B = 0x100200, C = 0x100300, D = 0x100400;

class GkLists : public GkOsTest {
protected:
    // Header words and every link, walked forward from the head and backward
    // from the tail, must describe exactly the expected nodes.
    ::testing::AssertionResult holds(const std::vector<uint32_t>& nodes) {
        if (g.peek32(L + 8) != 0) return ::testing::AssertionFailure() << "L+8 not 0";
        uint32_t expect_first = nodes.empty() ? L + 8 : nodes.front();
        uint32_t expect_last = nodes.empty() ? L + 4 : nodes.back();
        if (g.peek32(L + 4) != expect_first || g.peek32(L + 12) != expect_last)
            return ::testing::AssertionFailure() << std::hex << "header " << g.peek32(L + 4) << " " << g.peek32(L + 12);
        for (size_t i = 0; i < nodes.size(); ++i) {
            uint32_t fwd = i + 1 < nodes.size() ? nodes[i + 1] : L + 8;
            uint32_t back = i > 0 ? nodes[i - 1] : L + 4;
            if (g.peek32(nodes[i]) != fwd || g.peek32(nodes[i] + 4) != back)
                return ::testing::AssertionFailure() << std::hex << "links of " << nodes[i];
        }
        return ::testing::AssertionSuccess();
    }
};

// Fake guest comparison: answers 1 when the new node's key (word +8) is
// below the list node's key, so insertion keeps keys ascending.
uint64_t compare_keys(PPCContext* c) {
    uint32_t a = __builtin_bswap32(*reinterpret_cast<uint32_t*>(c->mem + c->r[3] + 8));
    uint32_t b = __builtin_bswap32(*reinterpret_cast<uint32_t*>(c->mem + c->r[4] + 8));
    c->r[5] = 0xdead;  // scratch a real comparison might clobber
    c->r[3] = a < b ? 1 : 0;
    return 0;
}
uint64_t compare_tail_target(PPCContext* c) { return compare_keys(c); }
// A comparison that ends in a tail call.
uint64_t compare_by_tail_call(PPCContext* c) {
    recomp_tail_call(c, 0x100040);
    return 0;
}

// Guest code that inserts with the tail-calling comparison while it runs
// under a tail-call trampoline of its own.
uint32_t g_insert_list = 0, g_insert_node = 0, g_after_insert = 0;
uint64_t caller_under_trampoline(PPCContext* c) {
    gk_UniversalInsertNode(g_insert_list, g_insert_node, 0x100030);
    g_after_insert = 1;
    c->r[3] = 0;
    return 0;
}

// A comparison that never places the node before the one it is shown,
// counting its calls and any it was shown a node that is not one.
uint32_t g_shown = 0, g_shown_unusable = 0;
uint64_t compare_never_before(PPCContext* c) {
    ++g_shown;
    if (c->r[4] == 0 || c->r[4] > 0x0ffffff8u) ++g_shown_unusable;
    c->r[3] = 0;
    return 0;
}

}  // namespace

TEST_F(GkLists, HeaderAndLinksAfterEachOperation) {
    g.poke32(L, 0x55555555);
    g.poke32(L + 8, 0x66666666);  // the tail's null link is written too
    gk_PrepList(L);
    EXPECT_EQ(g.peek32(L), 0u);
    EXPECT_TRUE(holds({}));
    EXPECT_EQ(gk_RemHead(L), 0u);
    EXPECT_EQ(gk_RemTail(L), 0u);
    gk_AddTail(L, A);
    EXPECT_TRUE(holds({A}));
    gk_AddTail(L, B);
    EXPECT_TRUE(holds({A, B}));
    gk_AddHead(L, C);
    EXPECT_TRUE(holds({C, A, B}));
    gk_AddHead(L, D);
    EXPECT_TRUE(holds({D, C, A, B}));
    gk_RemNode(C);
    EXPECT_TRUE(holds({D, A, B}));
    EXPECT_EQ(g.peek32(C), 0u);
    EXPECT_EQ(g.peek32(C + 4), 0u);
    EXPECT_EQ(gk_RemTail(L), B);
    EXPECT_TRUE(holds({D, A}));
    EXPECT_EQ(gk_RemHead(L), D);
    EXPECT_TRUE(holds({A}));
    for (const uint32_t gone : {B, D}) {  // a removed node's links are cleared
        EXPECT_EQ(g.peek32(gone), 0u) << gone;
        EXPECT_EQ(g.peek32(gone + 4), 0u) << gone;
    }
    EXPECT_EQ(gk_RemHead(L), A);  // the last node: the empty header comes back
    EXPECT_TRUE(holds({}));
    gk_AddHead(L, B);
    EXPECT_TRUE(holds({B}));
    gk_RemNode(B);
    EXPECT_TRUE(holds({}));
}

// A node taken off either end has both links cleared, whole words even
// where a link's high byte is not 0.
TEST_F(GkLists, RemovedEndNodesHaveBothLinksCleared) {
    constexpr uint32_t HL = 0x01100000, N1 = 0x01100100, N2 = 0x01100200, N3 = 0x01100300;
    gk_PrepList(HL);
    for (const uint32_t n : {N1, N2, N3}) gk_AddTail(HL, n);
    g.poke32(N1 + 8, 0x77777777u);  // the word after the links stays
    EXPECT_EQ(gk_RemHead(HL), N1);
    EXPECT_EQ(gk_RemTail(HL), N3);
    for (const uint32_t gone : {N1, N3}) {
        EXPECT_EQ(g.peek32(gone), 0u) << std::hex << gone;
        EXPECT_EQ(g.peek32(gone + 4), 0u) << std::hex << gone;
    }
    EXPECT_EQ(g.peek32(N1 + 8), 0x77777777u);
    EXPECT_EQ(g.peek32(N2), HL + 8);
    EXPECT_EQ(g.peek32(N2 + 4), HL + 4);
}

TEST_F(GkLists, AddTailTwiceThenRemHead) {
    gk_PrepList(L);
    gk_AddTail(L, A);
    gk_AddTail(L, B);
    EXPECT_EQ(gk_RemHead(L), A);
    EXPECT_TRUE(holds({B}));
    EXPECT_EQ(g.peek32(B + 4), L + 4);
    EXPECT_EQ(g.peek32(B), L + 8);
}

TEST_F(GkLists, UnusableAddressesAreNotFollowed) {
    gk_PrepList(L);
    g.poke32(L + 4, 0x0ffffffc);
    EXPECT_EQ(gk_RemHead(L), 0u);
    EXPECT_EQ(g.peek32(L + 4), 0x0ffffffcu);
    g.poke32(L + 12, 0x0ffffffc);
    EXPECT_EQ(gk_RemTail(L), 0u);
    EXPECT_EQ(g.peek32(L + 12), 0x0ffffffcu);
    gk_PrepList(0x0ffffff4);  // header would pass the end: nothing
    EXPECT_EQ(g.peek32(0x0ffffff8), 0u);
    EXPECT_EQ(gk_RemHead(0x0ffffff4), 0u);
    EXPECT_EQ(gk_RemTail(0x0ffffff4), 0u);
    gk_PrepList(0x0ffffff0);  // the last header that fits
    EXPECT_EQ(g.peek32(0x0ffffff4), 0x0ffffff8u);
    EXPECT_EQ(g.peek32(0x0ffffffc), 0x0ffffff4u);
    g.poke32(0x0ffffff4, 0);
    g.poke32(0x0ffffffc, 0);
    gk_PrepList(L);
    gk_AddTail(L, 0x0ffffffc);  // node would pass the end: nothing
    EXPECT_TRUE(holds({}));
    gk_AddHead(L, 0x0ffffffc);
    EXPECT_TRUE(holds({}));
    // A header whose last word is past the end: the new node is linked in,
    // and nothing is written through the bad word.
    g.poke32(0x0ffffffc, 0x12345678);
    g.poke32(L + 12, 0x0ffffffc);
    gk_AddTail(L, B);
    EXPECT_EQ(g.peek32(0x0ffffffc), 0x12345678u);
    EXPECT_EQ(g.peek32(L + 12), B);
    EXPECT_EQ(g.peek32(B + 4), 0x0ffffffcu);
    GuestProgram prog;  // a comparison that resolves, for the unbound insert below
    prog.add_text(tessel::kModuleGame, 0x100000, 0x1000);
    prog.add_function(tessel::kModuleGame, 0x100020, compare_keys);
    gk_PrepList(L);
    g.poke32(A, 0x0ffffffd);  // corrupt links: RemNode writes only through usable ones
    g.poke32(A + 4, 0);
    gk_RemNode(A);
    EXPECT_EQ(g.peek32(A), 0u);
    g.poke32(0, 0x1234);  // node 0 is no node: its words stay
    g.poke32(4, 0);
    gk_RemNode(0);
    EXPECT_EQ(g.peek32(0), 0x1234u);
    g.poke32(0, 0);
    g.poke32(B, C);
    g.poke32(B + 4, D);
    gk_os_unbind();
    gk_RemNode(B);  // unbound: the node keeps its links
    EXPECT_EQ(g.peek32(B), C);
    EXPECT_EQ(g.peek32(B + 4), D);
    g.poke32(L, 7);
    gk_PrepList(L);
    EXPECT_EQ(g.peek32(L), 7u);
    // Unbound, nothing is read or written either.
    g.poke32(L + 4, A);
    g.poke32(L + 12, A);
    EXPECT_EQ(gk_RemHead(L), 0u);
    EXPECT_EQ(gk_RemTail(L), 0u);
    gk_UniversalInsertNode(L, B, 0x100020);
    EXPECT_EQ(g.peek32(L + 4), A);
    EXPECT_EQ(g.peek32(L + 12), A);
}

TEST_F(GkLists, FindNamedNodeIgnoresCase) {
    gk_PrepList(L);
    g.poke32(A + 16, 0);  // no name: passed over
    g.poke_string(0x101000, "Engine");
    g.poke32(B + 16, 0x101000);
    g.poke_string(0x101100, "engine");
    g.poke32(C + 16, 0x101100);
    gk_AddTail(L, A);
    gk_AddTail(L, B);
    gk_AddTail(L, C);
    g.poke_string(0x102000, "ENGINE");
    EXPECT_EQ(gk_FindNamedNode(L, 0x102000), B);
    g.poke_string(0x102000, "ENGINES");
    EXPECT_EQ(gk_FindNamedNode(L, 0x102000), 0u);
    // Name 0 and list 0 are none, whatever lies at address 0: there a name
    // the list holds, and then a link to a node of it.
    g.poke_string(0, "engine");
    EXPECT_EQ(gk_FindNamedNode(L, 0), 0u);
    g.poke32(4, B);
    EXPECT_EQ(gk_FindNamedNode(0, 0x101000), 0u);
    g.poke32(4, 0);
    // A nameless node is not the empty name, whatever lies at address 0.
    g.poke32(0, 0);
    g.poke8(0x102000, 0);
    EXPECT_EQ(gk_FindNamedNode(L, 0x102000), 0u);
    // Only A..Z fold, on either side: '@' and '[' sit next to them.
    struct Case {
        const char *node, *sought;
        bool found;
    } cases[] = {{"AZ", "az", true}, {"az", "AZ", true}, {"@[", "`{", false}, {"`{", "@[", false},
                   {"abc", "xbc", false}, {"xbc", "abc", false}};
    for (const Case& k : cases) {
        g.poke_string(0x101100, k.node);
        g.poke_string(0x102000, k.sought);
        EXPECT_EQ(gk_FindNamedNode(L, 0x102000), k.found ? C : 0u) << k.node << " / " << k.sought;
    }
    g.poke_string(0x101100, "engine");
    // The last byte of guest memory is never read: a name ending there does
    // not match.
    g.poke_string(0x0ffffffc, "abc");
    g.poke32(C + 16, 0x0ffffffc);
    g.poke_string(0x102000, "abc");
    EXPECT_EQ(gk_FindNamedNode(L, 0x102000), 0u);
    g.poke32(C + 16, 0x101100);
    g.poke_string(0x101100, "abc");
    EXPECT_EQ(gk_FindNamedNode(L, 0x0ffffffc), 0u) << "nor a sought name ending there";
    g.poke_string(0x101100, "engine");
    // Names agreeing for 256 characters without ending do not match.
    g.poke_string(0x103000, std::string(300, 'q'));
    g.poke_string(0x104000, std::string(300, 'Q'));
    g.poke32(A + 16, 0x103000);
    EXPECT_EQ(gk_FindNamedNode(L, 0x104000), 0u);
    // Nor do names of exactly 256 characters: the ends are not compared.
    g.poke_string(0x103000, std::string(256, 'q'));
    g.poke_string(0x104000, std::string(256, 'Q'));
    EXPECT_EQ(gk_FindNamedNode(L, 0x104000), 0u);
    g.poke_string(0x104000, std::string(255, 'Q'));
    EXPECT_EQ(gk_FindNamedNode(L, 0x104000), 0u) << "a node name one longer";
    g.poke_string(0x103000, std::string(255, 'q'));
    EXPECT_EQ(gk_FindNamedNode(L, 0x104000), A) << "255 characters and their end do match";
    // A self-linked node ends after the walk limit.
    g.poke32(C, C);
    g.poke_string(0x102000, "nothing");
    EXPECT_EQ(gk_FindNamedNode(L, 0x102000), 0u);
}

// The search looks at tessel::gk::kListWalkLimit nodes, the last of them included, and
// stops at a null link rather than following what lies at address 0.
TEST_F(GkLists, FindNamedNodeWalkEnds) {
    constexpr uint32_t kNodes = 0x200000, kName = 0x1f0000, kSought = 0x1f0100;
    g.poke_string(kName, "engine");
    g.poke_string(kSought, "Engine");
    for (const uint32_t count : {tessel::gk::kListWalkLimit, tessel::gk::kListWalkLimit + 1}) {
        SCOPED_TRACE(count);
        gk_PrepList(L);
        for (uint32_t i = 0; i < count; ++i) {
            g.poke32(kNodes + 32 * i + 16, i + 1 == count ? kName : 0);
            gk_AddTail(L, kNodes + 32 * i);
        }
        EXPECT_EQ(gk_FindNamedNode(L, kSought), count == tessel::gk::kListWalkLimit ? kNodes + 32 * (count - 1) : 0u);
        g.poke32(kNodes + 32 * (count - 1) + 16, 0);
    }
    gk_PrepList(L);
    gk_AddTail(L, A);
    g.poke32(A + 16, 0);
    g.poke32(A, 0);       // a broken list: a null link
    g.poke32(0, B);       // what address 0 would lead to
    g.poke32(B + 16, kName);
    EXPECT_EQ(gk_FindNamedNode(L, kSought), 0u);
    g.poke32(0, 0);
}

TEST_F(GkLists, FindTagArg) {
    constexpr uint32_t T = 0x110000;
    const uint32_t tags[] = {5, 1, 5, 2, 0, 0, 5, 3};
    for (int i = 0; i < 8; ++i) g.poke32(T + 4 * i, tags[i]);
    EXPECT_EQ(gk_FindTagArg(T, 5), T + 8);
    EXPECT_EQ(gk_FindTagArg(T, 9), 0u);
    // Skip pair, then a jump to a second list.
    const uint32_t t2[] = {0xffffffffu, 5, 0xfffffffeu, 0x111000};
    for (int i = 0; i < 4; ++i) g.poke32(T + 0x100 + 4 * i, t2[i]);
    g.poke32(0x111000, 7);
    g.poke32(0x111004, 70);
    EXPECT_EQ(gk_FindTagArg(T + 0x100, 7), 0x111000u);
    EXPECT_EQ(gk_FindTagArg(T + 0x100, 5), 0u);  // the skipped pair's argument is not a tag
    // A jump back to its own start ends after the step limit with the last match.
    const uint32_t loop[] = {6, 1, 0xfffffffeu, T + 0x200};
    for (int i = 0; i < 4; ++i) g.poke32(T + 0x200 + 4 * i, loop[i]);
    EXPECT_EQ(gk_FindTagArg(T + 0x200, 6), T + 0x200);
    EXPECT_EQ(gk_FindTagArg(0x0ffffffc, 6), 0u);
    // The first and the last pair of guest memory are read, whether started
    // on or stepped onto.
    g.poke32(1, 5);
    g.poke32(9, 0);
    EXPECT_EQ(gk_FindTagArg(1, 5), 1u);
    g.poke32(T + 0x300, 0xfffffffeu);
    g.poke32(T + 0x304, 1);
    EXPECT_EQ(gk_FindTagArg(T + 0x300, 5), 1u);
    g.poke32(0x0ffffff0, 9);
    g.poke32(0x0ffffff8, 5);
    EXPECT_EQ(gk_FindTagArg(0x0ffffff8, 5), 0x0ffffff8u);
    EXPECT_EQ(gk_FindTagArg(0x0ffffff0, 5), 0x0ffffff8u);
    gk_os_unbind();  // unbound: nothing is read
    EXPECT_EQ(gk_FindTagArg(0x0ffffff0, 5), 0u);
    for (uint32_t a : {0u, 4u, 8u, 0x0ffffff0u, 0x0ffffff8u}) g.poke32(a, 0);
}

TEST_F(GkLists, UniversalInsertKeepsOrderAndCallerRegisters) {
    GuestProgram prog;
    prog.add_text(tessel::kModuleGame, 0x100000, 0x1000);
    prog.add_function(tessel::kModuleGame, 0x100020, compare_keys);
    prog.add_function(tessel::kModuleGame, 0x100030, compare_by_tail_call);
    prog.add_function(tessel::kModuleGame, 0x100040, compare_tail_target);
    constexpr uint32_t L2 = 0x120000;
    gk_PrepList(L2);
    const uint32_t keys[] = {30, 10, 20, 40, 5};
    const uint32_t nodes[] = {0x120100, 0x120200, 0x120300, 0x120400, 0x120500};
    PPCContext* c = g.ctx();
    c->r[3] = 0x1111;
    c->r[4] = 0x2222;
    c->r[5] = 0x3333;
    c->r[1] = 0x19b000;
    for (int i = 0; i < 5; ++i) {
        g.poke32(nodes[i] + 8, keys[i]);
        // Alternate between a direct comparison and one that tail-calls.
        gk_UniversalInsertNode(L2, nodes[i], i % 2 ? 0x100030 : 0x100020);
    }
    EXPECT_EQ(c->r[3], 0x1111u);
    EXPECT_EQ(c->r[4], 0x2222u);
    EXPECT_EQ(c->r[5], 0x3333u);
    EXPECT_EQ(c->r[1], 0x19b000u);
    std::vector<uint32_t> keys_in_order;
    for (uint32_t n = g.peek32(L2 + 4); n != L2 + 8; n = g.peek32(n)) keys_in_order.push_back(g.peek32(n + 8));
    EXPECT_EQ(keys_in_order, (std::vector<uint32_t>{5, 10, 20, 30, 40}));
    EXPECT_EQ(g.peek32(L2 + 12), 0x120400u);
    EXPECT_EQ(g.peek32(0x120400 + 4), 0x120100u);

    // Inside a trampoline, the comparison's tail call stays inside the insert.
    prog.add_function(tessel::kModuleGame, 0x100050, caller_under_trampoline);
    g_insert_list = L2;
    g_insert_node = 0x120700;
    g.poke32(0x120700 + 8, 25);
    recomp_tail_call(c, 0x100050);
    EXPECT_EQ(g_after_insert, 1u);
    EXPECT_EQ(g.peek32(0x120700), 0x120100u);  // before the node with key 30
    EXPECT_EQ(g.peek32(0x120700 + 4), 0x120300u);

    constexpr uint32_t N = 0x120600;
    g.poke32(N + 8, 1);
    gk_UniversalInsertNode(L2, N, 0x100044);  // no such function: not inserted
    EXPECT_EQ(g.peek32(L2 + 4), 0x120500u);
}

// On a broken list the insert ends without linking the node in: a null link
// is never shown to the comparison, and a list that loops back on itself is
// walked for the step limit only.
TEST_F(GkLists, UniversalInsertOnABrokenListEnds) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        GuestProgram prog;
        prog.add_text(tessel::kModuleGame, 0x100000, 0x1000);
        prog.add_function(tessel::kModuleGame, 0x100020, compare_never_before);
        gk_PrepList(L);
        gk_AddTail(L, A);
        g.poke32(A, 0);  // a null link where the end mark should be
        g_shown = g_shown_unusable = 0;
        gk_UniversalInsertNode(L, B, 0x100020);
        CHECK_THAT(c, g_shown == 1u && g_shown_unusable == 0u);
        CHECK_THAT(c, g.peek32(L + 12) == A && g.peek32(A + 4) == L + 4);

        g.poke32(A, A);  // a node that leads back to itself
        g_shown = g_shown_unusable = 0;
        gk_UniversalInsertNode(L, B, 0x100020);
        CHECK_THAT(c, g_shown == tessel::gk::kListWalkLimit && g_shown_unusable == 0u);
        CHECK_THAT(c, g.peek32(L + 4) == A && g.peek32(L + 12) == A && g.peek32(A) == A);
    });
}

// The tag walk reads as many pairs as the step limit allows: a tag in the
// last pair it may read is found, one a pair further is not.
TEST_F(GkLists, FindTagArgWalkEnds) {
    constexpr uint32_t T = 0x200000;
    for (const uint32_t count : {tessel::gk::kListWalkLimit, tessel::gk::kListWalkLimit + 1}) {
        SCOPED_TRACE(count);
        for (uint32_t i = 0; i < count; ++i) {
            g.poke32(T + 8 * i, i + 1 == count ? 5u : 1u);
            g.poke32(T + 8 * i + 4, i);
        }
        g.poke32(T + 8 * count, 0);
        EXPECT_EQ(gk_FindTagArg(T, 5), count == tessel::gk::kListWalkLimit ? T + 8 * (count - 1) : 0u);
        g.poke32(T + 8 * (count - 1), 1);
    }
}
