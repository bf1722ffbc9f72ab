/*
 * Runs translated guest functions under test control and records what they call. Each run first
 * lets sync() rebuild the guest registry if something changed, then enters the function through an
 * exit guard and compares the registers it must preserve. Fakes, wrapped rows and scripted kernel
 * handlers are plain function pointers generated per index, which find the bed through one
 * process-wide pointer and hand it their index. Selector calls arrive through an observer, which
 * logs them and runs hooks, and an answerer, which may serve them instead of the selector path.
 * Because these bindings are global, the constructor claims them and the destructor releases them.
 */
#include "support/translated_bed.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "devices/fs/filesystem_shim.h"
#include "devices/fs/fs_cwd.h"
#include "devices/fs/fs_folio.h"
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_print.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_answer.h"
#include "runtime/selector_path.h"
#include "runtime/translated.h"

namespace tessel::testbed {
namespace {

// The generated entries and callbacks carry no bed pointer, so they reach the bed through this.
// The constructor sets it before installing them, and the destructor clears it last.
TranslatedBed* g_active = nullptr;

// ---- fake guest functions: a fixed pool of entries, one per fake ------------

constexpr size_t kFakeSlots = 256;

// A RecompFn is a plain function pointer with no room for captured state, so the index is fixed at
// compile time: fake_entry<3> always means fakes_[3].
template <size_t I>
uint64_t fake_entry(PPCContext* ctx) {
    if (TranslatedBed* bed = TranslatedBed::active()) bed->call_fake(I, ctx);
    return 0;
}

template <size_t... I>
constexpr std::array<RecompFn, sizeof...(I)> fake_entries(std::index_sequence<I...>) {
    return {fake_entry<I>...};
}
constexpr std::array<RecompFn, kFakeSlots> kFakeEntries = fake_entries(std::make_index_sequence<kFakeSlots>{});

// ---- real rows: every real row is entered through one of these, which
// logs the call under log_rows, runs the row and checks its host return ----

constexpr size_t kRowSlots = 4096;

// Here the index refers to logged_rows_, which sync() refills in step with kRowEntries, not to the
// program's own row order.
template <size_t I>
uint64_t row_entry(PPCContext* ctx) {
    if (TranslatedBed* bed = TranslatedBed::active()) bed->call_row(I, ctx);
    return 0;
}

template <size_t... I>
constexpr std::array<RecompFn, sizeof...(I)> row_entries(std::index_sequence<I...>) {
    return {row_entry<I>...};
}
constexpr std::array<RecompFn, kRowSlots> kRowEntries = row_entries(std::make_index_sequence<kRowSlots>{});

// ---- scripted kernel handlers: one entry per handler slot and shape ---------
// The kernel dispatch casts each slot to the shape of its ordinal; every
// entry here has exactly that shape and reads the registers from the active
// context.

PPCContext* active_context() { return m2_guest_kernel_get_active_context(); }

// The parameters exist only to match the shape the dispatch casts to. They are ignored, because a
// scripted handler reads its arguments from the guest registers, so each shape ends in the same
// call().
template <uint32_t S>
struct KernelEntry {
    static uint32_t call() { return TranslatedBed::active()->call_kernel(S, active_context()); }
    static uint32_t a0() { return call(); }
    static uint32_t a1(uint32_t) { return call(); }
    static uint32_t a2(uint32_t, uint32_t) { return call(); }
    static uint32_t a3(uint32_t, uint32_t, uint32_t) { return call(); }
    static uint32_t a4(uint32_t, uint32_t, uint32_t, uint32_t) { return call(); }
    static uint32_t a5(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return call(); }
    static uint32_t a8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
        return call();
    }
    static uint32_t a9(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
        return call();
    }
    // The handler's 32-bit result is reinterpreted, not converted: 0x3f800000 comes back as 1.0f.
    static float f1(uint32_t) { return f32_from_bits(call()); }

