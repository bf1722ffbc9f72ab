/*
 * Boots a guest program on the host and follows its main task until shutdown. m2_game_entry picks
 * a route from the environment; the route obtains the one boot context, installs the kernel,
 * stages the arguments, opens the module and creates a task. The main task's item is kept in
 * g_main_thread, and the VBL, frame-permit, query and shutdown calls work on it together with
 * g_guest_kernel_binding. Context creation must come before the kernel is installed, and the
 * kernel stays up as long as any guest task may still be waiting in it.
 */
#include "runtime/recomp_entry.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/frame_pacing.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_registry.h"
#include "runtime/image_install.h"

extern "C" {
// Storage for the one kernel; it is usable only between install_kernel and take_kernel_down.
M2Kernel g_guest_kernel_ctx;
// Null while no kernel is installed, which is how the calls below tell whether there is one to
// work on.
M2Kernel* g_guest_kernel_binding = nullptr;
// Item of the main task, 0 while there is none. It is read and written with atomics, because the
// publisher and the readers may be on different threads.
uint32_t g_main_thread = 0;
// Counts the publications made through m2_guest_publish_main_task; boot_shell waits for it to
// leave zero.
uint32_t g_main_publish_seq = 0;
}

namespace {

// The main task's signal bit for each VBL.
constexpr uint32_t kVblSignalBit = 4;

// ---- Kernel registry --------------------------------------------------------
struct OrdinalRow {
    // Selector number by which the dispatcher knows the call.
    uint32_t ordinal;
    // Used only in the message about a handler that could not be registered.
    const char* name;
    // Index into both the task layer's table and g_guest_kernel_registry, so ordinal 35 is served
    // from slot 2 of each.
    uint32_t slot;
};

// Registration order; each ordinal fills the handler-table slot of the same
// number in the registry. Slot 73 is reached by no ordinal.
constexpr OrdinalRow kOrdinals[M2_KERNEL_ORDINAL_COUNT] = {
    {2, "AllocMem", 1},         {5, "ReallocMem", 0},
    {35, "AllocMemMasked", 2},  {57, "AllocMemDebug", 3},
    {3, "FreeMem", 4},          {8, "Exit", 5},
    {33, "MemSet", 6},          {31, "MemMove", 7},
    {4, "CheckIO", 8},          {38, "GetCacheInfo", 9},
    {80, "CreateItemVA", 10},   {119, "CreateItem", 11},
    {17, "ScavengeMem", 12},    {84, "CreateThreadVA", 14},
    {83, "CreateTaskVA", 15},   {268, "OpenModule", 17},
    {269, "CloseModule", 18},   {553, "CreateTask", 16},
    {103, "ImportByName", 19},  {129, "WaitIO", 20},
    {130, "WaitPort", 21},      {132, "DoIO", 22},
    {141, "AbortIO", 23},       {142, "SendIO", 24},
    {143, "FreeSignal", 25},    {144, "AllocSignal", 26},
    {146, "GetMsg", 27},        {147, "ReplyMsg", 28},
    {151, "SendSmallMsg", 30},  {152, "GetThisMsg", 31},
    {163, "FindItem", 32},      {165, "SendSignal", 33},
    {166, "WaitSignal", 34},    {170, "CreateIOReq", 36},
    {171, "CreateMsg", 37},     {172, "CreateMsgPort", 38},
    {175, "CreateSmallMsg", 42}, {262, "FindCurrentModule", 44},
    {555, "CreateThread", 54},  {558, "GetTEReadPointer", 55},
    {561, "SetTEWritePointer", 56}, {176, "FindNamedItem", 43},
    {168, "CreateBufferedMsg", 35}, {34, "LookupItem", 13},
    {150, "SendMsg", 29},       {174, "CreateSemaphore", 39},
    {160, "LockSemaphore", 40}, {161, "UnlockSemaphore", 41},
    {309, "printf", 45},        {325, "itof", 51},
    {326, "utof", 52},          {205, "CreateSpinLock", 57},
    {206, "DeleteSpinLock", 58}, {267, "VaArg", 53},
    {67, "CreateDeviceStackList", 59}, {68, "DeleteDeviceStackList", 60},
    {69, "OpenDeviceStack", 61}, {70, "CloseDeviceStack", 62},
    {51, "FlushDCache", 63},    {52, "WriteBackDCache", 64},
    {59, "FreeMemDebug", 65},   {316, "StrNCpy", 66},
    {315, "strcpy", 48},        {317, "strcat", 49},
    {322, "ToUpper", 67},       {566, "ObtainSpinLock", 68},
    {567, "ReleaseSpinLock", 69}, {162, "OpenItem", 70},
    {159, "CloseItem", 71},     {164, "DeleteItem", 72},
    {29, "CheckItemNode", 74},  {36, "FindNamedNode", 75},
    {28, "UniversalInsertNode", 76}, {1, "FindTagArg", 77},
    {16, "GetMemInfo", 78},     {100, "UnimportByName", 79},
    {118, "DebugPutStr", 80},   {120, "DebugPutChar", 81},
    {24, "vcprintf", 46},       {312, "strlen", 47},
    {320, "strcmp", 50},        {37, "PrepList", 82},
    {40, "RemNode", 83},        {42, "AddTail", 84},
    {43, "RemTail", 85},        {44, "AddHead", 86},
    {45, "RemHead", 87},        {21, "SampleSystemTimeTT", 88},
    {27, "ConvertTimerTicksToTimeVal", 89}, {136, "FlushDCacheAll", 90},
    {310, "clib_PrintError", 91}, {311, "PrintfSysErr", 92},
    {324, "Sprintf", 93},       {105, "IsMasterCPU", 94},
    {48, "SubTimerTicks", 95},  {149, "ReadHardwareRandomNumber", 96},
    {157, "SetItemPri", 97},    {133, "FindAndOpenItem", 98},
};

// Indexed by slot, not by ordinal; a null entry has no handler.
M2KernelHandler g_guest_kernel_registry[kKernelHandlerSlots] = {};
// Ordinals registered so far, without duplicates, in the order they arrived.
uint32_t g_guest_kernel_ordinals[M2_KERNEL_ORDINAL_COUNT] = {};
size_t g_guest_kernel_ordinal_count = 0;

// Handler-table slots the boot calls.
constexpr uint32_t kSlotCreateTaskVA = 15, kSlotCreateTask = 16, kSlotOpenModule = 17, kSlotCloseModule = 18;

using Handler1 = uint32_t (*)(uint32_t);
using Handler3 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using Handler8 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// The table stores one generic handler type, so the call goes through a cast to the argument count
// in use. The slot must not be null; the boot functions check that first.
uint32_t call1(const M2KernelHandler* t, uint32_t slot, uint32_t a) {
    return reinterpret_cast<Handler1>(t[slot])(a);
}
uint32_t call3(const M2KernelHandler* t, uint32_t slot, uint32_t a, uint32_t b, uint32_t c) {
    return reinterpret_cast<Handler3>(t[slot])(a, b, c);
}
// The create-task slot passes eight words, as its ordinal does.
uint32_t call8(const M2KernelHandler* t, uint32_t slot, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
               uint32_t f, uint32_t g, uint32_t h) {
    return reinterpret_cast<Handler8>(t[slot])(a, b, c, d, e, f, g, h);
}

// ---- Boot context -------------------------------------------------------------
PPCContext* g_ctx = nullptr;
// Held for the whole of the context's creation and preparation, so a second caller waits until the
// images have been dealt with.
std::mutex g_ctx_lock;
// Whether guest_mem_init installed the game image into the boot memory.
bool g_images_installed = false;

// Set by boot_direct and run by m2_sync_main_call when no task could be created; null means there
// is nothing to run.
RecompFn g_sync_boot_entry = nullptr;

// Creates the boot context and its guest memory on first need and prepares
// the memory. Allocation failures end the process.
PPCContext* ensure_context(bool* created = nullptr) {
    // Do not call this again from anything guest_mem_init runs: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_ctx_lock);
    if (created) *created = false;
    PPCContext* c = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
    if (c) return c;
    c = static_cast<PPCContext*>(std::calloc(1, sizeof(PPCContext)));
    if (!c) {
        std::perror("calloc PPCContext");
        std::abort();
    }
    // calloc supplies the zero-filled memory that the guest image is defined to start with.
    c->mem = static_cast<uint8_t*>(std::calloc(1, RECOMP_GUEST_MEM));
    if (!c->mem) {
        std::perror("calloc guest mem");
        std::abort();
    }
    // The pointer is published before guest_mem_init, which takes no argument and prepares the
    // boot context. A reader that does not take the lock may therefore see the context before its
    // images are in place.
    __atomic_store_n(&g_ctx, c, __ATOMIC_RELEASE);
    g_images_installed = guest_mem_init() == 0;
    if (created) *created = true;
    return c;
}

// A missing or mismatching game image is a boot failure, not a crash; the
// installer has already named the file, its size and the folders searched.
uint32_t fail_images() {
    std::fprintf(stderr, "[recomp] boot failed: the game image is missing or does not match; no guest program "
                         "can boot\n");
    // The boot functions return 2 for each failure they report themselves.
    return 2;
}

// Does nothing when a kernel is already bound, so each boot route may call it. It needs g_ctx,
// hence ensure_context must have run before.
void install_kernel() {
    if (g_guest_kernel_binding) return;
    m2k_init(&g_guest_kernel_ctx);
    if (m2_guest_kernel_bind(&g_guest_kernel_ctx, g_ctx) != 0) {
        std::fprintf(stderr, "[recomp] guest kernel bind failed\n");
        std::abort();
    }
    // Comes last because it sets g_guest_kernel_binding, which tells the other calls that the
    // kernel is ready.
    guest_kernel_install();
}

// Detaches the dispatcher and the binding before the kernel is destroyed, so that neither still
// points at it. The caller must first make sure that no guest task is left.
void take_kernel_down() {
    m2_kernel_dispatch_set_global(nullptr);
    m2_guest_kernel_unbind();
    g_guest_kernel_binding = nullptr;
    m2k_destroy(&g_guest_kernel_ctx);
}

// The path and its terminator must fit the 32 bytes cleared here; the longest one passed,
// "../blastfield", takes 14. The whole field is recorded as a host write, including the zeroed
// rest.
void write_boot_path(PPCContext* ctx, const char* path) {
    std::memset(ctx->mem + M2_BOOT_SCRATCH_PATH, 0, 32);
    const size_t n = std::strlen(path) + 1;
    std::memcpy(ctx->mem + M2_BOOT_SCRATCH_PATH, path, n);
    m2_provenance_record_host_write(ctx->mem, M2_BOOT_SCRATCH_PATH, 32, 0, 0, 0);
}

// A null descriptor prints zero sizes, which lets boot_direct call this before it checks for one.
void print_image(const char* label, const GuestImageDescriptor* d) {
    std::printf("[recomp] m2_game_entry: image=%s text %u bytes data %u bytes bss %u bytes\n", label,
                d ? d->text_size : 0u, d ? d->data_size : 0u, d ? d->bss_size : 0u);
}

// The task layer's 99 handler slots, or null when it is not built.
const M2KernelHandler* kernel_handler_slots() {
    // Callers must still check the single slots they use.
    const KernelHandlerTable* t = m2_guest_kernel_handlers();
    return t ? t->slots : nullptr;
}

// An interrupted sleep is not resumed, so loops that count these calls measure milliseconds only
// roughly.
void sleep_1ms() {
    timespec ts{0, 1000000L};
    nanosleep(&ts, nullptr);
}

// Gives m2_sync_main_call the signature the exit guard expects. Both arguments go unused because
// the callee works from g_ctx and g_sync_boot_entry.
int sync_main_adapter(PPCContext*, GkGuestCall*) { return m2_sync_main_call(); }

// Boots the platform's boot program, which creates the application task.
uint32_t boot_shell() {
    // The steps depend on each other: the context holds the scratch area for the path, the kernel
    // has to be bound before a module can be opened, and the arguments are staged before a task
    // exists that could ask for them.
    PPCContext* ctx = ensure_context();
    if (!g_images_installed) return fail_images();
    install_kernel();
    m2_stage_game_args(1);
    print_image("zolt_shell", tessel::registered_guest_image(tessel::kModuleBoot));

    const M2KernelHandler* t = kernel_handler_slots();
    if (!t || !t[kSlotCreateTask] || !t[kSlotOpenModule] || !t[kSlotCloseModule]) {
        std::fprintf(stderr, "[recomp] module/task handlers unavailable\n");
        return 2;
    }
    write_boot_path(ctx, "zolt_shell");
    const uint32_t module = call3(t, kSlotOpenModule, M2_BOOT_SCRATCH_PATH, 0, 0);
    // Read as signed, the result covers both kinds of failure: 0, and error codes with the top bit
    // set.
    if (static_cast<int32_t>(module) < 1) {
        std::fprintf(stderr, "[recomp] OpenModule(%s) failed: %#x\n", "zolt_shell", module);
        return 2;
    }
    // Binds the boot slot to the module before the task that runs from it is created.
    m2_guest_set_boot_module_host(tessel::kModuleBoot, module);
    const uint32_t tags[7] = {14, 0, 15, 0, 0, 0, 0};
    // Puts the seven words four bytes apart in guest memory, since the create call takes a guest
    // address and cannot read the host array.
    for (uint32_t i = 0; i < 7; ++i) wr32(ctx, M2_BOOT_SCRATCH_TAGS + 4 * i, tags[i]);
    const uint32_t task = call3(t, kSlotCreateTask, module, M2_BOOT_SCRATCH_PATH, M2_BOOT_SCRATCH_TAGS);
    // Zero is a failure on this route; boot_direct instead answers it by running the program
    // synchronously.
    if (task == 0 || static_cast<int32_t>(task) < 0) {
        std::fprintf(stderr, "[recomp] CreateTask(%s) failed: %#x\n", "zolt_shell", task);
        return 2;
    }
    std::printf("[recomp] zolt_shell task created: item=%#x; the launcher now creates the application task itself\n",
                task);
    const bool diag = m2_diagnostic_enabled();
    // The diagnostic pause is lifted for the wait below, and asked for again on both ways out of
    // it.
    if (diag) m2_diagnostic_resume();

    // With a sleep of 1 ms after each check, the wait lasts about two seconds.
    constexpr int kChecks = 2000;
    for (int i = 0; i < kChecks; ++i) {
        // The counter is read before the item, the reverse of the order in which the publisher
        // writes them. A nonzero count therefore guarantees that the item stored before it is
        // visible.
        const uint32_t seq = __atomic_load_n(&g_main_publish_seq, __ATOMIC_ACQUIRE);
        const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
        uint32_t state = 0;
        // An item alone is not enough: the task must be known to the kernel and must not have
        // ended already.
        if (seq != 0 && main != 0 && m2k_query_task(&g_guest_kernel_ctx, main, &state, nullptr) == 0 &&
            state <= M2K_TASK_RUNNING) {
            if (diag) m2_diagnostic_request_pause();
            std::printf("[recomp] zolt_shell published application task item=%#x\n", main);
            return 0;
        }
        sleep_1ms();
    }
    if (diag) m2_diagnostic_request_pause();
    std::fprintf(stderr, "[recomp] zolt_shell did not publish an application task within %d ms; guest launch failed\n",
                 kChecks);
    return 2;
}

// Boots the game (slot 0) or the 2D shooter (slot 1) as the first task.
uint32_t boot_direct(uint32_t slot) {
    // Any slot other than the game's is treated as the shooter.
    const bool game = slot == tessel::kModuleGame;
    const char* path = game ? "game" : "../blastfield";
    const uint32_t main_offset = game ? M2_GAME_MAIN_OFFSET : M2_SHOOTER_MAIN_OFFSET;
    const GuestImageDescriptor* d = tessel::registered_guest_image(slot);
    print_image(path, d);

    PPCContext* ctx = ensure_context();
    if (!g_images_installed) return fail_images();
    if (!d) {
        std::fprintf(stderr, "[recomp] %s image is not part of this build; nothing to boot\n", path);
        return 2;
    }
    // g_images_installed speaks only for the game image, so the shooter's own flag is checked as
    // well.
    if (!game && !g_blastfield_installed) {
        std::fprintf(stderr, "[recomp] boot failed: the shooter image is missing or does not match\n");
        tessel::report_expected_image("shooter", *d);
        return 2;
    }
    // The main offsets count from the start of the image's text, so adding text_base gives the
    // guest address.
    const uint32_t main_ea = d->text_base + main_offset;
    // Looked up now for the synchronous fallback at the end; the task route does not use it.
    g_sync_boot_entry = tessel::dispatch_lookup(slot, main_ea);
    // Puts the stack pointer 64 KB above the end of bss: a bss at 0x200000 of 0x3000 bytes gives
    // 0x213000. The stack grows down from there towards the bss.
    ctx->r[1] = d->bss_base + d->bss_size + 0x10000u;
    std::printf("[recomp] PPCContext ready: text_base=%#x data_base=%#x bss_base=%#x sp=%#x\n", d->text_base,
                d->data_base, d->bss_base, ctx->r[1]);
    install_kernel();
    // The shooter passes 0 and so gets no arguments, whatever M2_GUEST_ARGS holds.
    m2_stage_game_args(game ? 1 : 0);
    write_boot_path(ctx, path);

    const M2KernelHandler* t = kernel_handler_slots();
    if (!t || !t[kSlotOpenModule] || !t[kSlotCreateTask] || !t[kSlotCreateTaskVA] || !t[kSlotCloseModule]) {
        std::fprintf(stderr, "[recomp] module/task handlers unavailable\n");
        return 2;
    }
    const uint32_t module = call3(t, kSlotOpenModule, M2_BOOT_SCRATCH_PATH, 0, 0);
    if (static_cast<int32_t>(module) < 1) {
        std::fprintf(stderr, "[recomp] OpenModule(%s) failed: %#x\n", path, module);
        return 2;
    }
    // The slot is tied to the opened module before either create call uses that module.
    m2_guest_set_boot_module_host(slot, module);
    std::printf("[recomp] resolving module=%s item=%#x main=%#x [async]\n", path, module, main_ea);
    const uint32_t task =
        game ? call3(t, kSlotCreateTask, module, M2_BOOT_SCRATCH_PATH, 0)
             : call8(t, kSlotCreateTaskVA, module, M2_BOOT_SCRATCH_PATH, 16, M2_BOOT_SCRATCH_PATH, 0, 0, 0, 0);
    // The task calls answer error codes (negative) for refused modules and
    // tags: those are failures, not task items.
    if (static_cast<int32_t>(task) < 0) {
        std::fprintf(stderr, "[recomp] CreateTask(%s) failed: %#x\n", path, task);
        return 2;
    }
    if (task != 0) {
        // Publishes the item alone. g_main_publish_seq is left as it is, because only the wait in
        // boot_shell depends on it here.
        __atomic_store_n(&g_main_thread, task, __ATOMIC_RELEASE);
        // The boot's own opening of the module is given back once the task exists. A failure is
        // only reported, as the task has already been created.
        const int32_t rc = static_cast<int32_t>(call1(t, kSlotCloseModule, module));
        if (rc < 0) std::fprintf(stderr, "[recomp] CloseModule(%#x) failed: %d\n", module, rc);
        std::printf("[recomp] guest module task created: item=%#x image=%s\n", task, path);
        return 0;
    }

    std::fprintf(stderr, "[recomp] CreateTask yielded 0; executing guest entry synchronously\n");
    uint32_t argv_ea = 0;
    // Reached only when the task call gave 0: main then runs on this host thread, with the
    // argument count in r3 and the guest address of the vector in r4.
    ctx->r[3] = m2_guest_main_args_peek(&argv_ea);
    ctx->r[4] = argv_ea;
    // The arguments are dropped once they are in the registers, so a later main cannot pick them
    // up again.
    m2_guest_main_args_consume();
    int32_t status = 0;
    // The guard gives 1 when the guest left through its exit call, and status then holds the code.
    // Otherwise main returned normally and its result is in r3.
    const int32_t exited = m2_guest_exit_guard_run(sync_main_adapter, ctx, nullptr, &status);
    // Here the module stays open until main has finished, since its code runs inside this call.
    call1(t, kSlotCloseModule, module);
    if (exited == 1) {
        std::printf("[recomp] %s main() exit#8 status=%d\n", path, status);
        return static_cast<uint32_t>(status);
    }
    std::printf("[recomp] %s main() returned r3=%#x\n", path, ctx->r[3]);
    return ctx->r[3];
}

}  // namespace

