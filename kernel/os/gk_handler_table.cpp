// The kernel folio's handler table. Each slot holds a thunk whose type is
// exactly the one the kernel dispatch calls the slot through (every argument
// and the result a u32, as many arguments as the slot's ordinal passes; a
// float result for the two integer-to-float slots). The thunk calls the
// handler through the handler's own type, so no handler is ever called
// through a pointer of another function type.
#include "kernel/os/gk_handler_table.h"

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include "devices/display/te_ring.h"
#include "devices/fonts/font_folio.h"
#include "devices/io/io_requests.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_lists.h"
#include "kernel/os/gk_messages.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_print.h"
#include "kernel/os/gk_state.h"
#include "kernel/os/gk_strings.h"
#include "kernel/os/gk_tags.h"
#include "kernel/sched/guest_kernel.h"

namespace {

// Slots start out null, which is what a lookup returns for a slot that build() does not set.
KernelHandlerTable g_table{};
// The handler each slot's thunk calls.
const void* g_functions[GK_KERNEL_HANDLER_SLOTS] = {};
// The words each slot's thunk takes.
uint32_t g_words[GK_KERNEL_HANDLER_SLOTS] = {};
// Guards the single run of build(). Callers that arrive while it runs wait for it to finish, so
// none of them sees a half-filled table.
std::once_flag g_built;

// Ignores its index. Expanding it over N indices gives a parameter list of exactly N uint32_t.
template <size_t>
using Word = uint32_t;

// A handler's own signature, and its call with the first arguments of args.
template <class T>
struct Signature;
// Takes a handler's result and parameter types from its function pointer type, so the thunks need
// no signatures written out by hand.
template <class R, class... A>
struct Signature<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    template <auto F, size_t... J>
    static R call(const uint32_t* args, std::index_sequence<J...>) {
        // Each word is converted to the type of the parameter at its position, and a signed
        // parameter receives the same 32 bits. A pointer parameter would not compile here, because
        // static_cast does not turn an integer into a pointer.
        return F(static_cast<A>(args[J])...);
    }
};

template <auto F>
using SignatureOf = Signature<decltype(F)>;

// The thunk of F called with N words.
template <auto F, class Words>
struct Thunk;
// Has one parameter per index, so the function's type has exactly the N words that the caller
// passes. A handler may take fewer words than that, and the surplus is dropped.
template <auto F, size_t... I>
struct Thunk<F, std::index_sequence<I...>> {
    static_assert(SignatureOf<F>::arity <= sizeof...(I), "the slot passes fewer arguments than the handler takes");
    static uint32_t call(Word<I>... words) {
        // The extra 0 keeps the array from having length zero when the slot takes no words. It is
        // never passed on, because arity cannot exceed N.
        const uint32_t args[sizeof...(I) + 1] = {words..., 0};
        using S = SignatureOf<F>;
        // Void handlers such as gk_FreeMem are told apart at compile time, and their thunk returns
        // 0 so that the slot still has a defined u32 result.
        if constexpr (std::is_void_v<decltype(S::template call<F>(args, std::make_index_sequence<S::arity>{}))>) {
            S::template call<F>(args, std::make_index_sequence<S::arity>{});
            return 0;
        } else {
            return static_cast<uint32_t>(S::template call<F>(args, std::make_index_sequence<S::arity>{}));
        }
    }
};

// The two integer-to-float slots: one word in, a float out.
template <auto F>
float float_thunk(uint32_t word) {
    // The handler must take exactly one parameter, since one index is expanded against its
    // parameter list. The result stays a float; going through Thunk would cast it to an integer
    // and lose the fraction.
    const uint32_t args[1] = {word};
    return SignatureOf<F>::template call<F>(args, std::make_index_sequence<1>{});
}

// Slot of N words.
template <size_t N, auto F>
void set(uint32_t slot) {
    // The thunk's type is erased for storage, so a caller has to cast the slot back to a function
    // of N words before calling it. g_functions keeps the handler itself and serves for comparison
    // only.
    g_table.slots[slot] = reinterpret_cast<KernelHandler>(&Thunk<F, std::make_index_sequence<N>>::call);
    g_functions[slot] = reinterpret_cast<const void*>(F);
    g_words[slot] = N;
}

template <auto F>
void set_float(uint32_t slot) {
    g_table.slots[slot] = reinterpret_cast<KernelHandler>(&float_thunk<F>);
    g_functions[slot] = reinterpret_cast<const void*>(F);
    g_words[slot] = 1;
}