    // The result kind is tested before the argument count, because a float-returning handler needs
    // a different host signature from an integer one, whatever nargs says.
    static KernelHandler pick(uint32_t nargs, KernelResult result) {
        if (result == KernelResult::F1) return reinterpret_cast<KernelHandler>(f1);
        switch (nargs) {
            case 0: return reinterpret_cast<KernelHandler>(a0);
            case 1: return reinterpret_cast<KernelHandler>(a1);
            case 2: return reinterpret_cast<KernelHandler>(a2);
            case 3: return reinterpret_cast<KernelHandler>(a3);
            case 4: return reinterpret_cast<KernelHandler>(a4);
            case 5: return reinterpret_cast<KernelHandler>(a5);
            case 8: return reinterpret_cast<KernelHandler>(a8);
            default: return reinterpret_cast<KernelHandler>(a9);
        }
    }
};

using PickFn = KernelHandler (*)(uint32_t, KernelResult);
// Turns a slot number known only at run time into the compile-time S: kKernelPickers[s] is
// KernelEntry<s>::pick.
template <uint32_t... S>
constexpr std::array<PickFn, sizeof...(S)> kernel_pickers(std::integer_sequence<uint32_t, S...>) {
    return {KernelEntry<S>::pick...};
}
constexpr std::array<PickFn, GK_KERNEL_HANDLER_SLOTS> kKernelPickers =
    kernel_pickers(std::make_integer_sequence<uint32_t, GK_KERNEL_HANDLER_SLOTS>{});

// The call is logged before the hooks run, so the log shows the registers the guest passed, not
// those a hook changed.
void observe_selector(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    if (TranslatedBed* bed = TranslatedBed::active()) {
        bed->note_selector(ctx, folio, ordinal, pc);
        bed->run_selector_hooks(ctx, folio, ordinal);
    }
}

// A site answer wins over an ordinal answer, since || stops at the first success. Returning 1
// means r3 already holds the result; 0, also given when no bed is active, means nothing was
// answered.
uint32_t answer_selector(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    TranslatedBed* bed = TranslatedBed::active();
    return bed && (bed->answer_site(ctx, pc) || bed->answer_ordinal(ctx, folio, ordinal)) ? 1u : 0u;
}

void print_sink(const char* text, size_t len) {
    if (TranslatedBed* bed = TranslatedBed::active()) bed->append_printed(text, len);
}

// Takes the registers by value at the moment of the call, since the callee will overwrite them.
// regs[0] is r3, so r5 sits in regs[2]. A null context leaves all of them zero.
CallRecord record_of(CallRecord::Kind kind, const PPCContext* c) {
    CallRecord r{};
    r.kind = kind;
    if (!c) return r;
    for (int i = 0; i < 8; ++i) r.regs[i] = c->r[3 + i];
    r.f1 = c->f[1];
    r.f2 = c->f[2];
    return r;
}

// What the exit guard runs: the function of the bed's call.
struct BedCall {
    // Must stay the first member: run_call gets a pointer to this base and casts it back to the
    // whole BedCall.
    GkGuestCall base;
    uint32_t addr;
    uint32_t slot;
    uint64_t host_return = 0;
};

// Looks up the registered row first and falls back to the indirect call path when the address has
// none.
int run_call(PPCContext* ctx, GkGuestCall* call) {
    BedCall* c = reinterpret_cast<BedCall*>(call);
    // The tail frame is global. It is cleared so that a run started from inside another, by a fake
    // for instance, does not see the outer run's frame, and put back once the function returns.
    RecompTailFrame* const outer = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    if (RecompFn fn = dispatch_lookup(c->slot, c->addr))
        c->host_return = fn(ctx);
    else
        c->host_return = RECOMP_INDIRECT_FROM(ctx, c->addr);
    g_recomp_tail_frame = outer;
    return 0;
}

// LR while a run's function executes: an address no program uses.
constexpr uint32_t kRunReturn = 0x0ffffff0u;

}  // namespace

// Floats are compared by bit pattern, so an unchanged NaN counts as kept while 0.0 turning into
// -0.0 is reported. A change of r14 from 1 to 2 adds "r14 0x1 -> 0x2; ".
std::string callee_saved_diff(const PPCContext& before, const PPCContext& after) {
    std::string diff;
    char line[96];
    auto check = [&](const char* name, unsigned n, uint32_t a, uint32_t b) {
        if (a == b) return;
        std::snprintf(line, sizeof line, "%s%u %#x -> %#x; ", name, n, a, b);
        diff += line;
    };
    check("r", 1, before.r[1], after.r[1]);
    for (unsigned i = 14; i < 32; ++i) check("r", i, before.r[i], after.r[i]);
    for (unsigned i = 14; i < 32; ++i) check("f", i, bits_from_f32(before.f[i]), bits_from_f32(after.f[i]));
    return diff;
}

