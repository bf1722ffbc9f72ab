// The host-native folio registry, its name tables and reports.
#include "runtime/folio_loader.h"

#include "audio/mpeg/mpeg_audio.h"
#include "audio/output/audio_folio_shims.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tessel {
namespace {

// ---- selector name tables (call counts of the translated programs) ----------
const SelectorName kSelectorNames[214] = {
    {0x10001u, 0, "FindTagArg", 17},
    {0x10002u, 0, "AllocMem", 17},
    {0x10003u, 0, "FreeMem", 17},
    {0x10004u, 0, "CheckIO", 17},
    {0x10008u, 0, "exit", 17},
    {0x10010u, 0, "GetMemInfo", 17},
    {0x10011u, 0, "ScavengeMem", 17},
    {0x10015u, 0, "SampleSystemTimeTT", 17},
    {0x10018u, 0, "vcprintf", 17},
    {0x1001bu, 0, "ConvertTimerTicksToTimeVal", 17},
    {0x1001cu, 0, "UniversalInsertNode", 17},
    {0x1001du, 0, "CheckItem", 17},
    {0x1001fu, 0, "memmove", 17},
    {0x10021u, 0, "memset", 17},
    {0x10022u, 0, "LookupItem", 17},
    {0x10023u, 0, "AllocMemMasked", 17},
    {0x10024u, 0, "FindNamedNode", 17},
    {0x10025u, 0, "PrepList", 17},
    {0x10026u, 0, "GetCacheInfo", 17},
    {0x10028u, 0, "RemNode", 17},
    {0x1002au, 0, "AddTail", 17},
    {0x1002bu, 0, "RemTail", 17},
    {0x1002cu, 0, "AddHead", 17},
    {0x1002du, 0, "RemHead", 17},
    {0x10033u, 0, "FlushDCache", 17},
    {0x10034u, 0, "WriteBackDCache", 17},
    {0x10039u, 0, "AllocMemDebug", 16},
    {0x1003bu, 0, "FreeMemDebug", 16},
    {0x10043u, 0, "CreateDeviceStackList", 16},
    {0x10044u, 0, "DeleteDeviceStackList", 16},
    {0x10045u, 0, "OpenDeviceStack", 16},
    {0x10046u, 0, "CloseDeviceStack", 16},
    {0x10050u, 0, "CreateItemVA", 16},
    {0x10054u, 0, "CreateThreadVA", 16},
    {0x10059u, 0, "__tagCall_0", 16},
    {0x1005au, 0, "__tagCall_1", 16},
    {0x1005bu, 0, "__tagCall_2", 16},
    {0x10064u, 0, "UnimportByName", 16},
    {0x10067u, 0, "ImportByName", 16},
    {0x10069u, 0, "IsMasterCPU", 16},
    {0x10076u, 0, "DebugPutStr", 16},
    {0x10077u, 0, "CreateItem", 16},
    {0x10078u, 0, "DebugPutChar", 16},
    {0x10081u, 0, "WaitIO", 16},
    {0x10082u, 0, "WaitPort", 16},
    {0x10084u, 0, "DoIO", 16},
    {0x10088u, 0, "FlushDCacheAll", 16},
    {0x1008du, 0, "AbortIO", 16},
    {0x1008eu, 0, "SendIO", 16},
    {0x1008fu, 0, "FreeSignal", 16},
    {0x10090u, 0, "AllocSignal", 16},
    {0x10092u, 0, "GetMsg", 16},
    {0x10093u, 0, "ReplyMsg", 16},
    {0x10096u, 0, "SendMsg", 16},
    {0x10097u, 0, "SendSmallMsg", 16},
    {0x10098u, 0, "GetThisMsg", 16},
    {0x1009fu, 0, "CloseItem", 16},
    {0x100a0u, 0, "LockSemaphore", 16},
    {0x100a1u, 0, "UnlockSemaphore", 16},
    {0x100a2u, 0, "OpenItem", 16},
    {0x100a3u, 0, "FindItem", 16},
    {0x100a4u, 0, "DeleteItem", 16},
    {0x100a5u, 0, "SendSignal", 16},
    {0x100a6u, 0, "WaitSignal", 16},
    {0x100a8u, 0, "CreateBufferedMsg", 16},
    {0x100aau, 0, "CreateIOReq", 16},
    {0x100abu, 0, "CreateMsg", 16},
    {0x100acu, 0, "CreateMsgPort", 16},
    {0x100aeu, 0, "CreateSemaphore", 16},
    {0x100afu, 0, "CreateSmallMsg", 16},
    {0x100b0u, 0, "FindNamedItem", 16},
    {0x100cdu, 0, "CreateSpinLock", 16},
    {0x100ceu, 0, "DeleteSpinLock", 16},
    {0x10106u, 0, "FindCurrentModule", 16},
    {0x1010bu, 0, "__va_arg", 16},
    {0x10135u, 0, "printf", 16},
    {0x10136u, 0, "clib_PrintError", 16},
    {0x10137u, 0, "PrintfSysErr", 16},
    {0x10138u, 0, "strlen", 16},
    {0x1013bu, 0, "strcpy", 16},
    {0x1013cu, 0, "strncpy", 16},
    {0x1013du, 0, "strcat", 16},
    {0x10140u, 0, "strcmp", 16},
    {0x10142u, 0, "toupper", 16},
    {0x10144u, 0, "sprintf", 16},
    {0x10145u, 0, "__itof", 16},
    {0x10146u, 0, "__utof", 16},
    {0x10160u, 0, "_restfprs_21_l", 16},
    {0x10161u, 0, "_restfprs_22_l", 16},
    {0x10162u, 0, "_restfprs_23_l", 16},
    {0x10163u, 0, "_restfprs_24_l", 16},
    {0x10164u, 0, "_restfprs_25_l", 16},
    {0x10165u, 0, "_restfprs_26_l", 16},
    {0x10166u, 0, "_restfprs_27_l", 16},
    {0x10167u, 0, "_restfprs_28_l", 16},
    {0x1017du, 0, "_restgpr_14", 16},
    {0x10180u, 0, "_restgpr_17", 16},
    {0x10181u, 0, "_restgpr_18", 16},
    {0x10182u, 0, "_restgpr_19", 16},
    {0x10183u, 0, "_restgpr_20", 16},
    {0x10184u, 0, "_restgpr_21", 16},
    {0x10185u, 0, "_restgpr_22", 16},
    {0x10186u, 0, "_restgpr_23", 16},
    {0x10187u, 0, "_restgpr_24", 16},
    {0x10188u, 0, "_restgpr_25", 16},
    {0x10189u, 0, "_restgpr_26", 16},
    {0x1018au, 0, "_restgpr_27", 16},
    {0x101a1u, 0, "_restgprs_14_l", 16},
    {0x101a2u, 0, "_restgprs_15_l", 16},
    {0x101a3u, 0, "_restgprs_16_l", 16},
    {0x101a5u, 0, "_restgprs_18_l", 16},
    {0x101a6u, 0, "_restgprs_19_l", 16},
    {0x101a8u, 0, "_restgprs_21_l", 16},
    {0x101a9u, 0, "_restgprs_22_l", 16},
    {0x101aau, 0, "_restgprs_23_l", 16},
    {0x101abu, 0, "_restgprs_24_l", 16},
    {0x101acu, 0, "_restgprs_25_l", 16},
    {0x101adu, 0, "_restgprs_26_l", 16},
    {0x101aeu, 0, "_restgprs_27_l", 16},
    {0x101ccu, 0, "_savefprs_21_l", 16},
    {0x101cdu, 0, "_savefprs_22_l", 16},
    {0x101ceu, 0, "_savefprs_23_l", 16},
    {0x101cfu, 0, "_savefprs_24_l", 16},
    {0x101d0u, 0, "_savefprs_25_l", 16},
    {0x101d1u, 0, "_savefprs_26_l", 16},
    {0x101d2u, 0, "_savefprs_27_l", 16},
    {0x101d3u, 0, "_savefprs_28_l", 16},
    {0x101e9u, 0, "_savegpr_14", 16},
    {0x101ecu, 0, "_savegpr_17", 16},
    {0x101edu, 0, "_savegpr_18", 16},
    {0x101eeu, 0, "_savegpr_19", 16},
    {0x101efu, 0, "_savegpr_20", 16},
    {0x101f0u, 0, "_savegpr_21", 16},
    {0x101f1u, 0, "_savegpr_22", 16},
    {0x101f2u, 0, "_savegpr_23", 16},
    {0x101f3u, 0, "_savegpr_24", 16},
    {0x101f4u, 0, "_savegpr_25", 16},
    {0x101f5u, 0, "_savegpr_26", 16},
    {0x101f6u, 0, "_savegpr_27", 16},
    {0x1020du, 0, "_savegprs_14_l", 16},
    {0x1020eu, 0, "_savegprs_15_l", 16},
    {0x1020fu, 0, "_savegprs_16_l", 16},
    {0x10211u, 0, "_savegprs_18_l", 16},
    {0x10212u, 0, "_savegprs_19_l", 16},
    {0x10214u, 0, "_savegprs_21_l", 16},
    {0x10215u, 0, "_savegprs_22_l", 16},
    {0x10216u, 0, "_savegprs_23_l", 16},
    {0x10217u, 0, "_savegprs_24_l", 16},
    {0x10218u, 0, "_savegprs_25_l", 16},
    {0x10219u, 0, "_savegprs_26_l", 16},
    {0x1021au, 0, "_savegprs_27_l", 16},
    {0x1022bu, 0, "CreateThread", 16},
    {0x1022eu, 0, "GetTEReadPointer", 16},
    {0x10231u, 0, "SetTEWritePointer", 16},
    {0x10236u, 0, "ObtainSpinLock", 16},
    {0x10237u, 0, "ReleaseSpinLock", 16},
    {0x20001u, 0, "DeleteIFFParser", 2},
    {0x20002u, 0, "ParseIFF", 2},
    {0x20003u, 0, "ReadChunk", 2},
    {0x20007u, 0, "RegisterPropChunks", 2},
    {0x2000au, 0, "FindPropChunk", 2},
    {0x2000du, 0, "GetCurrentContext", 2},
    {0x2000fu, 0, "AllocContextInfo", 2},
    {0x20010u, 0, "FreeContextInfo", 2},
    {0x20011u, 0, "FindContextInfo", 2},
    {0x20012u, 0, "StoreContextInfo", 2},
    {0x20014u, 0, "InstallEntryHandler", 1},
    {0x20015u, 0, "InstallExitHandler", 1},
    {0x20016u, 0, "SeekChunk", 1},
    {0x20017u, 0, "GetIFFOffset", 1},
    {0x20018u, 0, "CreateIFFParserVA", 1},
    {0x30003u, 0, "AddViewToViewList", 1},
    {0x30005u, 0, "RemoveView", 1},
    {0x40000u, 0, "OpenFile", 12},
    {0x40001u, 0, "CloseFile", 12},
    {0x4000au, 0, "CreateAlias", 12},
    {0x40020u, 0, "OpenDirectoryPath", 12},
    {0x40021u, 0, "ReadDirectory", 12},
    {0x40022u, 0, "CloseDirectory", 12},
    {0x40023u, 0, "OpenRawFile", 12},
    {0x40024u, 0, "CloseRawFile", 12},
    {0x40025u, 0, "ReadRawFile", 12},
    {0x40026u, 0, "WriteRawFile", 12},
    {0x40027u, 0, "SeekRawFile", 12},
    {0x40028u, 0, "GetRawFileInfo", 12},
    {0x50000u, 0, "CreatePatchTemplate", 1},
    {0x60008u, 0, "CreateMixerTemplate", 11},
    {0x60011u, 0, "UnloadInstrument", 11},
    {0x60013u, 0, "GetAudioResourceInfo", 11},
    {0x60017u, 0, "GetCueSignal", 11},
    {0x6001bu, 0, "LoadInstrument", 11},
    {0x6001cu, 0, "GetAudioItemInfo", 11},
    {0x60020u, 0, "LoadInsTemplate", 11},
    {0x60023u, 0, "GetAudioTime", 11},
    {0x60025u, 0, "GetAudioFrameCount", 11},
    {0x60026u, 0, "ReadProbePart", 11},
    {0x60029u, 0, "AbortTimerCue", 11},
    {0x6002cu, 0, "ResumeInstrument", 11},
    {0x6002du, 0, "PauseInstrument", 11},
    {0x60032u, 0, "MonitorAttachment", 11},
    {0x60033u, 0, "LinkAttachments", 11},
    {0x60036u, 0, "StartAttachment", 11},
    {0x60039u, 0, "ConnectInstrumentParts", 11},
    {0x6003au, 0, "SignalAtAudioTime", 11},
    {0x6003bu, 0, "DisconnectInstrumentParts", 11},
    {0x6003cu, 0, "ReadKnobPart", 11},
    {0x60043u, 0, "StopInstrument", 11},
    {0x60044u, 0, "ReleaseInstrument", 11},
    {0x60045u, 0, "StartInstrument", 11},
    {0x60046u, 0, "SetKnobPart", 10},
    {0x70000u, 0, "MPAudioDecode", 2},
    {0x70001u, 0, "CreateMPAudioDecoder", 1},
    {0x70002u, 0, "DeleteMPAudioDecoder", 1},
    {0x70003u, 0, "MPAFlush", 1},
};

// Keys pack the folio number in the high 16 bits and the ordinal in the low 16, so 0x10135 is
// folio 1, ordinal 309. Rows must stay in ascending key order with no duplicates, because
// selector_name() searches them with a binary search. The bound in brackets must equal the number
// of rows: a larger one would append zero-filled rows after the highest key, which breaks the
// order and adds to the count taken from sizeof.
const SelectorName kShooterSelectorNames[134] = {
    {0x10002u, 0, "AllocMem", 8},
    {0x10003u, 0, "FreeMem", 8},
    {0x10005u, 0, "ReallocMem", 8},
    {0x10008u, 0, "exit", 8},
    {0x10010u, 0, "GetMemInfo", 8},
    {0x10011u, 0, "ScavengeMem", 8},
    {0x10015u, 0, "SampleSystemTimeTT", 8},
    {0x1001bu, 0, "ConvertTimerTicksToTimeVal", 8},
    {0x1001fu, 0, "memmove", 8},
    {0x10021u, 0, "memset", 8},
    {0x10022u, 0, "LookupItem", 8},
    {0x10030u, 0, "SubTimerTicks", 8},
    {0x10050u, 0, "CreateItemVA", 8},
    {0x10059u, 0, "__tagCall_0", 8},
    {0x1005au, 0, "__tagCall_1", 8},
    {0x1005bu, 0, "__tagCall_2", 8},
    {0x10064u, 0, "UnimportByName", 8},
    {0x10067u, 0, "ImportByName", 8},
    {0x10077u, 0, "CreateItem", 8},
    {0x10082u, 0, "WaitPort", 8},
    {0x10084u, 0, "DoIO", 8},
    {0x10085u, 0, "FindAndOpenItem", 8},
    {0x10090u, 0, "AllocSignal", 8},
    {0x10093u, 0, "ReplyMsg", 8},
    {0x10095u, 0, "ReadHardwareRandomNumber", 8},
    {0x10096u, 0, "SendMsg", 8},
    {0x1009du, 0, "SetItemPri", 8},
    {0x100a0u, 0, "LockSemaphore", 8},
    {0x100a1u, 0, "UnlockSemaphore", 8},
    {0x100a3u, 0, "FindItem", 8},
    {0x100a4u, 0, "DeleteItem", 8},
    {0x100a6u, 0, "WaitSignal", 8},
    {0x100a8u, 0, "CreateBufferedMsg", 8},
    {0x100aau, 0, "CreateIOReq", 8},
    {0x100abu, 0, "CreateMsg", 8},
    {0x100acu, 0, "CreateMsgPort", 8},
    {0x100b0u, 0, "FindNamedItem", 8},
    {0x10106u, 0, "FindCurrentModule", 8},
    {0x10135u, 0, "printf", 8},
    {0x10137u, 0, "PrintfSysErr", 8},
    {0x10138u, 0, "strlen", 8},
    {0x1013bu, 0, "strcpy", 8},
    {0x10140u, 0, "strcmp", 8},
    {0x10144u, 0, "sprintf", 8},
    {0x10145u, 0, "__itof", 8},
    {0x10146u, 0, "__utof", 8},
    {0x10159u, 0, "_restfprs_14_l", 8},
    {0x1015fu, 0, "_restfprs_20_l", 7},
    {0x10165u, 0, "_restfprs_26_l", 7},
    {0x10167u, 0, "_restfprs_28_l", 7},
    {0x1017du, 0, "_restgpr_14", 7},
    {0x10181u, 0, "_restgpr_18", 7},
    {0x10183u, 0, "_restgpr_20", 7},
    {0x10184u, 0, "_restgpr_21", 7},
    {0x10189u, 0, "_restgpr_26", 7},
    {0x1018au, 0, "_restgpr_27", 7},
    {0x101a5u, 0, "_restgprs_18_l", 7},
    {0x101abu, 0, "_restgprs_24_l", 7},
    {0x101acu, 0, "_restgprs_25_l", 7},
    {0x101adu, 0, "_restgprs_26_l", 7},
    {0x101aeu, 0, "_restgprs_27_l", 7},
    {0x101c5u, 0, "_savefprs_14_l", 7},
    {0x101cbu, 0, "_savefprs_20_l", 7},
    {0x101d1u, 0, "_savefprs_26_l", 7},
    {0x101d3u, 0, "_savefprs_28_l", 7},
    {0x101e9u, 0, "_savegpr_14", 7},
    {0x101edu, 0, "_savegpr_18", 7},
    {0x101efu, 0, "_savegpr_20", 7},
    {0x101f0u, 0, "_savegpr_21", 7},
    {0x101f5u, 0, "_savegpr_26", 7},
    {0x101f6u, 0, "_savegpr_27", 7},
    {0x10211u, 0, "_savegprs_18_l", 7},
    {0x10217u, 0, "_savegprs_24_l", 7},
    {0x10218u, 0, "_savegprs_25_l", 7},
    {0x10219u, 0, "_savegprs_26_l", 7},
    {0x1021au, 0, "_savegprs_27_l", 7},
    {0x1022bu, 0, "CreateThread", 7},
    {0x20001u, 0, "DeleteIFFParser", 2},
    {0x20002u, 0, "ParseIFF", 2},
    {0x20003u, 0, "ReadChunk", 2},
    {0x20007u, 0, "RegisterPropChunks", 2},
    {0x2000au, 0, "FindPropChunk", 2},
    {0x2000du, 0, "GetCurrentContext", 2},
    {0x2000fu, 0, "AllocContextInfo", 2},
    {0x20010u, 0, "FreeContextInfo", 2},
    {0x20011u, 0, "FindContextInfo", 2},
    {0x20012u, 0, "StoreContextInfo", 2},
    {0x20014u, 0, "InstallEntryHandler", 2},
    {0x20015u, 0, "InstallExitHandler", 2},
    {0x20016u, 0, "SeekChunk", 1},
    {0x20017u, 0, "GetIFFOffset", 1},
    {0x20018u, 0, "CreateIFFParserVA", 1},
    {0x20019u, 0, "RemoveContextInfo", 1},
    {0x30003u, 0, "AddViewToViewList", 1},
    {0x40000u, 0, "OpenFile", 5},
    {0x40001u, 0, "CloseFile", 5},
    {0x40020u, 0, "OpenDirectoryPath", 5},
    {0x40021u, 0, "ReadDirectory", 5},
    {0x40022u, 0, "CloseDirectory", 5},
    {0x40023u, 0, "OpenRawFile", 4},
    {0x40024u, 0, "CloseRawFile", 4},
    {0x40025u, 0, "ReadRawFile", 4},
    {0x40026u, 0, "WriteRawFile", 4},
    {0x40027u, 0, "SeekRawFile", 4},
    {0x40028u, 0, "GetRawFileInfo", 4},
    {0x60008u, 0, "CreateMixerTemplate", 3},
    {0x60011u, 0, "UnloadInstrument", 3},
    {0x60018u, 0, "SleepUntilAudioTime", 3},
    {0x6001bu, 0, "LoadInstrument", 2},
    {0x6001cu, 0, "GetAudioItemInfo", 2},
    {0x60020u, 0, "LoadInsTemplate", 2},
    {0x6002eu, 0, "SetAudioItemInfo", 2},
    {0x60034u, 0, "StopAttachment", 2},
    {0x60036u, 0, "StartAttachment", 2},
    {0x60038u, 0, "SetAudioClockRate", 2},
    {0x60039u, 0, "ConnectInstrumentParts", 2},
    {0x60043u, 0, "StopInstrument", 2},
    {0x60044u, 0, "ReleaseInstrument", 2},
    {0x60045u, 0, "StartInstrument", 2},
    {0x60046u, 0, "SetKnobPart", 2},
    {0x60047u, 0, "ReadAudioClock", 2},
    {0x80000u, 0, "GS_Create", 2},
    {0x80002u, 0, "GS_AllocLists", 2},
    {0x80005u, 0, "GS_SendList", 2},
    {0x80006u, 0, "GS_Reserve", 1},
    {0x80007u, 0, "GS_SetDestBuffer", 1},
    {0x80009u, 0, "GS_GetDestBuffer", 1},
    {0x8000eu, 0, "GS_WaitIO", 1},
    {0x80010u, 0, "GS_AllocBitmaps", 1},
    {0x80015u, 0, "GS_EndFrame", 1},
    {0x8001fu, 0, "GS_SetView", 1},
    {0x90000u, 0, "CreateTextState", 2},
    {0x90001u, 0, "DeleteTextState", 2},
    {0x90002u, 0, "DrawText", 1},
};

// Indexed by folio number, the high half of a selector key: 0x60046 >> 16 is 6, which gives
// "audio". The position of each string therefore matters. Raising kFolioCount without adding a
// string would leave a null pointer here, and the reports hand these entries straight to a %s
// conversion.
const char* const kFolioNames[kFolioCount] = {"(unused)",   "kernel", "iff",   "graphics",         "filesystem",
                                              "audiopatch", "audio",  "mpegaudiodecoder", "gstate", "font"};

// One entry per folio and ordinal. Static storage leaves the slots null until install() fills
// them; after that no slot is null, since unclaimed ones hold g_stub and folio_register() refuses
// null entries.
M2FolioEntry g_table[kFolioCount][kFolioOrdinals];
// Doubles as the marker for an unclaimed slot: owned_statically() compares table entries against
// it. It is null until install() runs, so code that reads it or g_table has to go through
// folio_install_all() first.
M2FolioEntry g_stub = nullptr;
bool g_installed = false;
// Optional, null when not set. It is consulted only when counting ownership for the static report;
// m2_selector_lookup() does not ask it, so a selector known only to this probe still resolves to
// the stub.
GuestProbe g_guest_probe = nullptr;
// Optional source of run-time answers for the two reports. They read 1 as served, 0 as dispatched
// but unhandled, and a negative value as never dispatched.
ObservedProbe g_observed_probe = nullptr;
// The active name table. This pointer and g_names_count describe one array between them and must
// change together, or searches and report loops would run with the wrong length.
const SelectorName* g_names = kSelectorNames;
uint32_t g_names_count = sizeof(kSelectorNames) / sizeof(kSelectorNames[0]);

// Builds the table in two passes: every slot is first set to the stub, then each shim module
// claims its own. The fill must come before the registrations, because it would wipe out whatever
// was registered earlier. For the same reason, a direct folio_register() call made before the
// first install does not survive it.
void install() {
    // Set before the registrars run, so a registrar that performs a lookup finds the flag already
    // up and does not start a second install from inside the first.
    g_installed = true;
    g_stub = &shim_stub_unimplemented;
    for (auto& folio : g_table)
        for (M2FolioEntry& slot : folio) slot = g_stub;
    // If two registrars claim the same slot, the later one in this sequence wins, because
    // folio_register() overwrites without checking what was there.
    kernel_shim_register();
    iff_shim_register();
    graphics_shim_register();
    filesystem_shim_register();
    audiopatch_shim_register();
    audio_shim_register();
    mpeg_decoder_register();
}

// True when the host table holds something other than the stub, or failing that when the guest
// probe returns an entry. The indices are not checked here, so callers must keep folio below
// kFolioCount and ordinal below kFolioOrdinals. The table must also be installed, since before
// that the slots and g_stub are both null and compare equal.
bool owned_statically(uint32_t folio, uint32_t ordinal) {
    if (g_table[folio][ordinal] != g_stub) return true;
    // Without a guest probe the host table alone decides.
    return g_guest_probe && g_guest_probe(folio, ordinal) != nullptr;
}

// Formats one report row. With the game table, the printf row comes out as "OWNED  kernel:309
// printf (16 calls) [static]" after a four-space indent. The folio argument must be below
// kFolioCount because it indexes kFolioNames directly.
std::string row_line(const char* state, uint32_t folio, const SelectorName& row, const char* tag) {
    char buf[256];
    // The low half of the key is the ordinal, printed in decimal although the tables write it in
    // hex. A line too long for the buffer is cut at 255 characters and still terminated.
    std::snprintf(buf, sizeof buf, "    %-6s %s:%-3u %s (%d calls) [%s]", state, kFolioNames[folio], row.key & 0xffffu,
                  row.name ? row.name : "(unresolved)", static_cast<int>(static_cast<uint32_t>(row.calls)), tag);
    return buf;
}

}  // namespace

