// Guest tasks and threads over guest memory: spawning fake guest programs,
// record recycling, priorities, command-line arguments, the task calls' tag
// checks, the exit guard and Exit from deep inside guest calls, and the
// kernel handler table.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "devices/fs/fs_cwd.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_modules.h"
#include "runtime/guest_dispatch.h"
#include "runtime/recomp_entry.h"
#include "runtime/selector_path.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/isolated_scenario.h"

namespace {

using gkt::GkStateTest;
using tessel::testbed::GuestProgram;

constexpr uint32_t kText = 0x100000;
constexpr uint32_t kEntryPlain = kText + 0x100;
constexpr uint32_t kEntryDeep = kText + 0x200;
constexpr uint32_t kEntryDeepTail = kText + 0x300;
constexpr uint32_t kEntryBlock = kText + 0x400;
constexpr uint32_t kEntryParent = kText + 0x500;
constexpr uint32_t kEntryParentAtZero = kText + 0x580;
constexpr uint32_t kEntryMain = kText + 0x1EF6C;

std::atomic<uint32_t> g_seen_r1{0}, g_seen_r3{0}, g_seen_r4{0}, g_seen_pri{0}, g_runs{0};
std::atomic<uint32_t> g_child_pri{0};
std::atomic<int> g_destroyed{0};

void note_entry(PPCContext* ctx) {
    g_seen_r1 = ctx->r[1];
    g_seen_r3 = ctx->r[3];
    g_seen_r4 = ctx->r[4];
    uint8_t pri = 0;
    m2k_task_priority(gkt::g_kernel, m2k_current_task_item(gkt::g_kernel), &pri);
    g_seen_pri = pri;
    ++g_runs;
}

uint64_t plain_fn(PPCContext* ctx) {
    note_entry(ctx);
    ctx->r[3] = 0x77;
    return 0;
}

// A host object with a destructor on every frame between the task body and
// the Exit call.
struct Witness {
    ~Witness() { ++g_destroyed; }
};

// 20 nested guest calls, the innermost of which calls Exit(5). Depth 10
// continues through a tail call, so the unwind also crosses a trampoline.
uint64_t deep_fn(PPCContext* ctx);
uint64_t deep_tail_fn(PPCContext* ctx) { return deep_fn(ctx); }
uint64_t deep_fn(PPCContext* ctx) {
    Witness w;
    const uint32_t depth = ++ctx->r[5];
    if (depth == 20) {
        gk_Exit(5);
        ADD_FAILURE() << "Exit returned";
        return 0;
    }
    if (depth == 10) {
        recomp_tail_call(ctx, kEntryDeepTail);
    } else {
        deep_fn(ctx);
    }
    ADD_FAILURE() << "guest code after Exit ran";
    ctx->r[3] = 99;
    return 0;
}

uint64_t block_fn(PPCContext* ctx) {
    ++g_runs;
    m2k_wait_signal(gkt::g_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

uint64_t parent_fn(PPCContext* ctx) {
    const Item child = gk_CreateThread(kEntryPlain, 0, 0, 0, 0);
    ctx->r[3] = child ? static_cast<uint32_t>(m2k_join_task(gkt::g_kernel, child)) : 0xDEAD;
    g_child_pri = g_seen_pri.load();
    return 0;
}

// A creator whose own priority was forced to 0 has none to pass on.
uint64_t parent_at_zero_fn(PPCContext* ctx) {
    gk_SetItemPri(m2k_current_task_item(gkt::g_kernel), 0);
    return parent_fn(ctx);
}

class GuestTaskTest : public GkStateTest {
protected:
    void SetUp() override {
        GkStateTest::SetUp();
        prog_.add_text(tessel::kModuleGame, kText, 0x80000);
        prog_.add_function(tessel::kModuleGame, kEntryPlain, plain_fn);
        prog_.add_function(tessel::kModuleGame, kEntryDeep, deep_fn);
        prog_.add_function(tessel::kModuleGame, kEntryDeepTail, deep_tail_fn);
        prog_.add_function(tessel::kModuleGame, kEntryBlock, block_fn);
        prog_.add_function(tessel::kModuleGame, kEntryParent, parent_fn);
        prog_.add_function(tessel::kModuleGame, kEntryParentAtZero, parent_at_zero_fn);
        prog_.add_function(tessel::kModuleGame, kEntryMain, plain_fn);
        g_runs = 0;
        g_destroyed = 0;
    }
    int32_t record_of(Item task) {
        for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
            if (g_gk.tasks[i].in_use && g_gk.tasks[i].task_item == task) return static_cast<int32_t>(i);
        return -1;
    }
    GuestProgram prog_;
};

TEST_F(GuestTaskTest, ThreadRunsOnItsRecordStackAndItsLookupEndsWithTheTask) {
    const Item t = track(gk_CreateThread(kEntryPlain, 0, 0, 0x4000, 0));
    ASSERT_NE(t, 0u);
    const int32_t r = record_of(t);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(m2k_join_task(k_, t), 0x77);
    EXPECT_EQ(g_seen_r1.load(), 0x210000u);
    EXPECT_EQ(g_seen_r3.load(), 0u);
    EXPECT_EQ(g_seen_pri.load(), 200u) << "priority 0 from a host thread";
    EXPECT_EQ(g_gk.tasks[0].context_initialised, 1u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));

    EXPECT_EQ(gk_LookupItem(t), 0u);
    EXPECT_EQ(g_gk.tasks[0].in_use, 0) << "the finished task's record is freed";
    uint32_t state = 0;
    EXPECT_NE(m2k_query_task(k_, t, &state, nullptr), 0) << "and its kernel task deleted";
    EXPECT_EQ(gk_LookupItem(t), 0u);
}

// A thread names no port for its end, so ending sends no exit message.
TEST_F(GuestTaskTest, AThreadEndsWithoutAnExitMessage) {
    testing::internal::CaptureStderr();
    const Item t = track(gk_CreateThread(kEntryPlain, 0, 0, 0, 0));
    const bool ran = t != 0 && m2k_join_task(k_, t) == 0x77 && gkt::wait_until([&] { return ended(t); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_EQ(err.find("exit status message"), std::string::npos) << err;
}

// A task that ends holding nothing, or items its end reclaims, says nothing
// about the reclaim: only a reclaim that fails is reported.
uint64_t leaves_a_request_fn(PPCContext* ctx) {
    ctx->r[3] = m2k_create_ioreq(gkt::g_kernel) != 0 ? 1 : 0;
    return 0;
}

TEST_F(GuestTaskTest, AnEndingTasksReclaimIsReportedOnlyWhenItFails) {
    prog_.add_function(tessel::kModuleGame, kText + 0x740, leaves_a_request_fn);
    testing::internal::CaptureStderr();
    const Item plain = track(gk_CreateThread(kEntryPlain, 0, 100, 0, 0));
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(m2k_join_task(k_, plain), 0x77);
    const Item holder = track(gk_CreateThread(kText + 0x740, 0, 100, 0, 0));
    ASSERT_NE(holder, 0u);
    EXPECT_EQ(m2k_join_task(k_, holder), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("item reclaim"), std::string::npos) << err;
    uint32_t used = 0;
    m2k_lock(k_);
    for (const KernelIoRequest& r : k_->ioreqs) used += r.in_use;
    m2k_unlock(k_);
    EXPECT_EQ(used, 0u) << "the request left behind was reclaimed";
}

// The record listing names each live task with its entry, in record order,
// up to the room given.
TEST_F(GuestTaskTest, RecordEntriesListLiveTasksUpToTheRoomGiven) {
    const Item a = track(gk_CreateThread(kEntryBlock, 0, 100, 0, 0));
    const Item b = track(gk_CreateThread(kEntryBlock, 0, 100, 0, 0));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(gkt::wait_until([&] { return g_runs.load() == 2; }));
    GkTaskEntry out[3] = {{0xAA, 0xAA}, {0xAA, 0xAA}, {0xAA, 0xAA}};
    EXPECT_EQ(gk_task_record_entries(out, 3), 2u);
    EXPECT_EQ(out[0].task_item, a);
    EXPECT_EQ(out[0].guest_entry, kEntryBlock);
    EXPECT_EQ(out[1].task_item, b);
    EXPECT_EQ(out[2].task_item, 0xAAu);
    EXPECT_EQ(gk_task_record_entries(out, 1), 1u);
    EXPECT_EQ(gk_task_record_entries(out, 0), 0u);
    EXPECT_EQ(gk_task_record_entries(nullptr, 3), 0u);
    EXPECT_EQ(gk_SendSignal(a, 0x100), 0u);
    EXPECT_EQ(gk_SendSignal(b, 0x100), 0u);
}

TEST_F(GuestTaskTest, LiveTaskMirrorAndPriorityChange) {
    const Item t = track(gk_spawn_task(kEntryBlock, 60, 0, 0, 0, 0, 0, 0, 0, "CreateThread"));
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return g_runs.load() == 1; }));
    const uint32_t at = GK_TASK_MIRROR_BASE + 0x100 * ((t >> 4) & 0xFF);
    for (uint32_t off = 28; off <= 40; off += 4) g_.poke32(at + off, 0xFFFFFFFFu);
    EXPECT_EQ(gk_LookupItem(t), at);
    for (uint32_t off = 28; off <= 40; off += 4) EXPECT_EQ(g_.peek32(at + off), 0u) << "cleared word " << off;
    EXPECT_EQ(g_.peek8(at + 8), 1);
    EXPECT_EQ(g_.peek8(at + 9), 5);
    EXPECT_EQ(g_.peek8(at + 10), 60);
    EXPECT_EQ(g_.peek32(at + 12), GK_TASK_MIRROR_SIZE);
    EXPECT_EQ(g_.peek32(at + 24), t);
    EXPECT_EQ(gk_CheckItemNode(t, 1, 5), at);
    EXPECT_EQ(gk_SetItemPri(t, 250), 60u) << "unchecked: any value 0..255";
    EXPECT_EQ(gk_SetItemPri(t, 70), 250u);
    // Through its table slot, with the two words its ordinal passes (item
    // and priority): the priority arrives.
    const auto slot = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(m2_guest_kernel_handler(97));
    EXPECT_EQ(slot(t, 0x133), 70u);
    EXPECT_EQ(slot(t, 9), 0x33u) << "the low byte of the priority";
    EXPECT_EQ(m2k_send_signal(k_, t, 8), 0);
    EXPECT_EQ(m2k_join_task(k_, t), 0);
}

TEST_F(GuestTaskTest, ExitFromTwentyNestedCallsEndsTheTaskAndRunsEveryDestructor) {
    testing::internal::CaptureStdout();
    const Item t = track(gk_CreateThread(kEntryDeep, 0, 0, 0, 0));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 5);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_destroyed.load(), 20) << "no host destructor skipped";
    EXPECT_NE(out.find("[guest] task slot=0 exit#8 status=5\n"), std::string::npos) << out;
    uint32_t state = 0, status = 0;
    ASSERT_EQ(m2k_query_task(k_, t, &state, &status), 0);
    EXPECT_EQ(state, M2K_TASK_COMPLETED);
    EXPECT_EQ(status, 5u);
}