// A second bed would overwrite the first one's global bindings, so it aborts before touching any
// of them. scripted_ starts with one empty function per handler slot, which makes the first table
// the real handlers alone.
TranslatedBed::TranslatedBed(uint32_t slot, uint32_t text_base, uint32_t text_size)
    : slot_(slot), text_base_(text_base), text_size_(text_size), scripted_(GK_KERNEL_HANDLER_SLOTS) {
    if (g_active) {
        std::fprintf(stderr, "[testbed] only one translated-code bed may exist at a time\n");
        std::abort();
    }
    g_active = this;
    reset_guest_registry();
    gk_os_bind(&kernel_record_, guest_.ctx());
    gk_heap_reset();
    gk_modules_reset();
    install_kernel_table();
    m2_selector_observer_set(observe_selector);
    m2_selector_answerer_set(answer_selector);
    gk_print_set_sink(print_sink);
}

// The callbacks and the kernel table are withdrawn before g_active is cleared, because
// KernelEntry::call uses the active bed without testing it for null.
TranslatedBed::~TranslatedBed() {
    gk_print_set_sink(nullptr);
    m2_selector_answerer_set(nullptr);
    m2_selector_observer_set(nullptr);
    m2_kernel_dispatch_set_global(nullptr);
    gk_heap_reset();
    gk_modules_reset();
    gk_os_unbind();
    reset_guest_registry();
    g_active = nullptr;
}

TranslatedBed* TranslatedBed::active() { return g_active; }

// Replacing the body of an existing fake keeps its index and needs no new registration, so it
// applies from the next call, even during a run. A new address only becomes reachable at the next
// sync().
void TranslatedBed::fake(uint32_t addr, Fake fn) {
    for (FakeEntry& f : fakes_)
        if (f.addr == addr) {
            f.fn = std::move(fn);
            return;
        }
    if (fakes_.size() >= kFakeSlots) {
        std::fprintf(stderr, "[testbed] more than %zu fakes\n", kFakeSlots);
        std::abort();
    }
    fakes_.push_back({addr, std::move(fn)});
    dirty_ = true;
}

// Takes effect without sync(), because the handler table is separate from the guest registry and
// is reinstalled here.
void TranslatedBed::kernel(uint32_t ordinal, KernelFn fn) {
    const int32_t s = kernel_ordinal_slot(ordinal);
    if (s < 0) {
        std::fprintf(stderr, "[testbed] kernel ordinal %u has no handler slot\n", ordinal);
        std::abort();
    }
    scripted_[static_cast<size_t>(s)] = std::move(fn);
    install_kernel_table();
}

// Hooks add up instead of replacing one another; several for the same selector run in the order
// they were added, each seeing the registers the previous one left.
void TranslatedBed::before_selector(uint32_t folio, uint32_t ordinal, Fake fn) {
    selector_hooks_.push_back({folio, ordinal, std::move(fn)});
}

void TranslatedBed::run_selector_hooks(PPCContext* c, uint32_t folio, uint32_t ordinal) {
    if (!c) return;
    for (const SelectorHook& h : selector_hooks_)
        if (h.folio == folio && h.ordinal == ordinal && h.fn) h.fn(c);
}

// Emptying the script lets the rebuilt table fall back to the real handler. An ordinal without a
// slot is ignored here, whereas kernel() aborts on it.
void TranslatedBed::default_kernel(uint32_t ordinal) {
    const int32_t s = kernel_ordinal_slot(ordinal);
    if (s < 0) return;
    scripted_[static_cast<size_t>(s)] = nullptr;
    install_kernel_table();
}

// Rebuilds the whole table from the real handlers each time, so removing a script needs no saved
// copy of what it replaced.
void TranslatedBed::install_kernel_table() {
    KernelHandler table[GK_KERNEL_HANDLER_SLOTS];
    const KernelHandlerTable* real = m2_guest_kernel_handlers();
    for (uint32_t s = 0; s < GK_KERNEL_HANDLER_SLOTS; ++s) {
        table[s] = real ? real->slots[s] : nullptr;
        uint32_t nargs = 0;
        KernelResult result = KernelResult::R3;
        // A script is installed only when the slot's shape is known, because the dispatch will
        // call the entry through exactly that signature.
        if (scripted_[s] && kernel_slot_shape(s, &nargs, &result)) table[s] = kKernelPickers[s](nargs, result);
    }
    m2_kernel_dispatch_set_global(table);
}