// Claims a slot for a host function, replacing the stub or any earlier entry. It does not trigger
// the install itself, so code outside the registrars should call folio_install_all() first;
// otherwise the later stub fill discards the entry.
void folio_register(uint32_t folio, uint32_t ordinal, M2FolioEntry entry) {
    // Out-of-range indices and null entries are reported on stderr and dropped, leaving the table
    // unchanged. Refusing null is what lets lookups promise a non-null entry once the table is
    // filled.
    if (folio >= kFolioCount || ordinal >= kFolioOrdinals || !entry) {
        std::fprintf(stderr, "tessel: bad registration f=%u o=%u fn=%p\n", folio, ordinal,
                     reinterpret_cast<void*>(entry));
        return;
    }
    g_table[folio][ordinal] = entry;
}

// Repeat calls cost only a flag test, which is why lookups and the static report can call it each
// time. Entries registered after the first call are kept, because the stub fill does not run
// again.
void folio_install_all() {
    if (!g_installed) install();
}

// Looks a selector up in the active table by binary search and returns null when there is no row
// for it. The result depends on folio_set_name_source(): folio 1, ordinal 5 is "ReallocMem" in the
// shooter table but has no row in the game table. The returned string belongs to the static table
// and must not be freed.
const char* selector_name(uint32_t folio, uint32_t ordinal) {
    const uint32_t key = (folio << 16) | (ordinal & 0xffffu);
    const SelectorName* end = g_names + g_names_count;
    // Finds the first row whose key is not below the wanted one, which may be a different
    // selector. Searching the game table for 0x10005 lands on 0x10008, so the equality test that
    // follows is needed to reject it.
    const SelectorName* it =
        std::lower_bound(g_names, end, key, [](const SelectorName& r, uint32_t k) { return r.key < k; });
    // The range tests catch arguments that the packing above folds onto a valid key. Ordinal
    // 0x10135 is masked to 0x0135, so with folio 1 it would otherwise match the row for printf.
    // The end test has to come first, because that position cannot be dereferenced.
    if (it == end || it->key != key || folio > 0xffffu || ordinal > 0xffffu) return nullptr;
    return it->name;
}

