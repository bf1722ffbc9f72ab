// Test bed for translated code (the game under game/, the boot program and
// the shooter under guests/): the program's real dispatch rows on a
// zero-filled guest memory, with fakes around them.
//
// Usage:
//
//     #include "support/translated_bed.h"
//     using namespace tessel::testbed;
//
//     TEST(Zones, AllocFailsWhenFull) {
//         TranslatedBed bed;                       // game rows, slot 0
//         bed.guest().poke32(0x187724, 1);         // plant G words and records
//         bed.fake(0x125f24, [](PPCContext* c) {   // a callee of your own
//             c->r[3] = 0;
//         });
//         bed.kernel(2, [](PPCContext* c) {        // script kernel AllocMem
//             return c->r[3] == 0 ? 0u : 0x500000u;
//         });
//         bed.ctx()->r[3] = 100;
//         RunResult r = bed.run(0x1260ec);         // mem_alloc
//         EXPECT_FALSE(r.exited);                  // returned; r.status on exit
//         EXPECT_TRUE(r.abi_kept) << r.abi_diff;   // r1, r14-r31, f14-f31
//         EXPECT_EQ(bed.ctx()->r[3], 0u);
//         EXPECT_NE(bed.printed().find("..."), std::string::npos);
//         auto calls = bed.selectors(1, 309);       // the ordered log, filtered
//     }
//
// - One bed at a time per process; it takes the guest registry, the kernel
//   handler table, the selector observer and the guest-print sink for its
//   lifetime and gives them back at its end.
// - Fakes (fake()) are registered before the program's rows, so a fake wins
//   over a real function at the same address; each call of a fake is logged
//   with its address, LR, r3-r8 and f1-f2 before the fake runs. A fake with
//   no body returns with r3 = 0.
// - The kernel table starts as the real kernel folio's handlers (memory and
//   string calls, __itof/__utof, printf/sprintf, the heap over this guest's
//   memory, Exit through the exit guard). kernel(ordinal, fn) replaces one
//   ordinal; fn's result goes to r3 (for __itof/__utof: its bits to f1).
//   Guest printf and vcprintf text collects in printed().
// - Every selector call of any folio is logged in order with the guest
//   calls: folio, ordinal, call-site pc and r3-r10, f1-f2.
// - run(addr) calls the function at addr through the dispatch path inside
//   an exit guard, and checks the callee-saved registers afterwards.
//   call(addr, {r3, r4, ...}, {f1, f2, ...}) sets the arguments, runs, fails
//   the test when the guest exited or a callee-saved register changed, and
//   returns r3 (last() holds the run's result).
// - log_rows() logs the calls of real rows as well (any call that reaches a
//   row through the dispatch path, the run's own function included), in
//   order with the rest.
// - add_row(addr, fn) adds a translated function of the test's own as a row.
// - site(pc, fn) answers every selector call from call site pc with fn's
//   result in r3, in place of the selector path (the special sites the path
//   answers itself, such as 0x1c254, included); selector(folio, ordinal, fn)
//   answers one selector from every call site.
// - Other programs: TranslatedBed bed(kModuleShooter, 0x2c0000, 0x123e8).
// - GameFolders gives a data folder and a card folder on the real
//   filesystem folio; FakeGState a graphics state whose appended words read
//   back; ScopedHooks swaps entries of g_game_hooks for a test.
// - KernelBed (support/kernel_bed.h) is this bed with the real kernel bound
//   and a data folder, for tests that need real files, ports, signals or
//   timers; BumpAllocator (support/bump_allocator.h) hands out guest memory
//   for fake allocators.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "game/game_hooks.h"
#include "support/guest_testbed.h"