// Rebuilds the registry from nothing whenever the set of rows or their wrapping has changed. The
// order of precedence is fakes, then the test's own rows, then the program's rows; a later source
// skips addresses an earlier one has taken.
void TranslatedBed::sync() {
    if (!dirty_) return;
    reset_guest_registry();
    text_ = GuestImageDescriptor{};
    text_.name = "test";
    text_.file = "test";
    text_.text_base = text_base_;
    text_.text_size = text_size_;
    register_guest_image(slot_, &text_);
    for (size_t i = 0; i < fakes_.size(); ++i) {
        const DispatchEntry row{fakes_[i].addr, kFakeEntries[i]};
        register_dispatch_rows(slot_, &row, 1);
    }
    // Wrapped rows are renumbered from 0 on each rebuild, so the list must be emptied together
    // with the registry.
    logged_rows_.clear();
    auto add_real = [&](uint32_t addr, RecompFn fn) {
        for (const FakeEntry& f : fakes_)
            if (f.addr == addr) return;
        // log_rows_ outranks plain_rows_: with both on, rows are still wrapped, since an unwrapped
        // row cannot be logged. The first wrapped row becomes logged_rows_[0] and is entered
        // through kRowEntries[0]. A null function is registered unwrapped.
        if (fn != nullptr && (log_rows_ || !plain_rows_)) {
            if (logged_rows_.size() >= kRowSlots) {
                ADD_FAILURE() << "more than " << kRowSlots << " rows to log";
            } else {
                logged_rows_.push_back({addr, fn});
                fn = kRowEntries[logged_rows_.size() - 1];
            }
        }
        const DispatchEntry row{addr, fn};
        register_dispatch_rows(slot_, &row, 1);
    };
    for (const DispatchEntry& r : own_rows_) add_real(r.guest_addr, r.fn);
    TranslatedRows::for_each(slot_, [&](const NamedRow& r) {
        for (const DispatchEntry& own : own_rows_)
            if (own.guest_addr == r.guest_addr) return;
        add_real(r.guest_addr, r.fn);
    });
    dirty_ = false;
}

// Only this path and call() update last(); a direct run_on() leaves it alone.
RunResult TranslatedBed::run(uint32_t addr) {
    last_ = run_on(*ctx(), addr);
    return last_;
}

RunResult TranslatedBed::run_on(PPCContext& c, uint32_t addr) {
    sync();
    // Taken after sync() and before LR is set. LR is not among the compared registers, so planting
    // kRunReturn never shows up as a difference.
    const PPCContext before = c;
    c.lr = kRunReturn;
    BedCall call{{run_call}, addr, slot_};
    RunResult result;
    int32_t status = 0;
    // A guest Exit that ends the call before the function returns leaves host_return at its
    // initial 0, so the check below does not fail on it.
    result.exited = m2_guest_exit_guard_run(run_call, &c, &call.base, &status) == 1;
    result.status = status;
    result.abi_diff = callee_saved_diff(before, c);
    result.abi_kept = result.abi_diff.empty();
    result.host_return = call.host_return;
    // Every translated function returns to the host with 0; the indirect
    // call path hands that value on to its caller.
    EXPECT_EQ(result.host_return, 0u) << "run of 0x" << std::hex << addr << ": host return " << result.host_return;
    return result;
}

// Sets just the registers it is given: {7, 9} with {1.5f} puts 7 in r3, 9 in r4 and 1.5 in f1, and
// the rest keep their earlier values. With too many arguments nothing runs, last() stays as it was
// and 0 is returned.
uint32_t TranslatedBed::call(uint32_t addr, std::initializer_list<uint32_t> args,
                             std::initializer_list<float> fargs) {
    if (args.size() > 8 || fargs.size() > 8) {
        ADD_FAILURE() << "call of " << std::hex << addr << ": more than eight arguments of one kind";
        return 0;
    }
    uint32_t reg = 3;
    for (uint32_t a : args) ctx()->r[reg++] = a;
    uint32_t freg = 1;
    for (float f : fargs) ctx()->f[freg++] = f;
    last_ = run(addr);
    EXPECT_FALSE(last_.exited) << "the guest exited with status " << last_.status << " in the call of 0x" << std::hex
                               << addr;
    EXPECT_TRUE(last_.abi_kept) << "call of 0x" << std::hex << addr << ": " << last_.abi_diff;
    return ctx()->r[3];
}

// Unlike a fake, a row's function pointer goes into the registry itself, so replacing one also
// needs a rebuild.
void TranslatedBed::add_row(uint32_t addr, RecompFn fn) {
    for (DispatchEntry& r : own_rows_)
        if (r.guest_addr == addr) {
            r.fn = fn;
            dirty_ = true;
            return;
        }
    own_rows_.push_back({addr, fn});
    dirty_ = true;
}