uint64_t guard_target(PPCContext* ctx) {
    Witness w;
    if (ctx->r[6]) gk_Exit(ctx->r[6]);
    ctx->r[3] = 1;
    return 0;
}

int run_on(PPCContext* ctx, GkGuestCall*) {
    recomp_tail_call(ctx, kText + 0x600);  // leaves through a trampoline
    return 0;
}

// A host thread runs no guest task: it has no current module.
TEST_F(GuestTaskTest, AHostThreadHasNoCurrentModule) {
    uint32_t slot = 77, module = 88;
    EXPECT_EQ(gk_task_current_module(&slot, &module), 0);
    EXPECT_EQ(slot, 77u);
    EXPECT_EQ(module, 88u);
}

// A guest task whose thread slot was cleared still runs in its own
// module: the current slot comes from its task record, not the boot slot.
uint64_t module_slot_fn(PPCContext* ctx) {
    gk_module_tls_set(tessel::gk::kModuleUnset);
    ctx->r[3] = gk_current_module_slot();
    return 0;
}

TEST_F(GuestTaskTest, AGuestTaskWithoutAThreadSlotRunsInItsRecordsModule) {
    constexpr uint32_t kShooterText = 0x2c0000;
    prog_.add_text(tessel::kModuleShooter, kShooterText, 0x1000);
    prog_.add_function(tessel::kModuleShooter, kShooterText + 0x100, module_slot_fn);
    ASSERT_EQ(gk_current_module_slot(), 0u);
    const Item t = gk_spawn_task(kShooterText + 0x100, 0, tessel::kModuleShooter, 0, 0, 0, 0, 0, 0, "CreateThread");
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), static_cast<int32_t>(tessel::kModuleShooter));
}