extern "C" {

// Creates the context if need be, and prints the line only in the call that created it.
PPCContext* m2_recomp_context(void) {
    bool created = false;
    PPCContext* c = ensure_context(&created);
    if (created) {
        const GuestImageDescriptor* g = tessel::registered_guest_image(tessel::kModuleGame);
        std::printf("[recomp] PPCContext ready via m2_recomp_context(): text_base=%#x data_base=%#x bss_base=%#x "
                    "sp=%#x\n",
                    g ? g->text_base : 0u, g ? g->data_base : 0u, g ? g->bss_base : 0u, c->r[1]);
    }
    return c;
}

// Takes no lock and creates nothing, so the result is null before the first boot call.
PPCContext* m2_guest_ctx_for_trace(void) { return __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE); }

void guest_kernel_install(void) {
    g_guest_kernel_binding = &g_guest_kernel_ctx;
    const M2KernelHandler* table = kernel_handler_slots();
    // Starts from an empty registry, so that handlers from an earlier installation do not linger
    // when the table is now missing.
    for (auto& slot : g_guest_kernel_registry) slot = nullptr;
    g_guest_kernel_ordinal_count = 0;
    if (!table) {
        // A build without the task layer: the kernel runs, its folio is unserved.
        std::fprintf(stderr, "[recomp] guest kernel handler table unavailable; kernel selectors stay unserved\n");
    } else {
        for (const OrdinalRow& row : kOrdinals) {
            // A gap in the table ends the process at once, before a guest could reach an ordinal
            // without a handler.
            if (!table[row.slot]) {
                std::fprintf(stderr, "[recomp] guest kernel registration failed: %s\n", row.name);
                std::abort();
            }
            m2_kernel_dispatch_register(row.ordinal, table[row.slot]);
        }
    }
    // Runs even when there is no table; the dispatcher then gets a registry of null entries.
    m2_kernel_dispatch_set_global(g_guest_kernel_registry);
    PPCContext* c = m2_guest_ctx_for_trace();
    if (c && c->mem) {
        // The mailbox is cleared before the frame number is reloaded, so the reload does not see
        // values from an earlier run.
        std::memset(c->mem + M2_FRAME_MAILBOX, 0, M2_FRAME_MAILBOX_SIZE);
        m2_provenance_record_host_write(c->mem, M2_FRAME_MAILBOX, M2_FRAME_MAILBOX_SIZE, 0, 0, 0);
        m2_guest_frame_number_reload(c);
    }
    std::printf("[recomp] guest-kernel-registry-installed: %zu gate-family selectors -> static m2k context\n",
                g_guest_kernel_ordinal_count);
}