// Looked up on every selector call, so a change applies at once without sync(). An empty fn turns
// the answer for this pc off.
void TranslatedBed::site(uint32_t pc, KernelFn fn) {
    for (SiteAnswer& s : sites_)
        if (s.pc == pc) {
            s.fn = std::move(fn);
            return;
        }
    sites_.push_back({pc, std::move(fn)});
}

void TranslatedBed::selector(uint32_t folio, uint32_t ordinal, KernelFn fn) {
    for (OrdinalAnswer& a : ordinals_)
        if (a.folio == folio && a.ordinal == ordinal) {
            a.fn = std::move(fn);
            return;
        }
    ordinals_.push_back({folio, ordinal, std::move(fn)});
}

bool TranslatedBed::answer_ordinal(PPCContext* c, uint32_t folio, uint32_t ordinal) {
    for (const OrdinalAnswer& a : ordinals_)
        if (a.folio == folio && a.ordinal == ordinal && a.fn) {
            // Copied because fn may call selector() and reallocate ordinals_, or replace its own
            // entry, while it runs.
            const KernelFn fn = a.fn;
            c->r[3] = fn(c);
            return true;
        }
    return false;
}

bool TranslatedBed::answer_site(PPCContext* c, uint32_t pc) {
    for (const SiteAnswer& s : sites_)
        if (s.pc == pc && s.fn) {
            const KernelFn fn = s.fn;  // a copy: fn may script further sites
            c->r[3] = fn(c);
            return true;
        }
    return false;
}

// Rows that are already wrapped check the flag on each call; the rebuild matters when plain_rows()
// had left them unwrapped.
void TranslatedBed::log_rows(bool on) {
    if (log_rows_ != on) dirty_ = true;
    log_rows_ = on;
}

void TranslatedBed::plain_rows(bool on) {
    if (plain_rows_ != on) dirty_ = true;
    plain_rows_ = on;
}

void TranslatedBed::call_row(size_t index, PPCContext* c) {
    if (index >= logged_rows_.size()) return;
    // Copied by value, since a nested run inside the row may call sync() and rebuild logged_rows_.
    const DispatchEntry row = logged_rows_[index];
    // Logged before the row runs, so a caller comes before its callees in the log.
    if (log_rows_) note_guest_call(row.guest_addr, c);
    // A row hands its return on through the indirect call path: 0, a plain
    // return, wherever it is called from.
    const uint64_t host_return = row.fn(c);
    EXPECT_EQ(host_return, 0u) << "row 0x" << std::hex << row.guest_addr << ": host return " << host_return;
}

std::vector<CallRecord> TranslatedBed::calls_to(uint32_t addr) const {
    std::vector<CallRecord> out;
    for (const CallRecord& r : log_)
        if (r.kind == CallRecord::Kind::Guest && r.addr == addr) out.push_back(r);
    return out;
}

std::vector<CallRecord> TranslatedBed::selectors(uint32_t folio, uint32_t ordinal) const {
    std::vector<CallRecord> out;
    for (const CallRecord& r : log_)
        if (r.kind == CallRecord::Kind::Selector && r.folio == folio && r.ordinal == ordinal) out.push_back(r);
    return out;
}

// The two kinds of address differ: a selector call gives the pc of the call, while LR is the
// address after a guest call instruction, so a bl at 0x1000 is listed as 0x1004.
std::vector<uint32_t> TranslatedBed::call_sites(const CallPick& guest) const {
    std::vector<uint32_t> out;
    for (const CallRecord& c : log_) {
        if (c.kind == CallRecord::Kind::Selector)
            out.push_back(c.pc);
        else if (guest(c))
            out.push_back(c.lr);
    }
    return out;
}

// Adds to the caller's map without clearing it, so several runs or beds can be gathered into one;
// the sets drop repeated sites. The folio is not part of the key.
void TranslatedBed::add_call_sites(std::map<uint32_t, std::set<uint32_t>>& by_callee, const CallPick& guest) const {
    for (const CallRecord& c : log_) {
        if (c.kind == CallRecord::Kind::Selector)
            by_callee[c.ordinal].insert(c.pc);
        else if (guest(c))
            by_callee[c.addr].insert(c.lr);
    }
}

void TranslatedBed::note_guest_call(uint32_t addr, const PPCContext* c) {
    CallRecord r = record_of(CallRecord::Kind::Guest, c);
    r.addr = addr;
    r.lr = c ? c->lr : 0;
    log_.push_back(r);
}

