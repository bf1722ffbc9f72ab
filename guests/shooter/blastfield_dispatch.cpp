// The shooter's dispatch table: the list of its functions, the rows of the
// reciprocal square root (which has no symbol of its own in the image and
// so lives here, with the table), and nothing else. Every other topic file
// adds its rows to the shooter's slot itself; register_compiled_guests
// registers them all, and recomp_lookup_blastfield answers from them with
// the offset retry of the shared lookup.
#include <iterator>

#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

// Every function of the shooter's text by its symbol, in address order.
constexpr FunctionName kFunctions[] = {
    {"FN_blastfield_initializeTE__00000", 0x2c0000},
    {"FN_blastfield_main__002a0", 0x2c02a0},
    {"FN_blastfield_loadbackground__0105c", 0x2c105c},
    {"FN_blastfield_drawbackground__01128", 0x2c1128},
    {"FN_blastfield_fillwavebadguypips__0183c", 0x2c183c},
    {"FN_blastfield_movetype1badguy__0198c", 0x2c198c},
    {"FN_blastfield_wavebadguycustomdraw__01b0c", 0x2c1b0c},
    {"FN_blastfield_type2hitbybulletfunc__01cc0", 0x2c1cc0},
    {"FN_blastfield_createtype2badguy__01d28", 0x2c1d28},
    {"FN_blastfield_movetype2badguy__01db8", 0x2c1db8},
    {"FN_blastfield_createtype3badguy__01e90", 0x2c1e90},
    {"FN_blastfield_movetype3badguy__01ee4", 0x2c1ee4},
    {"FN_blastfield_doballandbulletbounce__01fe4", 0x2c1fe4},
    {"FN_blastfield_createtype4badguy__02144", 0x2c2144},
    {"FN_blastfield_movetype4badguy__021d0", 0x2c21d0},
    {"FN_blastfield_bullethittype5badguy__022a8", 0x2c22a8},
    {"FN_blastfield_createtype5badguy__022f4", 0x2c22f4},
    {"FN_blastfield_movetype5badguy__0234c", 0x2c234c},
    {"FN_blastfield_maketype5snippet__02430", 0x2c2430},
    {"FN_blastfield_type5customdrawfunc__025f8", 0x2c25f8},
    {"FN_blastfield_movemissile__026ec", 0x2c26ec},
    {"FN_blastfield_movebullet__02978", 0x2c2978},
    {"FN_blastfield_bullethitplayerfunc__02a1c", 0x2c2a1c},
    {"FN_blastfield_makebulletsnippet__02a48", 0x2c2a48},
    {"FN_blastfield_addbullet__02c7c", 0x2c2c7c},
    {"FN_blastfield_createshotpower__02ce8", 0x2c2ce8},
    {"FN_blastfield_moveshotpower__02d4c", 0x2c2d4c},
    {"FN_blastfield_playergetsshotpower__02e0c", 0x2c2e0c},
    {"FN_blastfield_moveautofire__02e60", 0x2c2e60},
    {"FN_blastfield_playergetsautofire__02f20", 0x2c2f20},
    {"FN_blastfield_makegenericsnippet__02f90", 0x2c2f90},
    {"FN_blastfield_generichitplayerfunc__031c4", 0x2c31c4},
    {"FN_blastfield_generichitbybulletfunc__03228", 0x2c3228},
    {"FN_blastfield_resetbadguys__03284", 0x2c3284},
    {"FN_blastfield_loadanimations__03340", 0x2c3340},
    {"FN_blastfield_initbadguys__034a4", 0x2c34a4},
    {"FN_blastfield_createemptybadguy__03fa8", 0x2c3fa8},
    {"FN_blastfield_addautofire__04094", 0x2c4094},
    {"FN_blastfield_addpowerup__04158", 0x2c4158},
    {"FN_blastfield_addwavebadguy__041b0", 0x2c41b0},
    {"FN_blastfield_addmissile__04248", 0x2c4248},
    {"FN_blastfield_addrandombadguy__042f4", 0x2c42f4},
    {"FN_blastfield_addshowoffbadguy__043e8", 0x2c43e8},
    {"FN_blastfield_explodebadguy__044e0", 0x2c44e0},
    {"FN_blastfield_walkbadguylist__0456c", 0x2c456c},
    {"FN_blastfield_drawbadguys__04b00", 0x2c4b00},
    {"FN_blastfield_initbeam__05a0c", 0x2c5a0c},
    {"FN_blastfield_startbeam__05a48", 0x2c5a48},
    {"FN_blastfield_updatebeam__05a70", 0x2c5a70},
    {"FN_blastfield_drawbeam__05acc", 0x2c5acc},
    {"FN_blastfield_carveanddrawspritemmdma__06258", 0x2c6258},
    {"FN_blastfield_loadclouds__06a7c", 0x2c6a7c},
    {"FN_blastfield_drawclouds__06b18", 0x2c6b18},
    {"FN_blastfield_ConnectEventBroker__06fb0", 0x2c6fb0},
    {"FN_blastfield_GetCPortData__07208", 0x2c7208},
    {"FN_blastfield_drawrotatingsprite__07458", 0x2c7458},
    {"FN_blastfield_initexplosions__08200", 0x2c8200},
    {"FN_blastfield_addexplosion__082b4", 0x2c82b4},
    {"FN_blastfield_walkexplosionlist__0837c", 0x2c837c},
    {"FN_blastfield_drawexplosions__08460", 0x2c8460},
    {"FN_blastfield_addgoodbullet__08bec", 0x2c8bec},
    {"FN_blastfield_checkgoodbulletbounds__08cb0", 0x2c8cb0},
    {"FN_blastfield_walkgoodbulletlist__08d10", 0x2c8d10},
    {"FN_blastfield_resetgoodbullets__08e60", 0x2c8e60},
    {"FN_blastfield_initgoodbullets__08ed4", 0x2c8ed4},
    {"FN_blastfield_drawgoodbullets__090f4", 0x2c90f4},
    {"FN_blastfield_reporterror__096d0", 0x2c96d0},
    {"FN_blastfield_LoadRawImage__09714", 0x2c9714},
    {"FN_blastfield_loadutfdata__09930", 0x2c9930},
    {"FN_blastfield_RealEndian16__09c28", 0x2c9c28},
    {"FN_blastfield_RealEndian32__09c68", 0x2c9c68},
    {"FN_blastfield_Abort__09cb8", 0x2c9cb8},
    {"FN_blastfield_MemCheck__09cfc", 0x2c9cfc},
    {"FN_blastfield_SetupS3MInstruments__09d2c", 0x2c9d2c},
    {"FN_blastfield_SetupS3MPatterns__09f94", 0x2c9f94},
    {"FN_blastfield_SetupS3MPanning__0a390", 0x2ca390},
    {"FN_blastfield_Play_Init__0a450", 0x2ca450},
    {"FN_blastfield_Play_InnerInit__0a528", 0x2ca528},
    {"FN_blastfield_S3M_VolSlide__0a798", 0x2ca798},
    {"FN_blastfield_S3M_ToneDown__0a93c", 0x2ca93c},
    {"FN_blastfield_S3M_ToneUp__0aa4c", 0x2caa4c},
    {"FN_blastfield_S3M_NotePort__0ab5c", 0x2cab5c},
    {"FN_blastfield_S3M_Vibrato__0ad4c", 0x2cad4c},
    {"FN_blastfield_S3M_Retrig__0aed4", 0x2caed4},
    {"FN_blastfield_S3M_NoteCut__0af98", 0x2caf98},
    {"FN_blastfield_S3M_NDelay__0b00c", 0x2cb00c},
    {"FN_blastfield_DoNextTick__0b028", 0x2cb028},
    {"FN_blastfield_Play_InnerLoop__0bf8c", 0x2cbf8c},
    {"FN_blastfield_Play_Start__0c19c", 0x2cc19c},
    {"FN_blastfield_Play_Pause__0c288", 0x2cc288},
    {"FN_blastfield_Play_Stop__0c2f8", 0x2cc2f8},
    {"FN_blastfield_Play_InnerClean__0c354", 0x2cc354},
    {"FN_blastfield_Play_ChangeTempo__0c3d4", 0x2cc3d4},
    {"FN_blastfield_Play_ChangePitch__0c424", 0x2cc424},
    {"FN_blastfield_Play_ChangeVolume__0c474", 0x2cc474},
    {"FN_blastfield_Play_FastForward__0c4fc", 0x2cc4fc},
    {"FN_blastfield_Play_Rewind__0c610", 0x2cc610},
    {"FN_blastfield_Play_GetFlash__0c72c", 0x2cc72c},
    {"FN_blastfield_Play_GetBigFlash__0c7dc", 0x2cc7dc},
    {"FN_blastfield_Play_GetVoice__0c81c", 0x2cc81c},
    {"FN_blastfield_Play_GetInst__0c904", 0x2cc904},
    {"FN_blastfield_Play_PrintInfo__0c9e8", 0x2cc9e8},
    {"FN_blastfield_Play_PrintSamples__0cafc", 0x2ccafc},
    {"FN_blastfield_initializehighscore__0cff0", 0x2ccff0},
    {"FN_blastfield_savehighscore__0d08c", 0x2cd08c},
    {"FN_blastfield_resetscore__0d0f0", 0x2cd0f0},
    {"FN_blastfield_incrementscore__0d124", 0x2cd124},
    {"FN_blastfield_updatescore__0d160", 0x2cd160},
    {"FN_blastfield_initsimplesounds__0d248", 0x2cd248},
    {"FN_blastfield_ss_playsound__0d704", 0x2cd704},
    {"FN_blastfield_ss_playpreassignedsound__0d81c", 0x2cd81c},
    {"FN_blastfield_M2_SetFrq__0daa0", 0x2cdaa0},
    {"FN_blastfield_M2_SetPan__0db18", 0x2cdb18},
    {"FN_blastfield_M2_SetVol__0dbfc", 0x2cdbfc},
    {"FN_blastfield_M2_PlayVoice__0dc6c", 0x2cdc6c},
    {"FN_blastfield_M2_StopVoice__0de08", 0x2cde08},
    {"FN_blastfield_M2_Init__0de48", 0x2cde48},
    {"FN_blastfield_M2_Remove__0e1c4", 0x2ce1c4},
    {"FN_blastfield_M2_SetupInst__0e308", 0x2ce308},
    {"FN_blastfield_drawsourceandtexture__0e788", 0x2ce788},
    {"FN_blastfield_resetspaceship__0f00c", 0x2cf00c},
    {"FN_blastfield_loadspaceship__0f04c", 0x2cf04c},
    {"FN_blastfield_movespaceship__0f154", 0x2cf154},
    {"FN_blastfield_drawspaceship__0f2e8", 0x2cf2e8},
    {"FN_blastfield_inittextstuff__0fb78", 0x2cfb78},
    {"FN_blastfield_drawscoretext__0fcac", 0x2cfcac},
    {"FN_blastfield_resetwaves__0fde8", 0x2cfde8},
    {"FN_blastfield_initwaves__0fe5c", 0x2cfe5c},
    {"FN_blastfield_addnewwave__0fef8", 0x2cfef8},
    {"FN_blastfield_walkwavelist__10094", 0x2d0094},
    {"FN_blastfield_writerawimage__10288", 0x2d0288},
    {"FN_blastfield_FindMicroCard__103ac", 0x2d03ac},
    {"FN_blastfield_DoesFileExistOnMicroCard__10478", 0x2d0478},
    {"FN_blastfield_HowMuchFreeSpaceOnMicroCard__104f8", 0x2d04f8},
    {"FN_blastfield_WriteMicroCardFile__10620", 0x2d0620},
    {"FN_blastfield_ReadMicroCardFile__106fc", 0x2d06fc},
    {"FN_blastfield_ebthread__107d8", 0x2d07d8},
    {"FN_blastfield_InitMicroCardStuff__10944", 0x2d0944},
    {"FN_blastfield_LoadSample__10b1c", 0x2d0b1c},
    {"FN_blastfield_DeleteSampleInfo__10bcc", 0x2d0bcc},
    {"FN_blastfield_FindMarker__10c24", 0x2d0c24},
    {"FN_blastfield_CreateAIFFSampleInfo__10c8c", 0x2d0c8c},
    {"FN_blastfield_GetAIFFSampleInfo__10f80", 0x2d0f80},
    {"FN_blastfield_DecodeAIFFFloat80__11034", 0x2d1034},
    {"FN_blastfield_ExtractDataChunk__1110c", 0x2d110c},
    {"FN_blastfield_FindSSNDInfo__11180", 0x2d1180},
    {"FN_blastfield_GetAIFFCompressionRatio__111d4", 0x2d11d4},
    {"FN_blastfield_GetPropChunk__111f8", 0x2d11f8},
    {"FN_blastfield_SampleInfoToTags__112c8", 0x2d12c8},
    {"FN_blastfield_ScanAIFF__115f0", 0x2d15f0},
    {"FN_blastfield_ParrotCB__117b4", 0x2d17b4},
    {"FN_blastfield_StoreSSNDInfo__117d8", 0x2d17d8},
    {"FN_blastfield_StoreSSNDData__11890", 0x2d1890},
    {"FN_blastfield_HandleSSND__11954", 0x2d1954},
    {"FN_blastfield_StoreDataChunk__11a84", 0x2d1a84},
    {"FN_blastfield_PurgeDataChunk__11b3c", 0x2d1b3c},
    {"FN_blastfield_ValidateAIFFMarkerChunk__11b80", 0x2d1b80},
    {"FN_blastfield_CLT_CopySnippet__11c28", 0x2d1c28},
    {"FN_blastfield_CLT_CopySnippetData__11c64", 0x2d1c64},
    {"FN_blastfield_CLT_InitSnippet__11cc0", 0x2d1cc0},
    {"FN_blastfield_CLT_FreeSnippet__11cd8", 0x2d1cd8},
    {"FN_blastfield_CLT_AllocSnippet__11d24", 0x2d1d24},
    {"FN_blastfield_CLT_SetSrcToCurrentDest__11d88", 0x2d1d88},
    {"FN_blastfield_sinf__11efc", 0x2d1efc},
    {"FN_blastfield_cosf__11f04", 0x2d1f04},
    {"FN_blastfield_ldexpf__11fd0", 0x2d1fd0},
    {"FN_blastfield_gap_11ff8__11ff8", 0x2d1ff8},
    {"FN_blastfield_CloseAudioFolio__12028", 0x2d2028},
    {"FN_blastfield_CloseIFFFolio__1205c", 0x2d205c},
    {"FN_blastfield_ConvertFP_TagData__1208c", 0x2d208c},
    {"FN_blastfield_CreateAttachmentVA__120a0", 0x2d20a0},
    {"FN_blastfield_CreateAttachment__120ac", 0x2d20ac},
    {"FN_blastfield_CreateInstrument__120ec", 0x2d20ec},
    {"FN_blastfield_CreateInstrumentVA__12124", 0x2d2124},
    {"FN_blastfield_CreateKnob__12130", 0x2d2130},
    {"FN_blastfield_CreateSampleVA__12170", 0x2d2170},
    {"FN_blastfield_CreateSample__1217c", 0x2d217c},
    {"FN_blastfield_FindAndOpenNamedItem__121a4", 0x2d21a4},
    {"FN_blastfield_ModifyGraphicsItemVA__121dc", 0x2d21dc},
    {"FN_blastfield_OpenAudioFolio__121e8", 0x2d21e8},
    {"FN_blastfield_OpenFontFolio__1221c", 0x2d221c},
    {"FN_blastfield_OpenGraphicsFolio__12250", 0x2d2250},
    {"FN_blastfield_OpenIFFFolio__12288", 0x2d2288},
    {"FN_blastfield_SetAudioItemInfoVA__122b8", 0x2d22b8},
    {"FN_blastfield___start__122c4", 0x2d22c4},
    {"FN_blastfield_free__122c8", 0x2d22c8},
    {"FN_blastfield_malloc__122ec", 0x2d22ec},
    {"FN_blastfield_rand__12310", 0x2d2310},
    {"FN_blastfield_srand__12394", 0x2d2394},
};