// Finds the slot through the ordinal's row. Registering an ordinal again replaces its handler but
// does not list it twice, which keeps the count equal to the number of distinct ordinals. Returns
// 0 when stored.
int32_t m2_kernel_dispatch_register(uint32_t ordinal, M2KernelHandler handler) {
    for (const OrdinalRow& row : kOrdinals) {
        if (row.ordinal != ordinal) continue;
        g_guest_kernel_registry[row.slot] = handler;
        bool known = false;
        for (size_t i = 0; i < g_guest_kernel_ordinal_count; ++i) known |= g_guest_kernel_ordinals[i] == ordinal;
        if (!known && g_guest_kernel_ordinal_count < M2_KERNEL_ORDINAL_COUNT)
            g_guest_kernel_ordinals[g_guest_kernel_ordinal_count++] = ordinal;
        return 0;
    }
    // Not a kernel ordinal of the registry: nothing is stored.
    return -1;
}

// Returns 1 or 0 according to the list of registered ordinals, without looking at the handler
// itself.
int32_t m2_recomp_kernel_ordinal_registered(uint32_t ordinal) {
    for (size_t i = 0; i < g_guest_kernel_ordinal_count; ++i)
        if (g_guest_kernel_ordinals[i] == ordinal) return 1;
    return 0;
}