// Switches the names and call counts used by selector_name() and both reports. The dispatch table
// is untouched, so which functions selectors resolve to does not change.
void folio_set_name_source(bool shooter) {
    if (shooter) {
        g_names = kShooterSelectorNames;
        g_names_count = sizeof(kShooterSelectorNames) / sizeof(kShooterSelectorNames[0]);
    } else {
        g_names = kSelectorNames;
        g_names_count = sizeof(kSelectorNames) / sizeof(kSelectorNames[0]);
    }
}

// Passing null removes the probe, and ownership then rests on the host table alone.
void folio_set_guest_probe(GuestProbe probe) { g_guest_probe = probe; }
// Passing null turns the census off: the static report then marks every row it does not own as a
// stub, and the observed report prints a single notice.
void folio_set_observed_probe(ObservedProbe probe) { g_observed_probe = probe; }

// Sorts each named selector into owned, served or stub, testing static ownership first and asking
// the census only about the rest. For example, if none of the four folio 7 rows of the game table
// were owned or served, the header would show named 4, stub 4 and missing-call-sites 5, the sum of
// their call counts 2+1+1+1.
void folio_print_report(FILE* out) {
    // Ownership is judged by comparing slots with the stub, so the table has to be filled even if
    // nothing has been dispatched yet.
    folio_install_all();
    std::fprintf(out,
                 "[folio-report] static = host table + guest probe (prediction); observed = dispatch census this "
                 "process%s\n",
                 g_observed_probe ? "" : " (census off: no probe installed)");
    // Starts at 1 because folio 0 is the unused placeholder.
    for (uint32_t folio = 1; folio < kFolioCount; ++folio) {
        int static_impl = 0;
        // Counts over all ordinals, named or not, so this figure can exceed the owned count, which
        // covers only rows of the active name table.
        for (uint32_t o = 0; o < kFolioOrdinals; ++o)
            if (owned_statically(folio, o)) ++static_impl;
        int owned = 0, served = 0, stub = 0, missing = 0;
        // Rows are held back until the loop ends because the folio header, printed before them,
        // carries the totals they produce.
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < g_names_count; ++i) {
            const SelectorName& row = g_names[i];
            // Each folio pass scans the whole name table and keeps only its own rows. Folios with
            // no rows still get a header with zero named selectors.
            if ((row.key >> 16) != folio) continue;
            const uint32_t o = row.key & 0xffffu;
            const int calls = static_cast<int>(static_cast<uint32_t>(row.calls));
            // The ordinal test guards the table index inside owned_statically(). A row with an
            // ordinal beyond the table is not rejected; it falls through to the census question
            // instead.
            if (o < kFolioOrdinals && owned_statically(folio, o)) {
                ++owned;
                lines.push_back(row_line("OWNED", folio, row, "static"));
                continue;
            }
            // With no census the answer is fixed at -1, so the row cannot count as served and ends
            // up as a stub.
            const int answer = g_observed_probe ? g_observed_probe(folio, o) : -1;
            if (g_observed_probe && answer == 1) {
                ++served;
                lines.push_back(row_line("OWNED", folio, row, "observed served"));
                continue;
            }
            ++stub;
            // Adds the row's call count rather than one, so the total weighs a gap by how many
            // calls name it. A selector that was dispatched but unhandled is included here, unlike
            // in the observed report.
            missing += calls;
            const bool unhandled = g_observed_probe && answer == 0;
            lines.push_back(row_line("STUB", folio, row, unhandled ? "observed unhandled" : "not dispatched this run"));
        }
        std::fprintf(out,
                     "[folio %u %-16s] static-impl:%4d  named:%3d (owned %3d / served %3d / stub %3d)  "
                     "missing-call-sites:%4d\n",
                     folio, kFolioNames[folio], static_impl, owned + served + stub, owned, served, stub, missing);
        for (const std::string& l : lines) std::fprintf(out, "%s\n", l.c_str());
    }
}

