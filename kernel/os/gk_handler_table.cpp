// The kernel folio's handler table. The handlers of other services are
// declared here by their symbol only: the table stores them untyped and the
// kernel dispatch calls each with its own signature.
#include "kernel/os/gk_handler_table.h"

#include <mutex>

#include "kernel/os/gk_state.h"

extern "C" {
uint32_t gk_ReallocMem(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_AllocMem(uint32_t, uint32_t);
uint32_t gk_AllocMemMasked(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_AllocMemDebug(uint32_t, uint32_t, uint32_t, uint32_t);
void gk_FreeMem(uint32_t, uint32_t);
uint32_t gk_memset(uint32_t, uint32_t, uint32_t);
uint32_t gk_memmove(uint32_t, uint32_t, uint32_t);
uint32_t gk_CheckIO(uint32_t);
uint32_t gk_GetCacheInfo(uint32_t, uint32_t);
uint32_t gk_CreateItemVA(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_CreateItem(uint32_t, uint32_t);
uint32_t gk_ScavengeMem(uint32_t);
uint32_t gk_OpenModule(uint32_t, uint32_t, uint32_t);
uint32_t gk_CloseModule(uint32_t);
uint32_t gk_ImportByName(uint32_t, uint32_t);
uint32_t gk_WaitIO(uint32_t);
uint32_t gk_WaitPort(uint32_t, uint32_t);
uint32_t gk_DoIO(uint32_t, uint32_t);
uint32_t gk_AbortIO(uint32_t);
uint32_t gk_SendIO(uint32_t, uint32_t);
void gk_FreeSignal(uint32_t);
uint32_t gk_AllocSignal(uint32_t);
uint32_t gk_GetMsg(uint32_t);
uint32_t gk_ReplyMsg(uint32_t);
uint32_t gk_SendMsg(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_SendSmallMsg(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_SendSignal(uint32_t, uint32_t);
uint32_t gk_WaitSignal(uint32_t);
uint32_t gk_CreateBufferedMsg(uint32_t, uint32_t);
uint32_t gk_CreateIOReq(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_CreateMsg(uint32_t, uint32_t, uint32_t);
uint32_t gk_CreateMsgPort(void);
uint32_t gk_CreateSemaphore(uint32_t, uint32_t);
uint32_t gk_LockSemaphore(uint32_t, uint32_t);
uint32_t gk_UnlockSemaphore(uint32_t);
uint32_t gk_CreateSmallMsg(uint32_t, uint32_t, uint32_t);
uint32_t gk_FindCurrentModule(void);
uint32_t gk_printf(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_vcprintf(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_strlen(uint32_t);
uint32_t gk_strcpy(uint32_t, uint32_t);
uint32_t gk_strcat(uint32_t, uint32_t);
uint32_t gk_strcmp(uint32_t, uint32_t);
float gk_itof(uint32_t);
float gk_utof(uint32_t);
uint32_t gk_va_arg(uint32_t, uint32_t);
uint32_t gk_GetTEReadPointer(void);
void gk_SetTEWritePointer(uint32_t);
uint32_t gk_CreateSpinLock(uint32_t);
uint32_t gk_DeleteSpinLock(uint32_t);
uint32_t gk_CreateDeviceStackList(uint32_t, uint32_t);
uint32_t gk_DeleteDeviceStackList(uint32_t);
uint32_t gk_OpenDeviceStack(uint32_t);
uint32_t gk_CloseDeviceStack(uint32_t);
uint32_t gk_FlushDCache(uint32_t, uint32_t);
uint32_t gk_WriteBackDCache(uint32_t, uint32_t);
void gk_FreeMemDebug(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_strncpy(uint32_t, uint32_t, uint32_t);
uint32_t gk_toupper(uint32_t);
uint32_t gk_ObtainSpinLock(uint32_t);
void gk_ReleaseSpinLock(uint32_t);
uint32_t gk_DeleteItem(uint32_t);
uint32_t gk_FindNamedNode(uint32_t, uint32_t);
void gk_UniversalInsertNode(uint32_t, uint32_t, uint32_t);
uint32_t gk_FindTagArg(uint32_t, uint32_t);
void gk_GetMemInfo(uint32_t, uint32_t, uint32_t);
uint32_t gk_UnimportByName(uint32_t, uint32_t);
uint32_t gk_DebugPutStr(uint32_t);
uint32_t gk_DebugPutChar(uint32_t);
void gk_PrepList(uint32_t);
void gk_RemNode(uint32_t);
void gk_AddTail(uint32_t, uint32_t);
uint32_t gk_RemTail(uint32_t);
void gk_AddHead(uint32_t, uint32_t);
uint32_t gk_RemHead(uint32_t);
uint32_t gk_SampleSystemTimeTT(uint32_t);
uint32_t gk_ConvertTimerTicksToTimeVal(uint32_t, uint32_t);
uint32_t gk_FlushDCacheAll(void);
uint32_t gk_clib_PrintError(uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_PrintfSysErr(uint32_t);
uint32_t gk_sprintf(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
uint32_t gk_SubTimerTicks(uint32_t, uint32_t, uint32_t);
uint32_t gk_ReadHardwareRandomNumber(void);
uint32_t m2_font_find_and_open_item(uint32_t, uint32_t);
}

namespace {

KernelHandlerTable g_table{};
std::once_flag g_built;

template <class F>
void set(uint32_t slot, F fn) {
    g_table.slots[slot] = reinterpret_cast<KernelHandler>(fn);
}

void build() {
    g_table = KernelHandlerTable{};
    set(0, gk_ReallocMem);
    set(1, gk_AllocMem);
    set(2, gk_AllocMemMasked);
    set(3, gk_AllocMemDebug);
    set(4, gk_FreeMem);
    set(5, gk_Exit);
    set(6, gk_memset);
    set(7, gk_memmove);
    set(8, gk_CheckIO);
    set(9, gk_GetCacheInfo);
    set(10, gk_CreateItemVA);
    set(11, gk_CreateItem);
    set(12, gk_ScavengeMem);
    set(13, gk_LookupItem);
    set(14, gk_CreateThreadVA);
    set(15, gk_CreateTaskVA);
    set(16, gk_CreateTask);
    set(17, gk_OpenModule);
    set(18, gk_CloseModule);
    set(19, gk_ImportByName);
    set(20, gk_WaitIO);
    set(21, gk_WaitPort);
    set(22, gk_DoIO);
    set(23, gk_AbortIO);
    set(24, gk_SendIO);
    set(25, gk_FreeSignal);
    set(26, gk_AllocSignal);
    set(27, gk_GetMsg);
    set(28, gk_ReplyMsg);
    set(29, gk_SendMsg);
    set(30, gk_SendSmallMsg);
    set(31, gk_GetMsg);  // GetThisMsg shares GetMsg's handler
    set(32, gk_FindItem);
    set(33, gk_SendSignal);
    set(34, gk_WaitSignal);
    set(35, gk_CreateBufferedMsg);
    set(36, gk_CreateIOReq);
    set(37, gk_CreateMsg);
    set(38, gk_CreateMsgPort);
    set(39, gk_CreateSemaphore);
    set(40, gk_LockSemaphore);
    set(41, gk_UnlockSemaphore);
    set(42, gk_CreateSmallMsg);
    set(43, gk_FindNamedItem);
    set(44, gk_FindCurrentModule);
    set(45, gk_printf);
    set(46, gk_vcprintf);
    set(47, gk_strlen);
    set(48, gk_strcpy);
    set(49, gk_strcat);
    set(50, gk_strcmp);
    set(51, gk_itof);
    set(52, gk_utof);
    set(53, gk_va_arg);
    set(54, gk_CreateThread);
    set(55, gk_GetTEReadPointer);
    set(56, gk_SetTEWritePointer);
    set(57, gk_CreateSpinLock);
    set(58, gk_DeleteSpinLock);
    set(59, gk_CreateDeviceStackList);
    set(60, gk_DeleteDeviceStackList);
    set(61, gk_OpenDeviceStack);
    set(62, gk_CloseDeviceStack);
    set(63, gk_FlushDCache);
    set(64, gk_WriteBackDCache);
    set(65, gk_FreeMemDebug);
    set(66, gk_strncpy);
    set(67, gk_toupper);
    set(68, gk_ObtainSpinLock);
    set(69, gk_ReleaseSpinLock);
    set(70, gk_OpenItem);
    set(71, gk_CloseItem);
    set(72, gk_DeleteItem);
    set(73, gk_CheckItem);
    set(74, gk_CheckItemNode);
    set(75, gk_FindNamedNode);
    set(76, gk_UniversalInsertNode);
    set(77, gk_FindTagArg);
    set(78, gk_GetMemInfo);
    set(79, gk_UnimportByName);
    set(80, gk_DebugPutStr);
    set(81, gk_DebugPutChar);
    set(82, gk_PrepList);
    set(83, gk_RemNode);
    set(84, gk_AddTail);
    set(85, gk_RemTail);
    set(86, gk_AddHead);
    set(87, gk_RemHead);
    set(88, gk_SampleSystemTimeTT);
    set(89, gk_ConvertTimerTicksToTimeVal);
    set(90, gk_FlushDCacheAll);
    set(91, gk_clib_PrintError);
    set(92, gk_PrintfSysErr);
    set(93, gk_sprintf);
    set(94, gk_IsMasterCPU);
    set(95, gk_SubTimerTicks);
    set(96, gk_ReadHardwareRandomNumber);
    set(97, gk_SetItemPri);
    set(98, m2_font_find_and_open_item);
}

}  // namespace

extern "C" {

const KernelHandlerTable* m2_guest_kernel_handlers(void) {
    std::call_once(g_built, build);
    return &g_table;
}

KernelHandler m2_guest_kernel_handler(uint32_t slot) {
    if (slot >= GK_KERNEL_HANDLER_SLOTS) return nullptr;
    return m2_guest_kernel_handlers()->slots[slot];
}

}  // extern "C"