uint32_t m2_game_entry(void) {
    const char* app = std::getenv("M2_BOOT_APP");
    // An empty variable counts as unset. The boot program is then preferred, with the game as the
    // fallback when that image did not install.
    if (!app || !*app) {
        ensure_context();
        if (!g_images_installed) return fail_images();
        if (g_zuruzuzo_installed) return boot_shell();
        std::printf("[recomp] zolt_shell image unavailable; booting driving/game directly\n");
        return boot_direct(tessel::kModuleGame);
    }
    // The names are compared exactly, including case.
    if (std::strcmp(app, "blastfield") == 0) return boot_direct(tessel::kModuleShooter);
    if (std::strcmp(app, "game") == 0 || std::strcmp(app, "driving") == 0) return boot_direct(tessel::kModuleGame);
    std::fprintf(stderr, "[recomp] unsupported M2_BOOT_APP=%s (expected game or blastfield)\n", app);
    return 2;
}

// Splits M2_GUEST_ARGS at blanks and tabs and puts the program name first. The value "-a  b" gives
// the three entries zolt, -a and b. Quotes have no special effect. An initial_count of 0 clears
// the arguments, whatever its other values mean.
void m2_stage_game_args(int32_t initial_count) {
    // Static, so the pointers handed over outlive the call; the next call overwrites the text
    // behind them.
    static char args_buf[1024];
    static const char* args_vec[32];
    static const char program_name[] = "zolt";
    const char* value = std::getenv("M2_GUEST_ARGS");
    if (initial_count == 0 || !value || !*value) {
        m2_guest_set_main_args(0, nullptr);
        return;
    }
    // Copied because the split writes terminators into the text, which must not happen to the
    // environment's own string. Anything past 1023 characters is cut off.
    std::snprintf(args_buf, sizeof args_buf, "%s", value);
    int32_t count = 1;
    args_vec[0] = program_name;
    char* p = args_buf;
    // The limit of 32 includes the program name, so at most 31 words are taken and the rest are
    // dropped.
    while (*p && count < 32) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        args_vec[count++] = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        // Steps past the terminator just written, as the loop condition would otherwise take it
        // for the end of the text.
        if (*p) *p++ = '\0';
    }
    // Only blanks were found, which is treated like an unset variable.
    if (count == 1) {
        m2_guest_set_main_args(0, nullptr);
        return;
    }
    m2_guest_set_main_args(count, args_vec);
}