// An unlogged selector is dropped from the log only; its hooks and answers still run, as they are
// called separately.
void TranslatedBed::note_selector(const PPCContext* c, uint32_t folio, uint32_t ordinal, uint32_t pc) {
    for (const auto& [f, o] : unlogged_)
        if (f == folio && o == ordinal) return;
    CallRecord r = record_of(CallRecord::Kind::Selector, c);
    r.folio = folio;
    r.ordinal = ordinal;
    r.pc = pc;
    log_.push_back(r);
}

void TranslatedBed::call_fake(size_t index, PPCContext* c) {
    // All kFakeSlots entries exist, but only the first fakes_.size() have a fake behind them.
    if (index >= fakes_.size()) return;
    note_guest_call(fakes_[index].addr, c);
    // A copy: the fake may register further fakes while it runs.
    const Fake fn = fakes_[index].fn;
    if (fn)
        fn(c);
    else
        c->r[3] = 0;
}

uint32_t TranslatedBed::call_kernel(uint32_t slot, PPCContext* c) {
    if (slot >= scripted_.size() || !scripted_[slot] || !c) return 0;
    // Copied because fn may call kernel() or default_kernel() for its own slot, which would
    // destroy the function while it is executing.
    const KernelFn fn = scripted_[slot];
    return fn(c);
}

// ---- data and card folders ----------------------------------------------------

void reset_filesystem_state() {
    // Open handles are closed first, while the tables still hold them; the slots and the current
    // directories are reset afterwards.
    for (auto& s : g_raw)
        if (s.handle) m2_host_raw_close(s.handle);
    for (auto& s : g_raw_slots) s = GuestRawSlot{};  // the folio's raw-file items
    for (auto& d : g_dirs)
        if (d.handle) m2_host_dir_close(d.handle);
    m2_fs_reset_slots();
    std::memset(g_cwd_paths, 0, sizeof g_cwd_paths);
    std::memset(g_cwd_slots, 0, sizeof g_cwd_slots);
    g_cwd_gen = 0;
}

TranslatedBed::Fake bounded_steps(uint32_t n, TranslatedBed::Fake fn) {
    // The counter is shared because call_fake copies the fake before each call, and a counter held
    // by value would start again every time. It is not reset between runs.
    auto calls = std::make_shared<uint32_t>(0);
    return [calls, n, fn = std::move(fn)](PPCContext* c) {
        // With n = 2, calls 1 and 2 run fn and the third ends the run before fn is reached; n = 0
        // ends it at the first call.
        if (++*calls > n) m2_guest_exit_unwind(kStepBoundStatus);
        if (fn) fn(c);
    };
}

// data_ and card_ are built from root_, which is declared before them and so already exists. Both
// folders are on disk before the shim is initialised with the data folder.
GameFolders::GameFolders() : data_(root_.path() / "data"), card_(root_.path() / "card") {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(card_);
    setenv("M2_MICROCARD_ROOT", card_.c_str(), 1);
    auto* shim = new FilesystemShim;
    shim->init(data_);
    shim_ = shim;
}

// Handles are closed while the shim still exists. The temporary folder, a member, is destroyed
// only after this body, so it outlasts the shim. The environment variable is process-wide and must
// not reach later tests.
GameFolders::~GameFolders() {
    reset_filesystem_state();
    auto* shim = static_cast<FilesystemShim*>(shim_);
    shim->shutdown();
    delete shim;
    unsetenv("M2_MICROCARD_ROOT");
}

// Copies by the string's length, so zero bytes inside the contents are kept.
std::filesystem::path GameFolders::write_data(const std::string& rel, const std::string& bytes) const {
    return root_.write_file("data/" + rel, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// ---- graphics state -------------------------------------------------------------

FakeGState::FakeGState(TestGuest& g, uint32_t record, uint32_t list, uint32_t dest_bitmap)
    : g_(g), record_(record), list_(list) {
    // The write pointer starts at the beginning of the list, which makes words() empty until
    // something is appended.
    g_.poke32(record_ + 8, list_);
    g_.poke32(record_ + 52, dest_bitmap);
}

// Reads from the list start up to the current write pointer, exclusive: with the list at 0x5000
// and the pointer at 0x500c it returns the words at 0x5000, 0x5004 and 0x5008. A trailing part of
// a word is left out.
std::vector<uint32_t> FakeGState::words() const {
    std::vector<uint32_t> out;
    const uint32_t end = g_.peek32(record_ + 8);
    for (uint32_t a = list_; a + 4 <= end; a += 4) out.push_back(g_.peek32(a));
    return out;
}

}  // namespace tessel::testbed