// The first template argument is the number of words the caller passes, not the number the handler
// takes. Too small a count fails the assertion in Thunk. Too large a count compiles, but then the
// thunk's type no longer matches the type the slot is called through. A slot number used twice
// would silently keep the later entry.
void build() {
    g_table = KernelHandlerTable{};
    set<4, gk_ReallocMem>(0);
    set<2, gk_AllocMem>(1);
    set<4, gk_AllocMemMasked>(2);
    set<4, gk_AllocMemDebug>(3);
    set<2, gk_FreeMem>(4);
    set<1, gk_Exit>(5);
    set<3, gk_memset>(6);
    set<3, gk_memmove>(7);
    set<1, gk_CheckIO>(8);
    set<2, gk_GetCacheInfo>(9);
    set<8, gk_CreateItemVA>(10);
    set<2, gk_CreateItem>(11);
    // gk_ScavengeMem has no parameters, yet the slot is called with one word, which the thunk
    // drops.
    set<1, gk_ScavengeMem>(12);
    set<1, gk_LookupItem>(13);
    set<8, gk_CreateThreadVA>(14);
    set<8, gk_CreateTaskVA>(15);
    set<3, gk_CreateTask>(16);
    set<3, gk_OpenModule>(17);
    set<1, gk_CloseModule>(18);
    set<2, gk_ImportByName>(19);
    set<1, gk_WaitIO>(20);
    set<2, gk_WaitPort>(21);
    set<2, gk_DoIO>(22);
    set<1, gk_AbortIO>(23);
    set<2, gk_SendIO>(24);
    set<1, gk_FreeSignal>(25);
    set<1, gk_AllocSignal>(26);
    set<1, gk_GetMsg>(27);
    set<1, gk_ReplyMsg>(28);
    set<4, gk_SendMsg>(29);
    set<4, gk_SendSmallMsg>(30);
    set<1, gk_GetMsg>(31);  // GetThisMsg shares GetMsg's handler
    set<2, gk_FindItem>(32);
    set<2, gk_SendSignal>(33);
    set<1, gk_WaitSignal>(34);
    set<2, gk_CreateBufferedMsg>(35);
    set<4, gk_CreateIOReq>(36);
    set<3, gk_CreateMsg>(37);
    set<0, gk_CreateMsgPort>(38);
    set<2, gk_CreateSemaphore>(39);
    set<2, gk_LockSemaphore>(40);
    set<1, gk_UnlockSemaphore>(41);
    set<3, gk_CreateSmallMsg>(42);
    set<2, gk_FindNamedItem>(43);
    set<0, gk_FindCurrentModule>(44);
    set<8, gk_printf>(45);
    set<4, gk_vcprintf>(46);
    set<1, gk_strlen>(47);
    set<2, gk_strcpy>(48);
    set<2, gk_strcat>(49);
    set<2, gk_strcmp>(50);
    set_float<gk_itof>(51);
    set_float<gk_utof>(52);
    set<2, gk_va_arg>(53);
    set<5, gk_CreateThread>(54);
    set<0, gk_GetTEReadPointer>(55);
    set<1, gk_SetTEWritePointer>(56);
    set<1, gk_CreateSpinLock>(57);
    set<1, gk_DeleteSpinLock>(58);
    set<2, gk_CreateDeviceStackList>(59);
    set<1, gk_DeleteDeviceStackList>(60);
    set<1, gk_OpenDeviceStack>(61);
    set<1, gk_CloseDeviceStack>(62);
    set<2, gk_FlushDCache>(63);
    set<2, gk_WriteBackDCache>(64);
    set<4, gk_FreeMemDebug>(65);
    set<3, gk_strncpy>(66);
    set<1, gk_toupper>(67);
    set<1, gk_ObtainSpinLock>(68);
    set<1, gk_ReleaseSpinLock>(69);
    set<2, gk_OpenItem>(70);
    set<1, gk_CloseItem>(71);
    set<1, gk_DeleteItem>(72);
    set<1, gk_CheckItem>(73);
    set<3, gk_CheckItemNode>(74);
    set<2, gk_FindNamedNode>(75);
    set<3, gk_UniversalInsertNode>(76);
    set<2, gk_FindTagArg>(77);
    // gk_GetMemInfo returns nothing, so this slot answers 0 and its results reach the caller
    // through guest memory.
    set<3, gk_GetMemInfo>(78);
    set<2, gk_UnimportByName>(79);
    set<1, gk_DebugPutStr>(80);
    set<1, gk_DebugPutChar>(81);
    set<1, gk_PrepList>(82);
    set<1, gk_RemNode>(83);
    set<2, gk_AddTail>(84);
    set<1, gk_RemTail>(85);
    set<2, gk_AddHead>(86);
    set<1, gk_RemHead>(87);
    set<1, gk_SampleSystemTimeTT>(88);
    set<2, gk_ConvertTimerTicksToTimeVal>(89);
    set<0, gk_FlushDCacheAll>(90);
    set<4, gk_clib_PrintError>(91);
    set<1, gk_PrintfSysErr>(92);
    set<9, gk_sprintf>(93);
    set<0, gk_IsMasterCPU>(94);
    set<3, gk_SubTimerTicks>(95);
    set<0, gk_ReadHardwareRandomNumber>(96);
    set<2, gk_SetItemPri>(97);
    set<2, m2_font_find_and_open_item>(98);
}

}  // namespace

extern "C" {

// The returned pointer refers to static storage. It stays valid and must not be freed.
const KernelHandlerTable* m2_guest_kernel_handlers(void) {
    std::call_once(g_built, build);
    return &g_table;
}

KernelHandler m2_guest_kernel_handler(uint32_t slot) {
    if (slot >= GK_KERNEL_HANDLER_SLOTS) return nullptr;
    return m2_guest_kernel_handlers()->slots[slot];
}

const void* m2_guest_kernel_handler_function(uint32_t slot) {
    if (slot >= GK_KERNEL_HANDLER_SLOTS) return nullptr;
    // Called for its effect alone: g_functions is filled by build(), so reading it earlier would
    // give null.
    m2_guest_kernel_handlers();
    return g_functions[slot];
}

// A result of 0 does not prove the slot out of range, because slots such as 38 and 44 really take
// no words.
uint32_t m2_guest_kernel_handler_words(uint32_t slot) {
    if (slot >= GK_KERNEL_HANDLER_SLOTS) return 0;
    m2_guest_kernel_handlers();
    return g_words[slot];
}

}  // extern "C"
