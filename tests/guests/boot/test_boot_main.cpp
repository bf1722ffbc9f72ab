// The boot program's main as a task of the live kernel: the game started as
// a task that reports its end to a port, and what the game's exit status
// makes the boot program do next; the refused port and the refused game
// task.
#include <string>
#include <vector>

#include "tests/guests/boot/boot_bed.h"

namespace {

using namespace zuruzuzo_test;

struct Sel {
    uint32_t folio, ordinal, pc;
    bool operator==(const Sel&) const = default;
};

std::string describe(const std::vector<Sel>& v) {
    std::string s;
    for (const Sel& x : v)
        s += std::to_string(x.folio) + ":" + std::to_string(x.ordinal) + "@" + std::to_string(x.pc) + " ";
    return s;
}

// main's own selector calls (text offsets below CreateTEIOReq) and
// OpenGraphicsFolio's, in order; the device check in between is tested
// on its own.
std::vector<CallRecord> main_calls(const TranslatedBed& bed) {
    std::vector<CallRecord> out;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector && (r.pc < 0x1c0 || r.pc == 0x2e4 || r.pc == 0x2f0))
            out.push_back(r);
    return out;
}

std::vector<Sel> sels(const std::vector<CallRecord>& calls) {
    std::vector<Sel> out;
    for (const CallRecord& r : calls) out.push_back({r.folio, r.ordinal, r.pc});
    return out;
}

const CallRecord* at_pc(const std::vector<CallRecord>& calls, uint32_t pc) {
    for (const CallRecord& r : calls)
        if (r.pc == pc) return &r;
    return nullptr;
}

const std::vector<Sel> kUpToLookup = {
    {1, 262, 0x2e4}, {1, 103, 0x2f0}, {3, 17, 0x18},  {1, 172, 0x3c}, {4, 7, 0x6c},
    {1, 268, 0x80},  {1, 83, 0xa4},   {1, 130, 0xb4}, {1, 269, 0xc0}, {1, 34, 0xc8},
};

}  // namespace

TEST_F(BootBed, GameExitStatusDecidesWhatFollows) {
    struct Case {
        int32_t game_status;
        std::vector<Sel> after_lookup;
        bool shooter;
    };
    const Case cases[] = {
        {0, {{1, 8, 0xec}}, false},
        {1, {{4, 7, 0xf8}, {1, 268, 0x10c}, {1, 309, 0x120}, {1, 553, 0x134}, {1, 166, 0x140}}, true},
        {2, {}, false},
        {-1, {}, false},
    };
    // The request's deletion leaves r4 dirty, so the port's priority word
    // shows that main clears it.
    bed.before_selector(1, 164, [](PPCContext* c) { c->r[4] = 0xD1D1D1D1u; });
    // Main's frame begins with the back-chain word: the caller's stack pointer.
    std::vector<int64_t> chain_gaps;
    bed.before_selector(3, 17, [&chain_gaps](PPCContext* c) {
        chain_gaps.push_back(int64_t{rd32(c, c->r[1])} - int64_t{c->r[1]});
    });
    // So does each ChangeDirectory with r4 and r5: both module opens clear them.
    bed.before_selector(4, 7, [](PPCContext* c) {
        c->r[4] = 0xD4D4D4D4u;
        c->r[5] = 0xD5D5D5D5u;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE("game exit status " + std::to_string(c.game_status));
        bed.clear_log();
        g_game_status = c.game_status;
        g_shooter_runs = 0;
        int32_t boot_status = 12345;
        chain_gaps.clear();
        ASSERT_TRUE(run_boot(&boot_status));
        EXPECT_EQ(g_shooter_runs.load() == 1, c.shooter);
        EXPECT_EQ(chain_gaps, std::vector<int64_t>{32});

        const std::vector<CallRecord> calls = main_calls(bed);
        std::vector<Sel> want = kUpToLookup;
        want.insert(want.end(), c.after_lookup.begin(), c.after_lookup.end());
        ASSERT_EQ(sels(calls), want) << describe(sels(calls));

        const CallRecord& import = *at_pc(calls, 0x2f0);
        EXPECT_EQ(import.r(4), boot::kGraphicsFolioName);
        EXPECT_EQ(at_pc(calls, 0x18)->r(3), 0u);
        const CallRecord& port = *at_pc(calls, 0x3c);
        EXPECT_EQ(port.r(3), boot::kPortName);
        EXPECT_EQ(port.r(4), 0u);
        EXPECT_EQ(at_pc(calls, 0x6c)->r(3), boot::kGameDirectory);
        const CallRecord& open = *at_pc(calls, 0x80);
        EXPECT_EQ(open.r(3), boot::kGameModule);
        EXPECT_EQ(open.r(4), 0u);
        EXPECT_EQ(open.r(5), 0u);
        // The game task: module, its name, the exit-port tag, the end of tags.
        const CallRecord& create = *at_pc(calls, 0xa4);
        const CallRecord& wait = *at_pc(calls, 0xb4);
        const CallRecord& close = *at_pc(calls, 0xc0);
        EXPECT_LT(0, static_cast<int32_t>(create.r(3)));
        EXPECT_EQ(close.r(3), create.r(3));
        EXPECT_EQ(create.r(4), boot::kGameModule);
        EXPECT_EQ(create.r(5), 19u);
        EXPECT_EQ(create.r(6), wait.r(3));
        EXPECT_EQ(create.r(7), 0u);
        EXPECT_EQ(wait.r(4), 0u);
        EXPECT_NE(at_pc(calls, 0xc8)->r(3), 0u);

        if (c.game_status == 0) {
            EXPECT_EQ(at_pc(calls, 0xec)->r(3), 0u);
            EXPECT_EQ(boot_status, 0);
        } else if (c.game_status == 1) {
            EXPECT_EQ(at_pc(calls, 0xf8)->r(3), boot::kShooterDirectory);
            EXPECT_EQ(at_pc(calls, 0x10c)->r(3), boot::kShooterModule);
            EXPECT_EQ(at_pc(calls, 0x10c)->r(4), 0u);
            EXPECT_EQ(at_pc(calls, 0x10c)->r(5), 0u);
            EXPECT_EQ(at_pc(calls, 0x120)->r(3), boot::kShooterMessage);
            const CallRecord& task = *at_pc(calls, 0x134);
            EXPECT_LT(0, static_cast<int32_t>(task.r(3)));
            EXPECT_EQ(task.r(4), boot::kShooterModule);
            EXPECT_EQ(task.r(5), 0u);
            EXPECT_EQ(at_pc(calls, 0x140)->r(3), 0u);
            // WaitSignal on an empty mask answers -5, and main returns it.
            EXPECT_EQ(boot_status, -5);
        }
    }
}

TEST_F(BootBed, RefusedPortPrintsAndExitsMinusOne) {
    bed.kernel(172, [](PPCContext*) { return 0xFFFFFFF0u; });
    // The device check before the port deletes the one request it made.
    bed.kernel(170, [](PPCContext*) { return 0x9009u; });
    bed.kernel(164, [](PPCContext*) { return 0u; });
    int32_t boot_status = 0;
    ASSERT_TRUE(run_boot(&boot_status));
    const std::vector<CallRecord> calls = main_calls(bed);
    const std::vector<Sel> want = {{1, 262, 0x2e4}, {1, 103, 0x2f0}, {3, 17, 0x18},
                                   {1, 172, 0x3c},  {1, 309, 0x58},  {1, 8, 0x60}};
    ASSERT_EQ(sels(calls), want) << describe(sels(calls));
    EXPECT_EQ(calls[4].r(3), boot::kPortFailMessage);
    EXPECT_EQ(calls[5].r(3), 0xFFFFFFFFu);
    EXPECT_EQ(boot_status, -1);
    EXPECT_NE(bed.printed().find("no port for the boot\n"), std::string::npos) << bed.printed();
    EXPECT_EQ(g_game_runs.load(), 0);
    const auto deletes = bed.selectors(1, 164);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].r(3), 0x9009u);
    EXPECT_EQ(bed.guest().peek32(boot::kTeOpenCount), 0u);
}