// Returns 0 whatever the guest did; main's own result stays in r3 of the context. Without an entry
// or a context nothing runs.
int32_t m2_sync_main_call(void) {
    if (g_sync_boot_entry && g_ctx) g_sync_boot_entry(g_ctx);
    return 0;
}

// Brings up the memory and the kernel but creates no task. An image failure gives 2 rather than
// -1, so callers have to test for nonzero.
int32_t m2_guest_prepare_restore(void) {
    if (__atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE) != 0) {
        std::fprintf(stderr, "[recomp] checkpoint prepare refused: main task already exists\n");
        return -1;
    }
    ensure_context();
    if (!g_images_installed) return static_cast<int32_t>(fail_images());
    install_kernel();
    std::printf("[recomp] checkpoint restore boundary prepared: no guest boot task spawned\n");
    return 0;
}

// For a task that came from a checkpoint: neither the module slot nor the publication counter is
// touched.
void m2_guest_restore_main_task(uint32_t task_item) { __atomic_store_n(&g_main_thread, task_item, __ATOMIC_RELEASE); }

void m2_guest_publish_main_task(uint32_t module_slot, uint32_t task_item, uint32_t module_item) {
    if (task_item == 0) return;
    // The module is bound first, then the item is stored, and the counter is raised last. A reader
    // that sees the new count thus finds the other two done. An item of 0 is ignored before any of
    // this.
    m2_guest_set_boot_module_host(module_slot, module_item);
    __atomic_store_n(&g_main_thread, task_item, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g_main_publish_seq, 1, __ATOMIC_SEQ_CST);
}