// A task holds its module from creation to its end, and knows the item.
uint64_t module_item_fn(PPCContext* ctx) {
    uint32_t slot = 99, item = 0;
    ctx->r[3] = gk_task_current_module(&slot, &item) == 1 && slot == tessel::kModuleGame ? item : 0;
    return 0;
}

TEST_F(GuestTaskTest, ATaskHoldsItsModuleUntilItEnds) {
    prog_.add_function(tessel::kModuleGame, kText + 0x700, module_item_fn);
    const tessel::gk::GkModuleRecord& m = tessel::gk::module_state().modules[tessel::kModuleGame];
    const uint32_t refs = m.task_refs;
    const Item t = track(gk_CreateThread(kEntryBlock, 0, 100, 0, 0));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m.task_refs, refs + 1);
    const Item probe = gk_CreateThread(kText + 0x700, 0, 100, 0, 0);
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(static_cast<uint32_t>(m2k_join_task(k_, probe)), tessel::gk::module_item(tessel::kModuleGame, m.generation));
    EXPECT_EQ(m.task_refs, refs + 1);
    EXPECT_EQ(m2k_send_signal(k_, t, 8), 0);
    EXPECT_EQ(m2k_join_task(k_, t), 0);
    EXPECT_EQ(m.task_refs, refs);
}

// A task that starts afresh does so from a cleared context, whatever its
// record held before: only the stack and the two arguments are set.
uint64_t cleared_context_fn(PPCContext* ctx) {
    const bool cleared = (ctx->r[0] | ctx->r[5] | ctx->r[31] | ctx->cr | ctx->lr | ctx->ctr | ctx->xer) == 0 &&
                         ctx->f[1] == 0.0f && ctx->r[3] == 0x33 && ctx->r[4] == 0x44;
    ctx->r[3] = cleared ? 1 : 0;
    return 0;
}

TEST_F(GuestTaskTest, AFreshTaskStartsFromAClearedContext) {
    GuestTaskRecord& rec = g_gk.tasks[M2K_MAX_TASKS - 1];
    ASSERT_EQ(rec.in_use, 0);
    rec.in_use = 1;
    rec.host_function = cleared_context_fn;
    rec.guest_entry = kText + 0x800;
    rec.module_slot = tessel::kModuleGame;
    rec.first_argument = 0x33;
    rec.second_argument = 0x44;
    PPCContext& stale = rec.context;
    stale.r[0] = 1;
    stale.r[5] = 0xDEAD;
    stale.r[31] = 0xBEEF;
    stale.f[1] = 2.5f;
    stale.cr = stale.lr = stale.ctr = stale.xer = 0x20000000u;
    const Item t = track(m2k_create_task_ex(k_, gk_task_body, &rec));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 1);
    EXPECT_EQ(rec.context_initialised, 1u);
    std::memset(&rec, 0, sizeof rec);
}

// A task whose thread has not started yet has no context of its own: a
// save taken then keeps none for it.
TEST_F(GuestTaskTest, ATaskNotStartedYetHasNoContext) {
    m2k_hold_launches(k_, 1);
    const Item t = track(gk_spawn_task(kEntryPlain, 100, 0, 0, 0, 0, 0, 0, 0, "CreateThread"));
    const int32_t r = record_of(t);
    const uint32_t before = r >= 0 ? g_gk.tasks[r].context_initialised : 0xFF;
    m2k_hold_launches(k_, 0);
    ASSERT_GE(r, 0);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 0x77);
}