namespace tessel::testbed {

// One entry of the ordered log.
struct CallRecord {
    enum class Kind { Guest, Selector } kind;
    uint32_t addr = 0;  // guest calls: the callee
    uint32_t lr = 0;    // guest calls: LR as the callee saw it
    uint32_t folio = 0, ordinal = 0, pc = 0;  // selector calls
    uint32_t regs[8] = {};                    // r3..r10
    float f1 = 0, f2 = 0;
    uint32_t r(unsigned n) const { return regs[n - 3]; }
};

struct RunResult {
    bool exited = false;   // the guest Exit ended the call
    int32_t status = 0;    // Exit's status
    bool abi_kept = true;  // r1, r14-r31 and f14-f31 as before the call
    std::string abi_diff;  // what changed, for the failure message
    uint64_t host_return = 0;  // the function's own return to the host (0: a plain return)
};

// Differences in the registers a guest function keeps for its caller:
// r1, r14-r31 and f14-f31 (bit for bit). Empty when kept.
std::string callee_saved_diff(const PPCContext& before, const PPCContext& after);

class TranslatedBed {
public:
    using Fake = std::function<void(PPCContext*)>;
    using KernelFn = std::function<uint32_t(PPCContext*)>;

    explicit TranslatedBed(uint32_t slot = kModuleGame, uint32_t text_base = 0x100000u,
                           uint32_t text_size = 0x7606cu);
    ~TranslatedBed();
    TranslatedBed(const TranslatedBed&) = delete;
    TranslatedBed& operator=(const TranslatedBed&) = delete;

    TestGuest& guest() { return guest_; }
    PPCContext* ctx() { return guest_.ctx(); }
    uint32_t slot() const { return slot_; }

    // A fake guest function at addr (replacing any earlier fake there).
    void fake(uint32_t addr, Fake fn = {});
    // Runs fn on each call of the selector (folio, ordinal) before it is
    // served; fn may change the registers it is served with (a refusal
    // faked through a bad argument, say).
    void before_selector(uint32_t folio, uint32_t ordinal, Fake fn);
    // Replaces a kernel ordinal's handler; default_kernel undoes it.
    void kernel(uint32_t ordinal, KernelFn fn);
    void default_kernel(uint32_t ordinal);

    // Runs the function at addr on ctx() (or on c, which must use this
    // guest's memory) inside an exit guard.
    RunResult run(uint32_t addr);
    RunResult run_on(PPCContext& c, uint32_t addr);
    // Runs the function at addr with r3, r4, ... = args and f1, f2, ... =
    // fargs (at most eight each); the test fails when the guest exited or a
    // callee-saved register changed. Returns r3.
    uint32_t call(uint32_t addr, std::initializer_list<uint32_t> args = {},
                  std::initializer_list<float> fargs = {});
    // The result of the last run or call.
    const RunResult& last() const { return last_; }

    // A translated function of the test's own as a row at addr (a fake
    // wins over it; its calls are logged only under log_rows).
    void add_row(uint32_t addr, RecompFn fn);
    // Logs the calls into real rows as well (off by default).
    void log_rows(bool on = true);
    // Real rows are entered through the bed, which checks that each returns
    // to the host with 0; plain_rows registers them as they are instead.
    void plain_rows(bool on = true);
    // Answers every selector call from call site pc: fn's result goes to r3
    // and the selector path is not entered. The call is still logged.
    void site(uint32_t pc, KernelFn fn);
    // Answers every call of the selector (folio, ordinal) that no site()
    // answers, wherever it is made from: fn's result goes to r3 and the
    // selector path is not entered. For a folio the bed does not serve
    // (the audio folio, the MPEG decoder folio). The call is still logged.
    void selector(uint32_t folio, uint32_t ordinal, KernelFn fn);

    // Leaves the calls of one selector out of the log (a scenario that
    // makes millions of them).
    void unlogged(uint32_t folio, uint32_t ordinal) { unlogged_.push_back({folio, ordinal}); }

    const std::vector<CallRecord>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // The logged calls of one address (fakes; real rows under log_rows) /
    // one selector, in order.
    std::vector<CallRecord> calls_to(uint32_t addr) const;
    std::vector<CallRecord> selectors(uint32_t folio, uint32_t ordinal) const;
    // The call-site words of the logged calls: a selector call's own pc, a
    // guest call's return address as its callee saw it. Selector calls are
    // all taken; `guest` picks the guest calls (the routines under test
    // call one another too). In order, or grouped by callee (selector calls
    // under their ordinal).
    using CallPick = std::function<bool(const CallRecord&)>;
    std::vector<uint32_t> call_sites(const CallPick& guest) const;
    void add_call_sites(std::map<uint32_t, std::set<uint32_t>>& by_callee, const CallPick& guest) const;

    const std::string& printed() const { return printed_; }
    void clear_printed() { printed_.clear(); }