// Uses only the census, ignoring the host table and the guest probe. A selector with a registered
// host function is therefore still listed as STUB if it was never dispatched. It depends on the
// run having happened, so call it after the work to be measured.
void folio_print_observed_report(FILE* out) {
    if (!g_observed_probe) {
        std::fprintf(out, "[folio-observed] census off: no probe installed\n");
        return;
    }
    std::fprintf(out,
                 "[folio-observed] measured = dispatch census after the run; a selector counted handled is never a "
                 "stub\n");
    for (uint32_t folio = 1; folio < kFolioCount; ++folio) {
        int served = 0, unhandled = 0, never = 0, missing = 0;
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < g_names_count; ++i) {
            const SelectorName& row = g_names[i];
            if ((row.key >> 16) != folio) continue;
            const int answer = g_observed_probe(folio, row.key & 0xffffu);
            // Only never-dispatched rows add to the missing total. A row with 11 calls and an
            // answer of 0 adds nothing here, yet adds 11 in folio_print_report() when it is not
            // statically owned, so the two totals are not comparable.
            if (answer < 0) {
                ++never;
                missing += static_cast<int>(static_cast<uint32_t>(row.calls));
                lines.push_back(row_line("STUB", folio, row, "never dispatched"));
            } else if (answer == 1) {
                ++served;
                lines.push_back(row_line("OWNED", folio, row, "observed served"));
            } else {
                ++unhandled;
                lines.push_back(row_line("STUB", folio, row, "observed unhandled"));
            }
        }
        // Reached is served plus unhandled, so reached and never-dispatched together account for
        // all of the folio's named rows.
        std::fprintf(out,
                     "[folio %u %-16s] measured: reached %3d (served %3d / unhandled %3d)  never-dispatched(stub) %3d  "
                     "missing-call-sites:%4d\n",
                     folio, kFolioNames[folio], served + unhandled, served, unhandled, never, missing);
        for (const std::string& l : lines) std::fprintf(out, "%s\n", l.c_str());
    }
}