TEST_F(GuestTaskTest, ExitGuardOnAHostThread) {
    prog_.add_function(tessel::kModuleGame, kText + 0x600, guard_target);
    PPCContext ctx = g_.make_context(0x19b198);
    GkGuestCall call{run_on};
    int32_t status = -1;

    ctx.r[6] = 0;
    EXPECT_EQ(m2_guest_exit_guard_run(run_on, &ctx, &call, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx.r[3], 1u);

    ctx.r[6] = 9;
    EXPECT_EQ(m2_guest_exit_guard_run(run_on, &ctx, &call, &status), 1);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(g_recomp_tail_frame, nullptr) << "the tail-call frame pointer is restored";
    EXPECT_EQ(g_destroyed.load(), 2);
    EXPECT_EQ(m2_guest_exit_guard_run(nullptr, &ctx, &call, &status), 0);
    EXPECT_EQ(m2_guest_exit_unwind(3), 0) << "no frame";

    // Without a frame Exit is recorded and returns.
    testing::internal::CaptureStderr();
    gk_Exit(4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[m2k] exit#8 status=4 with no active task guard; request recorded, host process retained\n"),
              std::string::npos);
    int32_t pending = 0;
    EXPECT_EQ(m2_guest_exit_pending(&pending), 1);
    EXPECT_EQ(pending, 4);
    m2_guest_exit_pending_clear();
    EXPECT_EQ(m2_guest_exit_pending(&pending), 0);
}

TEST_F(GuestTaskTest, ThreadInheritsItsCreatorsPriority) {
    const struct {
        uint32_t entry;
        uint32_t child_pri;
    } cases[] = {
        {kEntryParent, 50},
        {kEntryParentAtZero, 200},  // nothing to inherit: the default
    };
    for (const auto& c : cases) {
        g_child_pri = 0;
        const Item parent = track(gk_spawn_task(c.entry, 50, 0, 0, 0, 0, 0, 0, 0, "CreateThread"));
        ASSERT_NE(parent, 0u);
        EXPECT_EQ(m2k_join_task(k_, parent), 0x77);
        EXPECT_EQ(g_child_pri.load(), c.child_pri) << std::hex << c.entry;
    }
}

// A new task starts in its creator's current directory: its record keeps
// the creator's path, and the task's own entry takes it when the body starts.
TEST_F(GuestTaskTest, ATaskStartsInItsCreatorsDirectory) {
    char saved[tessel::kCwdEntries][tessel::kCwdPathBytes];
    std::memcpy(saved, tessel::g_cwd_paths, sizeof saved);
    for (auto& path : tessel::g_cwd_paths) std::strcpy(path, "/a/stale/path/longer/than/the/new/one");
    std::strcpy(tessel::g_cwd_paths[0], "/remote/tracks");
    const Item t = track(gk_CreateThread(kEntryPlain, 0, 0, 0, 0));
    ASSERT_NE(t, 0u);
    const int32_t r = record_of(t);
    ASSERT_GE(r, 0);
    EXPECT_STREQ(g_gk.tasks[r].working_directory, "/remote/tracks");
    EXPECT_EQ(m2k_join_task(k_, t), 0x77);
    const std::string entered = tessel::g_cwd_paths[1 + ((t >> 4) & 0xFF)];
    std::memcpy(tessel::g_cwd_paths, saved, sizeof saved);
    EXPECT_EQ(entered, "/remote/tracks");
}

TEST_F(GuestTaskTest, CommandStringBecomesArgcAndArgvInTheArgumentPage) {
    g_.poke_string(0x5000, "  a \"b c\" d");
    uint32_t argc = 0, argv = 0;
    ASSERT_EQ(gk_task_cmdline_args(2, 0x5000, &argc, &argv), 1);
    const uint32_t page = 0x2C2000;
    EXPECT_EQ(argc, 3u);
    EXPECT_EQ(argv, page + 16) << "after the 11-byte string, rounded";
    const char* want[] = {"a", "b c", "d"};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t p = g_.peek32(argv + 4 * i);
        EXPECT_GE(p, page);
        EXPECT_LT(p, page + 12);
        EXPECT_EQ(g_.peek_string(p), want[i]);
    }
    EXPECT_EQ(g_.peek32(argv + 12), 0u);

    // An empty string gives no arguments, its list just the terminator.
    g_.poke_string(0x5800, "");
    ASSERT_EQ(gk_task_cmdline_args(2, 0x5800, &argc, &argv), 1);
    EXPECT_EQ(argc, 0u);
    EXPECT_EQ(argv, page + 8);
    EXPECT_EQ(g_.peek32(argv), 0u);

    std::string many;
    for (int i = 0; i < 65; ++i) many += "x ";
    g_.poke_string(0x6000, many);
    EXPECT_EQ(gk_task_cmdline_args(3, 0x6000, &argc, &argv), 0) << "a 65th token";
    // A longer string is cut to its first 1023 bytes.
    g_.poke_string(0x7000, std::string(1100, 'y'));
    ASSERT_EQ(gk_task_cmdline_args(3, 0x7000, &argc, &argv), 1);
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(argv, 0x2C3000u + 1024);
    EXPECT_EQ(g_.peek_string(g_.peek32(argv)), std::string(1023, 'y'));
    EXPECT_EQ(gk_task_cmdline_args(3, 0, &argc, &argv), 0);
    argc = argv = 0x5eed;
    EXPECT_EQ(gk_task_cmdline_args(M2K_MAX_TASKS, 0x5000, &argc, &argv), 0) << "no record past the last";
    EXPECT_EQ(argc, 0x5eedu);
    EXPECT_EQ(argv, 0x5eedu);
    EXPECT_EQ(gk_task_cmdline_args(3, 0x10000000, &argc, &argv), 0) << "a string past the end of memory";
    // A string may run to the last byte of memory.
    g_.poke8(0x0FFFFFFE, 'e');
    g_.poke8(0x0FFFFFFF, 'f');
    ASSERT_EQ(gk_task_cmdline_args(3, 0x0FFFFFFE, &argc, &argv), 1);
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(g_.peek_string(g_.peek32(argv)), "ef");
    ASSERT_EQ(gk_task_cmdline_args(3, 0x0FFFFFFF, &argc, &argv), 1) << "a string at the last byte";
    EXPECT_EQ(g_.peek_string(g_.peek32(argv)), "f");
    g_.poke8(0x0FFFFFFE, 0);
    g_.poke8(0x0FFFFFFF, 0);
    // Only address 0 is no string: one at address 1 is read.
    g_.poke_string(1, "low");
    ASSERT_EQ(gk_task_cmdline_args(3, 1, &argc, &argv), 1) << "a string at address 1";
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(g_.peek_string(g_.peek32(argv)), "low");
    g_.poke32(0, 0);
    g_.poke32(4, 0);

    // A task created with the command string gets them in r3 and r4.
    const Item t = track(gk_spawn_task(kEntryPlain, 100, 0, 0, 0, 0, 0x5000, 1, 0, "CreateTask"));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(m2k_join_task(k_, t), 0x77);
    EXPECT_EQ(g_seen_r3.load(), 3u);
    EXPECT_EQ(g_seen_r4.load(), 0x2C0000u + 16);
}

// CreateThreadVA takes the task's r3 and r4 from tags 14 and 15 among its
// two pairs (a later pair wins), prints its attempt and refuses an entry it
// cannot resolve.
TEST_F(GuestTaskTest, CreateThreadVaTakesItsArgumentsFromTags14And15) {
    struct Case {
        uint32_t tag1, value1, tag2, value2, r3, r4;
    } cases[] = {
        {14, 0x11, 15, 0x22, 0x11, 0x22}, {15, 0x22, 14, 0x11, 0x11, 0x22}, {14, 0x11, 16, 0x33, 0x11, 0},
        {13, 0x11, 15, 0x22, 0, 0x22},    {14, 1, 14, 2, 2, 0},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Item t = track(gk_CreateThreadVA(kEntryPlain, 0, 120, 0x4000, c.tag1, c.value1, c.tag2, c.value2));
        const int32_t joined = t ? m2k_join_task(k_, t) : -1;
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err.find("exit status message"), std::string::npos) << "no exit port was asked for: " << err;
        SCOPED_TRACE(testing::Message() << c.tag1 << ":" << c.value1 << " " << c.tag2 << ":" << c.value2);
        EXPECT_EQ(joined, 0x77);
        EXPECT_EQ(g_seen_r3.load(), c.r3);
        EXPECT_EQ(g_seen_r4.load(), c.r4);
        EXPECT_EQ(g_seen_pri.load(), 120u);
        const auto attempts = gkmsg::lines_starting(out, "[m2k] CreateThreadVA attempt ");
        EXPECT_EQ(attempts, std::vector<std::string>{gkmsg::printed(
                                "[m2k] CreateThreadVA attempt code=0x100100 pri=120 stack=0x4000 tags=%u:%#x %u:%#x",
                                c.tag1, c.value1, c.tag2, c.value2)});
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(gk_CreateThreadVA(kText + 0x7777, 0, 100, 0, 14, 1, 15, 2), 0u);
    EXPECT_EQ(gk_CreateThreadVA(0, 0, 100, 0, 14, 1, 15, 2), 0u);
    m2_guest_kernel_unbind();
    EXPECT_EQ(gk_CreateThreadVA(kEntryPlain, 0, 100, 0, 14, 1, 15, 2), 0u);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    const auto fails = gkmsg::lines_starting(testing::internal::GetCapturedStdout(), "[m2k] CreateThreadVA fail: ");
    EXPECT_EQ(fails, (std::vector<std::string>{"[m2k] CreateThreadVA fail: unknown entry 0x107777 module=0",
                                               "[m2k] CreateThreadVA fail: unknown entry 0 module=0",
                                               "[m2k] CreateThreadVA fail: not bound"}));
}