// Runs in the compiler, for the assertion below. It compares each address with the one before it,
// so a row pasted in the wrong place stops the build instead of leaving a list that is out of
// order. Names are not looked at: the suffix of a name is the offset from the text base, as in
// 0x2c0000 + 0x12394 = 0x2d2394 for srand, and whoever edits a row has to keep the two in
// agreement.
constexpr bool ascending() {
    // Starting at 1 gives every step a predecessor, so i - 1 cannot wrap below zero. The test is
    // <=, not <, so two rows with the same address fail as well: after 0x2c02a0 the next row must
    // be at least 0x2c02a1.
    for (size_t i = 1; i < std::size(kFunctions); ++i)
        if (kFunctions[i].guest_addr <= kFunctions[i - 1].guest_addr) return false;
    // Reached when no neighbouring pair is out of order. As the order is transitive, checking
    // neighbours is enough to prove the whole list strictly ascending and free of duplicate
    // addresses.
    return true;
}
// The count catches a row that was dropped or added, which the order check alone would let
// through: a list with one function missing is still ascending. Whoever adds or removes a function
// changes 189 here, and with it the index 188 in the next assertion.
static_assert(std::size(kFunctions) == 189 && ascending());
// Pins both ends of the list. The first function has to sit exactly at the text base, and the
// last, index 188 of 189, at 0x2d2394. Together with the strict order this puts every address
// between these two, so a mistyped digit that leaves the text range cannot pass unnoticed.
static_assert(kFunctions[0].guest_addr == kTextBase && kFunctions[188].guest_addr == 0x2d2394u);