// Either pointer may be null. On -1, for no main task, no kernel or a failed query, neither output
// is written.
int32_t m2_guest_main_query(int32_t* state, int32_t* status) {
    const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
    if (main == 0 || !g_guest_kernel_binding) return -1;
    uint32_t st = 0, ex = 0;
    if (m2k_query_task(g_guest_kernel_binding, main, &st, &ex) != 0) return -1;
    if (state) *state = static_cast<int32_t>(st);
    if (status) *status = static_cast<int32_t>(ex);
    return 0;
}

int32_t m2_guest_live_task_count(void) {
    // Every task of the installed kernel counts, with or without a published
    // main task: a boot program whose application never appeared still runs.
    M2Kernel* k = g_guest_kernel_binding;
    // A kernel that cannot be locked counts as having no live tasks. A finished task still counts
    // while it has a host thread.
    if (!k || m2k_lock(k) != 0) return 0;
    int32_t n = 0;
    for (const KernelTaskSlot& t : k->tasks)
        if (t.in_use && (t.state <= M2K_TASK_RUNNING || t.has_thread)) ++n;
    m2k_unlock(k);
    return n;
}

// Ticks the guest timer, signals the main task and then the graphics-state waiters; the first
// nonzero result ends the sequence and is returned. Without a main task or kernel the result is
// 0xFFFFFFFF.
uint32_t m2_guest_signal_vbl_only(void) {
    const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
    M2Kernel* k = g_guest_kernel_binding;
    if (main == 0 || !k) return 0xFFFFFFFFu;
    if (uint32_t r = m2_guest_timer_vbl_tick()) return r;
    if (uint32_t r = static_cast<uint32_t>(m2k_send_signal(k, main, kVblSignalBit))) return r;
    return static_cast<uint32_t>(m2_guest_signal_gstate_vbl());
}