// With the input diagnostics on, CreateThread prints its arguments first,
// also when it then fails (the switch is read once per process).
TEST_F(GuestTaskTest, CreateThreadLineShowsItsArguments) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        g_gk_selector_pc = 0x8180;
        testing::internal::CaptureStderr();
        CHECK_THAT(c, gk_CreateThread(kText + 0x7777, 0x55, 0x66, 0x4000, 0x77) == 0u);
        const std::vector<std::string> want = {
            "[gk-input] CreateThread pc=0x8180 code=0x107777 name=0x55 pri=0x66 stack=0x4000 tags=0x77"};
        CHECK_THAT(c, gkmsg::lines_starting(testing::internal::GetCapturedStderr(), "[gk-input] CreateThread ") == want);
    });
}

TEST_F(GuestTaskTest, StagedArgumentsGoToExactlyOneTask) {
    g_gk_main_argc = 2;
    g_gk_main_argv_ea = 0x1C0000;
    const Item first = track(gk_CreateThread(kEntryPlain, 0, 100, 0, 0));
    EXPECT_EQ(m2k_join_task(k_, first), 0x77);
    EXPECT_EQ(g_seen_r3.load(), 2u);
    EXPECT_EQ(g_seen_r4.load(), 0x1C0000u);
    const Item second = track(gk_CreateThread(kEntryPlain, 0, 100, 0, 0));
    EXPECT_EQ(m2k_join_task(k_, second), 0x77);
    EXPECT_EQ(g_seen_r3.load(), 0u);
    EXPECT_EQ(g_seen_r4.load(), 0u);
    g_gk_main_argc = 0;
}

// A task call given either argument tag or a command-line tag (even an
// empty one) starts its task with those and leaves the staged arguments for
// a later task; one given none takes them.
TEST_F(GuestTaskTest, ArgumentTagsLeaveTheStagedArgumentsAlone) {
    g_.poke_string(0x6F00, "driving/game");
    const uint32_t game_module = gk_OpenModule(0x6F00, 0, 0);
    ASSERT_EQ(game_module, (1u << 12) | 8u);
    const struct {
        uint32_t tag, value, r3, r4;
    } cases[] = {{14, 0x11, 0x11, 0}, {15, 0x22, 0, 0x22}, {16, 0, 0, 0}, {0, 0, 2, 0x1C0000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tag);
        g_gk_main_argc = 2;
        g_gk_main_argv_ea = 0x1C0000;
        const Item t = track(gk_CreateTaskVA(game_module, 0, k.tag, k.value, 0, 0, 0, 0));
        ASSERT_NE(t, 0u);
        ASSERT_LT(t, 0xFFFFFFF0u);
        EXPECT_EQ(m2k_join_task(k_, t), 0x77);
        EXPECT_EQ(g_seen_r3.load(), k.r3);
        EXPECT_EQ(g_seen_r4.load(), k.r4);
        EXPECT_EQ(g_gk_main_argv_ea, k.tag ? 0x1C0000u : 0u) << "the staged arguments kept";
    }
    g_gk_main_argc = 0;
    g_gk_main_argv_ea = 0;
}