// A game module that cannot be started leaves no task to report to the
// port: main returns instead of waiting for good.
TEST_F(BootBed, RefusedGameTaskReturnsWithoutWaiting) {
    for (const char* module : {"game", "nothing"}) {
        SCOPED_TRACE(module);
        bed.clear_log();
        bed.guest().poke_string(boot::kGameModule, module);
        if (std::string(module) == "game") bed.kernel(83, [](PPCContext*) { return 0xFFFFFFFDu; });
        else bed.default_kernel(83);
        int32_t boot_status = 0;
        ASSERT_TRUE(run_boot(&boot_status));
        const std::vector<Sel> got = sels(main_calls(bed));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (Sel{1, 83, 0xa4})) << describe(got);
        EXPECT_EQ(g_game_runs.load(), 0);
    }
    // Called directly, main gives its caller back r1 and r26..r31 (its own
    // and OpenGraphicsFolio's frames both unwound).
    // Its saves stay inside its own frame: the caller's words above it keep.
    for (uint32_t i = 0; i < 6; ++i) bed.ctx()->r[26 + i] = 0x5a000000u + i;
    const uint32_t caller_sp = bed.ctx()->r[1];
    for (uint32_t k = 0; k < 4; ++k) bed.guest().poke32(caller_sp + 4 * k, 0xc0ffee00u + k);
    const RunResult r = bed.run(0x2e0000);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bed.guest().peek32(caller_sp + 4 * k), 0xc0ffee00u + k) << k;
}

// Called directly through the whole wait for the game's end, main gives its
// caller back r26..r31 although it used every one of them.
TEST_F(BootBed, MainKeepsItsCallersRegistersThroughTheGamesEnd) {
    constexpr uint32_t kMessage = 0x2f0000;
    bed.guest().poke32(kMessage + 40, 2);  // an exit status after which main returns
    bed.kernel(83, [](PPCContext*) { return 0x4013u; });
    bed.kernel(130, [](PPCContext*) { return 0x5013u; });
    bed.kernel(34, [](PPCContext*) { return kMessage; });
    for (uint32_t i = 0; i < 6; ++i) bed.ctx()->r[26 + i] = 0x5a000000u + i;
    const RunResult r = bed.run(0x2e0000);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    ASSERT_NE(at_pc(main_calls(bed), 0xc8), nullptr) << "main got to the game's end";
}