// Says whether something is really held up until the next VBL. A signal that is already pending
// and in the main task's wait mask means it is about to wake, so it does not count as waiting.
uint32_t m2_guest_waits_for_vbl(void) {
    if (m2_guest_gstate_vbl_waiting()) return 1;
    const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
    M2Kernel* k = g_guest_kernel_binding;
    if (main == 0 || !k || m2k_lock(k) != 0) return 0;
    uint32_t waits = 0;
    if (const int32_t slot = m2k_task_slot_locked(k, main); slot >= 0) {
        const KernelTaskSlot& t = k->tasks[slot];
        // The signal is sent by number but waited for by mask, so bit 4 is tested as 0x10.
        waits = t.waiting_for_signals && (t.signal_wait_mask & (1u << kVblSignalBit)) &&
                !(t.pending_signals & t.signal_wait_mask);
    }
    m2k_unlock(k);
    return waits;
}

// Idle means that no task holds the run token and no live task with a thread is ready to take it.
// Without a kernel, or when its lock fails, the answer is also idle.
uint32_t m2_guest_tasks_idle(void) {
    M2Kernel* k = g_guest_kernel_binding;
    if (!k || m2k_lock(k) != 0) return 1;
    bool idle = k->run_token_holder < 0;
    for (const KernelTaskSlot& t : k->tasks)
        idle = idle && !(t.in_use && t.ready && t.has_thread && !m2k_task_terminal(&t));
    m2k_unlock(k);
    return idle ? 1u : 0u;
}

uint32_t m2_guest_grant_frame_permit(void) {
    const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
    M2Kernel* k = g_guest_kernel_binding;
    if (main == 0 || !k) return 0xFFFFFFFFu;
    // With pacing off this is a success that sends no signal.
    if (!m2_guest_frame_pacing_enabled()) return 0;
    // The permit is recorded before the signal goes out, so the main task finds it when the signal
    // wakes it.
    m2_guest_frame_permit_granted();
    return static_cast<uint32_t>(m2k_send_signal(k, main, 5));
}