TEST_F(GuestTaskTest, TaskCallsCheckTagsAndModules) {
    const uint32_t game_module = (1u << 12) | 8u;
    EXPECT_EQ(gk_CreateTaskVA(game_module, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFFu) << "module not opened yet";
    g_.poke_string(0x6F00, "driving/game");
    ASSERT_EQ(gk_OpenModule(0x6F00, 0, 0), game_module);
    EXPECT_EQ(gk_CreateTaskVA(game_module, 0, 7, 1, 0, 0, 0, 0), 0xFFFFFFFDu) << "unknown tag 7";
    EXPECT_EQ(gk_CreateTaskVA(game_module, 0, 14, 1, 15, 2, 16, 0), 0xFFFFFFFDu) << "a third tag";
    // Two tags and no third: both arguments reach the task.
    const Item two_tags = track(gk_CreateTaskVA(game_module, 0, 14, 0x31, 15, 0x32, 0, 0));
    ASSERT_NE(two_tags, 0u);
    ASSERT_LT(two_tags, 0xFFFFFFF0u);
    EXPECT_EQ(m2k_join_task(k_, two_tags), 0x77);
    EXPECT_EQ(g_seen_r3.load(), 0x31u);
    EXPECT_EQ(g_seen_r4.load(), 0x32u);
    EXPECT_EQ(gk_CreateTaskVA((2u << 12) | 8u, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFFu) << "stale module";
    EXPECT_EQ(gk_CreateTaskVA(game_module, 0, 19, 0x1234, 0, 0, 0, 0), 0xFFFFFFFFu) << "tag 19 not a port";

    // Tag list in guest memory: tags 14 and 15 and an ignored high tag (the
    // lowest one ignored).
    const uint32_t list = 0x7000;
    g_.poke32(list + 0, 14);
    g_.poke32(list + 4, 0x11);
    g_.poke32(list + 8, 0x10000);
    g_.poke32(list + 12, 0);
    g_.poke32(list + 16, 15);
    g_.poke32(list + 20, 0x22);
    g_.poke32(list + 24, 0);
    const Item t = track(gk_CreateTask(game_module, 0, list));
    ASSERT_NE(t, 0u);
    ASSERT_LT(t, 0xFFFFFFF0u);
    ASSERT_EQ(m2k_lock(k_), 0);
    const Item exit_port = k_->tasks[(t >> 4) & 0xFF].exit_notify_port;
    m2k_unlock(k_);
    EXPECT_EQ(exit_port, 0u) << "without tag 19 the task's end is told to no port";
    EXPECT_EQ(m2k_join_task(k_, t), 0x77) << "the module's main entry ran";
    EXPECT_EQ(g_seen_r3.load(), 0x11u);
    EXPECT_EQ(g_seen_r4.load(), 0x22u);

    for (const uint32_t refused : {9u, 0xFFFFu}) {  // tags below 0x10000 that no task call takes
        g_.poke32(list + 8, refused);
        EXPECT_EQ(gk_CreateTask(game_module, 0, list), 0xFFFFFFFDu) << std::hex << refused;
    }
    for (uint32_t i = 0; i < 32; ++i) {
        g_.poke32(0x8000 + 8 * i, 1);
        g_.poke32(0x8000 + 8 * i + 4, i);
    }
    g_.poke32(0x8000 + 8 * 32, 0);
    EXPECT_EQ(gk_CreateTask(game_module, 0, 0x8000), 0xFFFFFFFDu) << "a 32nd pair";

    // A list may end in the last pair of guest memory; one that runs past it
    // is refused.
    constexpr uint32_t kTop = 0x10000000u - 16;
    g_.poke32(kTop, 1);
    g_.poke32(kTop + 8, 0);
    const Item at_top = track(gk_CreateTask(game_module, 0, kTop));
    ASSERT_NE(at_top, 0u);
    ASSERT_LT(at_top, 0xFFFFFFF0u);
    EXPECT_EQ(m2k_join_task(k_, at_top), 0x77);
    // The pair past guest memory is not read, not even when what a read
    // there answers would end the list.
    g_.poke32(kTop + 8, 1);
    uint8_t used[256];
    std::memcpy(used, _m2_oob_shadow_used, sizeof used);
    m2_oob_shadow_write(0x10000000u, 0);
    EXPECT_EQ(gk_CreateTask(game_module, 0, kTop), 0xFFFFFFFDu) << "no end inside guest memory";
    std::memcpy(_m2_oob_shadow_used, used, sizeof used);

    // A name must be readable; tag 16 (a command line) is taken.
    EXPECT_EQ(gk_CreateTaskVA(game_module, 0x10000000, 0, 0, 0, 0, 0, 0), 0xFFFFFFFDu) << "name past guest memory";
    g_.poke_string(0x6E00, "game -x");
    g_.poke_string(0x6E40, "named");
    const Item with_cmd = track(gk_CreateTaskVA(game_module, 0x6E40, 16, 0x6E00, 0, 0, 0, 0));
    ASSERT_NE(with_cmd, 0u);
    ASSERT_LT(with_cmd, 0xFFFFFFF0u);
    EXPECT_EQ(m2k_join_task(k_, with_cmd), 0x77);
    // The lowest address past 0 is an ordinary (here empty) name.
    g_.poke32(0, 0);
    const Item low_name = track(gk_CreateTaskVA(game_module, 1, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(low_name, 0u);
    ASSERT_LT(low_name, 0xFFFFFFF0u);
    EXPECT_EQ(m2k_join_task(k_, low_name), 0x77);
    // Unbound, a tag list is not read: its tags are refused as a whole.
    g_.poke32(0x7100, 14);
    g_.poke32(0x7104, 1);
    g_.poke32(0x7108, 0);
    m2_guest_kernel_unbind();
    const uint32_t unbound = gk_CreateTask(game_module, 0, 0x7100);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
    EXPECT_EQ(unbound, 0xFFFFFFFDu);
}

// The game's and the launcher's tasks become the main task; one the shell
// module starts does not, so the shell goes on waiting for the application.
TEST_F(GuestTaskTest, AShellTaskIsNotPublishedAsTheMainTask) {
    constexpr uint32_t kShellText = 0x300000;
    prog_.add_text(tessel::kModuleBoot, kShellText, 0x1000);
    prog_.add_function(tessel::kModuleBoot, kShellText, plain_fn);
    g_.poke_string(0x6F00, "zolt_shell");
    const uint32_t shell = gk_OpenModule(0x6F00, 0, 0);
    ASSERT_LT(shell, 0xFFFFFFF0u);
    const uint32_t main_before = g_main_thread, seq_before = g_main_publish_seq;
    const Item t = track(gk_CreateTaskVA(shell, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(t, 0u);
    ASSERT_LT(t, 0xFFFFFFF0u);
    EXPECT_EQ(m2k_join_task(k_, t), 0x77) << "the shell's entry ran";
    EXPECT_EQ(g_main_publish_seq, seq_before);
    EXPECT_EQ(g_main_thread, main_before);

    g_.poke_string(0x6F00, "driving/game");
    const uint32_t game = gk_OpenModule(0x6F00, 0, 0);
    ASSERT_LT(game, 0xFFFFFFF0u);
    const Item main = track(gk_CreateTaskVA(game, 0, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(main, 0u);
    EXPECT_EQ(g_main_publish_seq, seq_before + 1);
    EXPECT_EQ(g_main_thread, main);
    EXPECT_EQ(m2k_join_task(k_, main), 0x77);
    m2_guest_restore_main_task(main_before);
}

// With no image registered for a module its main entry is the bare entry
// offset: the shell's (offset 0) is refused before any lookup, the game's is
// looked up at its offset and not found.
class TaskWithoutImageTest : public GkStateTest {};

TEST_F(TaskWithoutImageTest, AModuleWithoutAnImageHasItsBareMainEntry) {
    ASSERT_EQ(tessel::registered_guest_image(tessel::kModuleBoot), nullptr);
    ASSERT_EQ(tessel::registered_guest_image(tessel::kModuleGame), nullptr);
    g_.poke_string(0x6F00, "zolt_shell");
    const uint32_t shell = gk_OpenModule(0x6F00, 0, 0);
    g_.poke_string(0x6F00, "driving/game");
    const uint32_t game = gk_OpenModule(0x6F00, 0, 0);
    ASSERT_LT(shell, 0xFFFFFFF0u);
    ASSERT_LT(game, 0xFFFFFFF0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_CreateTaskVA(shell, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gk_CreateTaskVA(game, 0, 0, 0, 0, 0, 0, 0), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gkmsg::lines_starting(err, "[m2k] CreateTask fail: unresolved"),
              (std::vector<std::string>{"[m2k] CreateTask fail: unresolved entry=0x1ef6c preferred-module=0"}))
        << err;
}

// A task whose thread cannot start gives its module reference back: the
// module closed afterwards is retired, as if the task had never been asked.
TEST_F(GuestTaskTest, ATaskThatCannotStartGivesBackItsModule) {
    g_.poke_string(0x6F00, "driving/game");
    const uint32_t game = gk_OpenModule(0x6F00, 0, 0);
    ASSERT_LT(game, 0xFFFFFFF0u);
    const tessel::gk::GkModuleRecord& m = tessel::gk::module_state().modules[tessel::kModuleGame];
    const uint32_t refs = m.task_refs;
    m2k_fail_thread_start_after(k_, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_CreateTaskVA(game, 0, 0, 0, 0, 0, 0, 0), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    m2k_fail_thread_start_after(k_, -1);
    EXPECT_NE(err.find("CreateTask fail: task creation returned NONE"), std::string::npos) << err;
    EXPECT_EQ(m.task_refs, refs);
    EXPECT_EQ(gk_CloseModule(game), 0u);
    uint32_t open_count = 0;
    EXPECT_LT(gk_module_find_item(game, &open_count), 0) << "the closed module is retired";
    for (const GuestTaskRecord& r : g_gk.tasks) EXPECT_EQ(r.in_use, 0) << "no record left behind";
}

TEST_F(GuestTaskTest, SpawnRefusals) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_CreateThread(kText + 0x7777, 0, 0, 0, 0), 0u);
    EXPECT_EQ(gk_spawn_task(kEntryPlain, 0, 0, (5u << 12) | 8u, 0, 0, 0, 0, 0, "CreateTask"), 0u);
    EXPECT_EQ(gk_spawn_task(0, 0, 0, 0, 0, 0, 0, 0, 0, "NoEntry"), 0u);  // refused before any lookup
    EXPECT_EQ(gk_spawn_task(kText + 0x7778, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("NoEntry"), std::string::npos) << err;
    EXPECT_NE(err.find("[m2k] CreateThread fail: unresolved entry=0x107777 preferred-module=0\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[m2k] CreateTask fail: stale module Item 0x5008\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[m2k]  fail: unresolved entry=0x107778 preferred-module=0\n"), std::string::npos)
        << "a call without a label: " << err;
    for (const GuestTaskRecord& r : g_gk.tasks) EXPECT_EQ(r.in_use, 0) << "nothing left behind";
}

// The task body refuses a record it cannot run. One whose resume point names
// no function gives its module back and leaves the thread's module as it was.
TEST_F(GuestTaskTest, TaskBodyRefusesRecordsItCannotRun) {
    EXPECT_EQ(gk_task_body(k_, nullptr), -1);
    const auto outside = std::make_unique<GuestTaskRecord>();
    outside->host_function = plain_fn;
    EXPECT_EQ(gk_task_body(k_, outside.get()), -1) << "a record outside the table";
    GuestTaskRecord& rec = g_gk.tasks[M2K_MAX_TASKS - 1];
    ASSERT_EQ(rec.in_use, 0);
    rec.host_function = plain_fn;
    rec.module_slot = tessel::gk::kModuleSlots;
    EXPECT_EQ(gk_task_body(k_, &rec), -1) << "a module slot past the last";

    const tessel::gk::GkModuleRecord& m = tessel::gk::module_state().modules[tessel::kModuleGame];
    const uint32_t refs = m.task_refs;
    rec.module_slot = tessel::kModuleGame;
    rec.module_item = gk_module_task_retain(tessel::kModuleGame);
    rec.resume_function = kText + 0x7770;
    const uint32_t saved = gk_module_tls_get();
    gk_module_tls_set(tessel::kModuleBoot);
    const int32_t rc = gk_task_body(k_, &rec);
    const uint32_t after = gk_module_tls_get();
    gk_module_tls_set(saved);
    const bool held = rec.module_item != 0;
    std::memset(&rec, 0, sizeof(rec));
    ASSERT_TRUE(held);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(after, tessel::kModuleBoot);
    EXPECT_EQ(m.task_refs, refs);
    EXPECT_EQ(gk_current_task_record(), -1) << "the refused record is not left as the thread's";
}

// The body names its record to the code it runs and forgets it on the way
// out: the thread that ran it has no record or module afterwards.
uint64_t own_record_fn(PPCContext* ctx) {
    ctx->r[3] = static_cast<uint32_t>(gk_current_task_record());
    return 0;
}

TEST_F(GuestTaskTest, ABodyRunOnAHostThreadLeavesItWithoutARecord) {
    GuestTaskRecord& rec = g_gk.tasks[M2K_MAX_TASKS - 1];
    ASSERT_EQ(rec.in_use, 0);
    rec.in_use = 1;
    rec.host_function = own_record_fn;
    rec.guest_entry = kText + 0x840;
    rec.module_slot = tessel::kModuleGame;
    const int32_t rc = gk_task_body(k_, &rec);
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(rc, static_cast<int32_t>(M2K_MAX_TASKS - 1));
    EXPECT_EQ(gk_current_task_record(), -1);
    uint32_t slot = 77;
    EXPECT_EQ(gk_task_current_module(&slot, nullptr), 0);
    EXPECT_EQ(slot, 77u);
}

// Code run by a task sees the module item the task holds; a task holding none
// sees its slot's current item.
uint64_t current_module_item_fn(PPCContext* ctx) {
    ctx->r[3] = gk_current_module_item();
    return 0;
}

TEST_F(GuestTaskTest, ABodySeesItsTasksModuleItemOrElseTheSlotsCurrentOne) {
    const struct {
        uint32_t held, seen;
    } cases[] = {{0, 0x1008}, {0x2008, 0x2008}};
    for (const auto& c : cases) {
        GuestTaskRecord& rec = g_gk.tasks[M2K_MAX_TASKS - 1];
        ASSERT_EQ(rec.in_use, 0);
        rec.in_use = 1;
        rec.host_function = current_module_item_fn;
        rec.guest_entry = kText + 0x840;
        rec.module_slot = tessel::kModuleGame;
        rec.module_item = c.held;
        const int32_t rc = gk_task_body(k_, &rec);
        std::memset(&rec, 0, sizeof rec);
        EXPECT_EQ(static_cast<uint32_t>(rc), c.seen) << std::hex << c.held;
    }
}

TEST_F(GuestTaskTest, TwelveLiveTasksFillTheRecordsAndAnEndedOneIsRecycled) {
    Item tasks[M2K_MAX_TASKS];
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        tasks[i] = track(gk_spawn_task(kEntryBlock, 100, 0, 0, 0, 0, 0, 0, 0, "CreateThread"));
        ASSERT_NE(tasks[i], 0u) << i;
    }
    ASSERT_TRUE(gkt::wait_until([&] { return g_runs.load() == M2K_MAX_TASKS; }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_CreateThread(kEntryPlain, 0, 0, 0, 0), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[m2k] CreateThread fail: no task slot\n"),
              std::string::npos);

    ASSERT_EQ(m2k_send_signal(k_, tasks[4], 8), 0);
    ASSERT_EQ(m2k_join_task(k_, tasks[4]), 0);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(tasks[4]); }));
    const Item again = track(gk_CreateThread(kEntryPlain, 0, 0, 0, 0));
    ASSERT_NE(again, 0u);
    EXPECT_EQ(record_of(again), 4);
    uint32_t state = 0;
    EXPECT_NE(m2k_query_task(k_, tasks[4], &state, nullptr), 0) << "the old kernel task was deleted";
    EXPECT_EQ(m2k_join_task(k_, again), 0x77);
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i)
        if (i != 4) {
            EXPECT_EQ(m2k_send_signal(k_, tasks[i], 8), 0);
        }
}

using HandlerTableTest = ::testing::Test;

TEST_F(HandlerTableTest, NinetyNineFilledSlotsBuiltOnce) {
    const KernelHandlerTable* t = m2_guest_kernel_handlers();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(m2_guest_kernel_handlers(), t);
    for (uint32_t i = 0; i < GK_KERNEL_HANDLER_SLOTS; ++i) EXPECT_NE(t->slots[i], nullptr) << i;
    EXPECT_EQ(t->slots[GK_SLOT_GET_MSG], t->slots[GK_SLOT_GET_THIS_MSG]);
    EXPECT_EQ(m2_guest_kernel_handler_function(GK_SLOT_EXIT), reinterpret_cast<const void*>(gk_Exit));
    EXPECT_EQ(m2_guest_kernel_handler_function(GK_SLOT_CHECK_ITEM), reinterpret_cast<const void*>(gk_CheckItem));
    EXPECT_EQ(m2_guest_kernel_handler_function(74), reinterpret_cast<const void*>(gk_CheckItemNode));
    EXPECT_EQ(m2_guest_kernel_handler_function(54), reinterpret_cast<const void*>(gk_CreateThread));
    EXPECT_EQ(m2_guest_kernel_handler_function(97), reinterpret_cast<const void*>(gk_SetItemPri));
    // Past the last slot nothing is read: no handler, no function.
    for (const uint32_t past : {GK_KERNEL_HANDLER_SLOTS, GK_KERNEL_HANDLER_SLOTS + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(m2_guest_kernel_handler(past), nullptr) << past;
        EXPECT_EQ(m2_guest_kernel_handler_function(past), nullptr) << past;
    }
    // Slot 94 answers 1 through its own signature.
    EXPECT_EQ(reinterpret_cast<uint32_t (*)(void)>(t->slots[94])(), 1u);
    // A handler without a result (ReleaseSpinLock) answers 0 through its
    // slot's one-word type.
    EXPECT_EQ(reinterpret_cast<uint32_t (*)(uint32_t)>(t->slots[69])(0x1000), 0u);
    // The two integer-to-float slots: one word in, a float out, signed and
    // unsigned.
    using FloatSlot = float (*)(uint32_t);
    EXPECT_EQ(reinterpret_cast<FloatSlot>(t->slots[51])(0xFFFFFFFDu), -3.0f);
    EXPECT_EQ(reinterpret_cast<FloatSlot>(t->slots[52])(0xFFFFFFFDu), 4294967296.0f);
}

// Every slot's thunk takes exactly the words the kernel dispatch passes it
// (the dispatch casts the slot to that type); slot 73, which no ordinal
// reaches, takes its item.
TEST_F(HandlerTableTest, EachSlotTakesTheWordsTheDispatchPasses) {
    for (uint32_t s = 0; s < GK_KERNEL_HANDLER_SLOTS; ++s) {
        uint32_t nargs = 0;
        tessel::KernelResult result{};
        if (!tessel::kernel_slot_shape(s, &nargs, &result)) {
            EXPECT_EQ(s, GK_SLOT_CHECK_ITEM);
            continue;
        }
        EXPECT_EQ(m2_guest_kernel_handler_words(s), result == tessel::KernelResult::F1 ? 1u : nargs) << "slot " << s;
    }
    EXPECT_EQ(m2_guest_kernel_handler_words(GK_SLOT_CHECK_ITEM), 1u);
    EXPECT_EQ(m2_guest_kernel_handler_words(GK_KERNEL_HANDLER_SLOTS), 0u);
}

// A slot's function or word count asked for first, in a process that has not
// built the table yet, builds it.
TEST_F(HandlerTableTest, TheFirstQueryOfAProcessBuildsTheTable) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        CHECK_THAT(c, m2_guest_kernel_handler_function(54) == reinterpret_cast<const void*>(gk_CreateThread));
    });
    RUN_ISOLATED([](boot_test::Checks& c) { CHECK_THAT(c, m2_guest_kernel_handler_words(GK_SLOT_CHECK_ITEM) == 1u); });
}

}  // namespace