// Goes through the same lookup that dispatch uses, with literal decimal ordinals: 309 is 0x135,
// the printf row of folio 1, and 70 is 0x46, the SetKnobPart row of folio 6.
void folio_exit_self_test() {
    using PrintfEntry = int (*)(const char*, ...);
    if (M2FolioEntry printf_entry = m2_selector_lookup(1, 309)) {
        // The table stores entries under one common pointer type, so the entry is cast to a
        // printf-shaped signature before it is called with a format and an argument.
        reinterpret_cast<PrintfEntry>(printf_entry)("[main] selector dispatch OK: kernel:309 printf reachable (%s)\n",
                                                    "shims alive");
        std::fflush(stdout);
    }
    // This entry is only resolved and reported, not called.
    const M2FolioEntry audio = m2_selector_lookup(6, 70);
    std::printf("[main] audio:70 resolves to %s\n", audio ? "a selector entry (typed status path)" : "null");
}

// Returns null for a folio outside the table, while folio 0 yields the "(unused)" placeholder. The
// string has static lifetime.
const char* folio_display_name(uint32_t folio) { return folio < kFolioCount ? kFolioNames[folio] : nullptr; }

// Returns the game table whatever folio_set_name_source() last selected. The count is optional, so
// callers may pass null, and the array is static and stays owned by this module.
const SelectorName* selector_names_game(uint32_t* count) {
    if (count) *count = sizeof(kSelectorNames) / sizeof(kSelectorNames[0]);
    return kSelectorNames;
}

// The shooter counterpart, equally independent of the active name source and accepting a null
// count.
const SelectorName* selector_names_shooter(uint32_t* count) {
    if (count) *count = sizeof(kShooterSelectorNames) / sizeof(kShooterSelectorNames[0]);
    return kShooterSelectorNames;
}

}  // namespace tessel

extern "C" {

// The first lookup fills the table, so callers need no separate setup step. The install has to
// precede the range check because that path returns g_stub, which is null until then.
M2FolioEntry m2_selector_lookup(uint32_t folio, uint32_t ordinal) {
    tessel::folio_install_all();
    // An out-of-range selector gets the same stub as an unclaimed one, so callers can treat both
    // cases alike and need no bounds check of their own.
    if (folio >= tessel::kFolioCount || ordinal >= tessel::kFolioOrdinals) return tessel::g_stub;
    return tessel::g_table[folio][ordinal];
}

// Only resolves the entry; the context is ignored and invoking the result is left to the caller.
// The 16-bit arguments can still exceed the table, in which case the lookup returns the stub.
M2FolioEntry shim_dispatch(PPCContext*, uint16_t folio, uint16_t ordinal) { return m2_selector_lookup(folio, ordinal); }

}  // extern "C"