// The constants of the refinement step.
constexpr uint32_t kRsqrtC1 = 0x2d2020u, kRsqrtC2 = 0x2d2024u;

}  // namespace

// Hands out the array itself, which has static storage, so the pointer holds for the whole run and
// the caller must not free it. There is no end marker after the last row: a walk over the list has
// to stop at function_count().
const FunctionName* function_list() { return kFunctions; }
// Taken from the array, so it cannot drift from the list; the valid indexes are 0 to
// function_count() - 1.
size_t function_count() { return std::size(kFunctions); }

}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// 1/sqrt(x): the estimate, then one refinement step with the image's two
// constants: y0 * y0, C1 - x * (y0 * y0) fused, times y0, times C2. The
// callers pass a squared length and scale a vector by the result.
uint64_t FN_blastfield_gap_11ff8__11ff8(PPCContext* ctx) {
    // The argument comes in through f[1] and the result goes out through it too, so x is copied
    // first and f[1] is overwritten only at the end. x has to be above zero, as 1/sqrt(x) has no
    // finite value at zero and no real value below it.
    const float x = ctx->f[1];
    // The PowerPC estimate instruction promises only a few correct bits, a relative error of at
    // most 1/32. That is too coarse to use as it is, which is why the lines below refine it; each
    // such step roughly squares the relative error.
    const float y0 = ppc_rsqrte(x);
    // Close to 1/x when the estimate is good, so x * t in the next line lies near 1 and its
    // distance from 1 measures the error of y0.
    const float t = y0 * y0;
    // Computes C1 - x * t with one rounding. Splitting it into a multiply and a subtract would
    // round twice and could change the last bit of the result. This is the bracket of Newton's
    // step for 1/sqrt, whose textbook form is y0 * (3 - x * y0 * y0) * 0.5. With those textbook
    // values, x = 4 and a poor estimate of 0.48, t is 0.2304, x * t is 0.9216 and the bracket is
    // 2.0784.
    const float u = ppc_fnms_single(x, t, G(kRsqrtC1));
    // Keep the grouping (u * y0) * C2. Float multiplication is not associative, so another order
    // may round differently. In the example above this product is about 0.9976.
    const float v = u * y0;
    // The last factor brings the product down to the refined root: in the example 0.9976 * 0.5 is
    // about 0.4988, against the exact 0.5. The error has shrunk from 0.02 to about 0.0012 in a
    // single step, with no division and no square root.
    ctx->f[1] = v * G(kRsqrtC2);
    // This 0 is not the answer of the function; the caller finds that in f[1].
    return 0;
}

}  // extern "C"

namespace {

// One row only, for the function defined above. kFunctions gives names and addresses but no code
// to run, so an entry there does not make a function callable by itself; the file that defines a
// function also has to list it in a table like this one.
const tessel::NamedRow kDispatch[] = {
    SHOOTER_ROW(FN_blastfield_gap_11ff8__11ff8),
};
// Ties the table to the shooter's module. It is given a pointer and a length, so the table stands
// at namespace scope, where it lives as long as this object does.
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kDispatch, std::size(kDispatch));

}  // namespace