    // Registers the program's rows and the fakes now (run does it itself).
    void sync();

    // Used by the trampolines.
    static TranslatedBed* active();
    void note_guest_call(uint32_t addr, const PPCContext* c);
    void note_selector(const PPCContext* c, uint32_t folio, uint32_t ordinal, uint32_t pc);
    void call_row(size_t index, PPCContext* c);
    bool answer_site(PPCContext* c, uint32_t pc);
    bool answer_ordinal(PPCContext* c, uint32_t folio, uint32_t ordinal);
    void run_selector_hooks(PPCContext* c, uint32_t folio, uint32_t ordinal);
    void call_fake(size_t index, PPCContext* c);
    uint32_t call_kernel(uint32_t slot, PPCContext* c);
    void append_printed(const char* text, size_t len) { printed_.append(text, len); }

private:
    struct FakeEntry {
        uint32_t addr;
        Fake fn;
    };
    void install_kernel_table();

    TestGuest guest_;
    uint32_t slot_, text_base_, text_size_;
    GuestImageDescriptor text_{};
    struct SelectorHook {
        uint32_t folio, ordinal;
        Fake fn;
    };
    struct SiteAnswer {
        uint32_t pc;
        KernelFn fn;
    };
    struct OrdinalAnswer {
        uint32_t folio, ordinal;
        KernelFn fn;
    };
    std::vector<FakeEntry> fakes_;
    std::vector<DispatchEntry> own_rows_;
    std::vector<DispatchEntry> logged_rows_;  // by row entry
    std::vector<SiteAnswer> sites_;
    std::vector<OrdinalAnswer> ordinals_;
    bool log_rows_ = false;
    bool plain_rows_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> unlogged_;  // (folio, ordinal)
    RunResult last_;
    std::vector<SelectorHook> selector_hooks_;
    std::vector<KernelFn> scripted_;  // by handler slot
    std::vector<CallRecord> log_;
    std::string printed_;
    bool dirty_ = true;
    int kernel_record_ = 0;  // stands in for the kernel record of the bound services
};

// The Exit status of a run ended by bounded_steps.
constexpr int32_t kStepBoundStatus = 0x5eb0;

// A fake that ends the run through the guest Exit (RunResult.exited, status
// kStepBoundStatus) on its call number n + 1, and otherwise runs fn: a
// routine that should call it at most n times is shown to return within
// that bound, and one that would go on without end (or over a wrapped
// count) fails in bounded time instead of hanging the test.
//
//     bed.fake(kCallee, bounded_steps(64));
//     EXPECT_FALSE(bed.run(kRoutine).exited);
TranslatedBed::Fake bounded_steps(uint32_t n, TranslatedBed::Fake fn = {});

// A game-data folder and a card folder in a temporary folder, with the
// filesystem folio serving them until the end of the object.
class GameFolders {
public:
    GameFolders();
    ~GameFolders();
    GameFolders(const GameFolders&) = delete;
    GameFolders& operator=(const GameFolders&) = delete;

    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& card() const { return card_; }
    // Writes a file below the data folder (creating folders); returns its path.
    std::filesystem::path write_data(const std::string& rel, const std::string& bytes) const;

private:
    TempDir root_;
    std::filesystem::path data_, card_;
    void* shim_;
};

// Closes every raw file and directory the filesystem folio holds and
// forgets its current directories (between tests).
void reset_filesystem_state();

// A graphics state record in guest memory: word +8 is the write pointer of
// its command list, word +52 the destination bitmap. words() reads back
// what was appended since construction.
class FakeGState {
public:
    FakeGState(TestGuest& g, uint32_t record, uint32_t list, uint32_t dest_bitmap = 0);
    uint32_t address() const { return record_; }
    uint32_t list() const { return list_; }
    std::vector<uint32_t> words() const;

private:
    TestGuest& g_;
    uint32_t record_, list_;
};

// Swaps entries of g_game_hooks for one test; the whole table is restored
// at the end.
class ScopedHooks {
public:
    ScopedHooks() : saved_(g_game_hooks) {}
    ~ScopedHooks() { g_game_hooks = saved_; }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
    GameHooks& hooks() { return g_game_hooks; }

private:
    GameHooks saved_;
};

}  // namespace tessel::testbed