// A VBL that fails grants no permit, and its error is returned.
uint32_t m2_guest_signal_vbl(void) {
    if (uint32_t r = m2_guest_signal_vbl_only()) return r;
    return m2_guest_grant_frame_permit();
}

static void print_census(const char* when, const GkCensus& c) {
    std::printf("[recomp] guest %s: tasks=%u ports=%u messages=%u ioreqs=%u semaphores=%u os_items=%u "
                "heap_blocks=%u heap_bytes=%u debug_blocks=%u debug_bytes=%u\n",
                when, c.tasks, c.ports, c.messages, c.ioreqs, c.semaphores, c.os_items, c.heap_blocks, c.heap_bytes,
                c.debug_blocks, c.debug_bytes);
}

// A task asked to end leaves through its exit guard with status 0.
static void leave_task(void) { m2_guest_exit_unwind(0); }

// Asks the tasks to leave and waits for them, returning how many remain; 0 means that none are
// left or that none were running.
int32_t m2_guest_end_tasks(uint32_t bound_ms) {
    M2Kernel* k = g_guest_kernel_binding;
    const int32_t before = k ? m2_guest_live_task_count() : 0;
    if (before == 0) return 0;
    print_census("at quit", gk_census());
    m2k_end_tasks(k, leave_task);
    // Stops as soon as the last task is gone. With a bound of 0 the tasks are asked to end but not
    // waited for.
    for (uint32_t waited = 0; waited < bound_ms && m2_guest_live_task_count() > 0; ++waited) sleep_1ms();
    const int32_t left = m2_guest_live_task_count();
    std::printf("[recomp] guest tasks ended at quit: %d of %d, %d left\n", before - left, before, left);
    print_census("after its tasks ended", gk_census());
    return left;
}

// Takes the kernel down only when no live task remains; otherwise it flushes the provenance data
// and leaves the kernel in place. A task that still runs is not stopped here, which is the job of
// m2_guest_end_tasks.
void m2_recomp_shutdown(void) {
    const uint32_t main = __atomic_load_n(&g_main_thread, __ATOMIC_ACQUIRE);
    M2Kernel* k = g_guest_kernel_binding;
    if (main == 0 || !k) {
        std::printf("[recomp] no live main task to join (item=%#x)\n", main);
        // A task may run without a main task (a boot program whose wait for
        // the application timed out): the kernel it runs on stays in place,
        // and the process ends without tearing down what it uses.
        if (const int32_t live = m2_guest_live_task_count(); live > 0) {
            std::printf("[recomp] %d guest task(s) still running without a main task; skipping guest kernel "
                        "teardown\n",
                        live);
            m2_provenance_flush();
            return;
        }
        if (k) take_kernel_down();
        m2_provenance_shutdown();
        return;
    }
    uint32_t state = 0xFFFFFFFFu, status = 0;
    const int32_t rc = m2k_query_task(k, main, &state, &status);
    // Without a known state nothing can be decided about the task, so the kernel is kept.
    if (rc != 0) {
        std::fprintf(stderr, "[recomp] main task %#x query rc=%d; kernel context left untouched\n", main, rc);
        m2_provenance_flush();
        return;
    }
    if (state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED) {
        // Joined while the item is still published; afterwards it is cleared, so a second shutdown
        // takes the branch without a main task.
        const int32_t join_rc = m2k_join_task(k, main);
        std::printf("[recomp] main task %#x joined terminal state=%d rc=%d\n", main, static_cast<int>(state), join_rc);
        __atomic_store_n(&g_main_thread, 0u, __ATOMIC_RELEASE);
        // Tasks the main task left behind (a player thread waiting for its
        // next tick) keep the kernel they wait in: on a kernel taken down
        // every wait returns at once and they would spin until the process
        // ends.
        if (const int32_t live = m2_guest_live_task_count(); live > 0) {
            std::printf("[recomp] %d guest task(s) still running after the main task; skipping guest kernel teardown\n",
                        live);
            m2_provenance_flush();
            return;
        }
        m2_provenance_shutdown();
        take_kernel_down();
        print_census("after the kernel was taken down", gk_census());
        return;
    }
    // The main task has not ended, so joining it could block and taking the kernel down would
    // remove what it runs on.
    std::printf("[recomp] main task %#x still %s — StateDriver remains live; skipping guest kernel teardown\n", main,
                state == M2K_TASK_RUNNING ? "RUNNING" : "STARTED");
    m2_provenance_flush();
}

}  // extern "C"
