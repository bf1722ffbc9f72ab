// Small fixes and restorations, each behind its own switch: the player's
// slipstream, the secret track, the ghost-file read limit, the game's AI
// driving the player's car, the car variant, the car preview's clipping
// word and the skidpad car's engine sounds.
#include "game/game_hooks.h"
#include "enhancements/hook_calls.h"
#include "enhancements/switches.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

// Drafting.
constexpr uint32_t kDraftWords[] = {0x17c80cu, 0x17c810u, 0x17c814u};
constexpr uint32_t kNumOpponents = 0x187544u;
// Racer k's record starts at kRacers + 292 * k, and index 0 serves as the player's: record 1 is at
// 0x184e24.
constexpr uint32_t kRacers = 0x184d00u, kRacerSize = 292, kRacerRank = 92, kRacerSimComm = 140;
constexpr uint32_t kSimCommCar = 980;
constexpr uint32_t kRankPositions = 0x1036f4u;  // FN_RankOppPositions__036f4
constexpr uint32_t kHandleDrafting = 0x106d44u;  // FN_HandleDrafting__06d44
constexpr uint32_t kDraftingSite = 0xae74u;

// Secret track.
constexpr uint32_t kActivateSecretTrack = 0x12e578u;  // FN_activatesecrettrack__2e578
constexpr uint32_t kButtonMenuEntry = 0x2ee5cu;

// Ghost read.
constexpr uint32_t kGhostBytes = 72056;
constexpr uint32_t kGhostLengthSlot = 20;

// Preview clip.
constexpr uint32_t kPreviewWord = 100;
constexpr uint32_t kPreviewReplacement = 0x13ac04u;  // a constant word of the game image
// The highest record address whose word at +100 still ends by 0x8000000: 0x7ffff98 + 100 + 4 is
// exactly that.
constexpr uint32_t kPreviewRecordLast = 0x7ffff98u;

// Skidpad engine.
constexpr uint32_t kGameRecordPtr = 0x184cf4u;
constexpr uint32_t kCarConfig = 0x17da08u;
constexpr uint32_t kBss = 0x1812a0u;
// Offsets from kBss, indexed by the engine number 0..3. The order is not ascending, and each down
// word sits 4 bytes after its up word.
constexpr uint32_t kUpOff[] = {0xb9c, 0xba4, 0xb8c, 0xb94};
constexpr uint32_t kDownOff[] = {0xba0, 0xba8, 0xb90, 0xb98};
constexpr uint32_t kSampleOff[] = {0x20f0, 0x210c};
constexpr uint32_t kAttOff[] = {0x20ec, 0x2108};
constexpr uint32_t kInstOff[] = {0x20e8, 0x2104};
// The last word used is the second sample at 0x210c, so the record must reach 0x2110, which is
// 8464.
constexpr uint32_t kSkidpadRecordBytes = 8464;
constexpr uint32_t kCreateAttachment = 0x173394u;  // FN_CreateAttachment__73394
constexpr uint32_t kRebindSite = 0x2f38cu;
constexpr uint32_t kAudioFolio = 6, kStopInstrument = 67;
constexpr uint32_t kDeleteItem = 164;

// A racer's SimComm, SimCar and chassis pointers all usable.
bool racer_has_car(PPCContext* ctx, uint32_t racer) {
    // Each pointer is checked before it is followed. The bounds keep the word read next below
    // 0x10000000: the largest comm accepted, 0xffffc28, plus 980 is 0xffffffc, the last whole
    // word.
    const uint32_t comm = rd32(ctx, racer + kRacerSimComm);
    if (comm == 0 || comm >= 0xffffc29u) return false;
    const uint32_t car = rd32(ctx, comm + kSimCommCar);
    if (car == 0 || car >= 0xffffffdu) return false;
    const uint32_t chassis = rd32(ctx, car);
    return chassis != 0 && chassis <= 0xfffff1cu;
}

// Compares the up and down samples of the configured car's engine with the two the game record
// holds, and swaps the attachment in each slot that differs. Writes r3 and r4 and calls guest
// code, so the caller must save the registers.
void rebind_engine(PPCContext* ctx) {
    const uint32_t config = rd32(ctx, kCarConfig);
    if (config == 0 || config >= 0xfffffffu) return;
    const uint32_t e = rd8(ctx, config + 1);
    // The offset tables have four entries; a larger number would index past them.
    if (e >= 4) return;
    const uint32_t up = rd32(ctx, kBss + kUpOff[e]), down = rd32(ctx, kBss + kDownOff[e]);
    if (up == 0 || down == 0) return;
    const uint32_t r = rd32(ctx, kGameRecordPtr);
    if (!record_fits(r, kSkidpadRecordBytes)) return;
    const uint32_t old[2] = {rd32(ctx, r + kSampleOff[0]), rd32(ctx, r + kSampleOff[1])};
    if (up == old[0] && down == old[1]) return;  // the engine already matches
    // Checked before anything is stopped or deleted, so a missing function leaves the old sound
    // untouched.
    if (!guest_function_present(kCreateAttachment)) return;
    const uint32_t fresh[2] = {up, down};
    for (int j = 0; j < 2; ++j) {
        if (fresh[j] == old[j]) continue;
        const uint32_t inst = rd32(ctx, r + kInstOff[j]), att = rd32(ctx, r + kAttOff[j]);
        if (fresh[j] == 0 || inst == 0) continue;
        // The instrument is stopped first, then its old attachment deleted, and only then is a new
        // one created on it.
        os_call(ctx, kAudioFolio, kStopInstrument, kRebindSite, {inst, 0});
        if (att != 0) os_call(ctx, 1, kDeleteItem, kRebindSite, {att});
        ctx->r[3] = inst;
        ctx->r[4] = fresh[j];
        call_guest(ctx, kCreateAttachment, kRebindSite);
        // r3 now holds the result. Sample and attachment are recorded together and only on
        // success, so the comparison at the top still sees a difference after a failure.
        if (ctx->r[3] != 0) {
            wr32(ctx, r + kSampleOff[j], fresh[j]);
            wr32(ctx, r + kAttOff[j], ctx->r[3]);
        } else if (old[j] != 0) {
            // The old sample goes back on; the recorded sample stays.
            ctx->r[3] = inst;
            ctx->r[4] = old[j];
            call_guest(ctx, kCreateAttachment, kRebindSite);
            if (ctx->r[3] != 0) wr32(ctx, r + kAttOff[j], ctx->r[3]);
        }
    }
}

}  // namespace
}  // namespace tessel::enhancements

using namespace tessel;
using namespace tessel::enhancements;

extern "C" {

// Ranks the racers, then runs the drafting routine only when the player's rank k is 1 or more and
// record k has a usable car.
void m2_drafting_step(PPCContext* ctx) {
    if (m2_restore_drafting_enabled() != 1 || !hook_ready(ctx)) return;
    // Cleared ahead of the remaining checks, so a step that stops early leaves no values from a
    // previous one.
    for (uint32_t w : kDraftWords) wr32(ctx, w, 0);
    const int32_t opponents = static_cast<int32_t>(rd32(ctx, kNumOpponents));
    if (opponents <= 0 || !racer_has_car(ctx, kRacers) || !guest_function_present(kHandleDrafting)) return;
    const SavedRegisters saved(ctx);
    ctx->r[3] = kRacers;
    if (call_guest(ctx, kRankPositions, kDraftingSite)) {
        // Read after the ranking call, which comes first for this reason. Signed, so a negative
        // rank fails the test; k = 2 selects the record at 0x184d00 + 584 = 0x184f48.
        const int32_t k = static_cast<int32_t>(rd32(ctx, kRacers + kRacerRank));
        if (k >= 1 && k <= opponents && racer_has_car(ctx, kRacers + kRacerSize * static_cast<uint32_t>(k)))
            call_guest(ctx, kHandleDrafting, kDraftingSite);
    }
    saved.restore(ctx);
}

void m2_unlock_secret_track_step(PPCContext* ctx) {
    if (m2_unlock_secret_track_enabled() != 1 || !hook_ready(ctx) || !guest_function_present(kActivateSecretTrack))
        return;
    // Only these three are put back, and call_guest itself overwrites LR; the other registers keep
    // what the guest function leaves in them.
    const uint32_t r11 = ctx->r[11], lr = ctx->lr, pc = ctx->pc;
    call_guest(ctx, kActivateSecretTrack, kButtonMenuEntry);
    ctx->r[11] = r11;
    ctx->lr = lr;
    ctx->pc = pc;
}

void m2_phantom_restore_read_step(PPCContext* ctx) {
    if (m2_phantom_read_fix_enabled() != 1 || !hook_ready(ctx)) return;
    // Caps the length in r5 and its copy in the stack frame together, so both agree: 72060 becomes
    // 72056, while a shorter length passes unchanged.
    if (ctx->r[5] > kGhostBytes) {
        ctx->r[5] = kGhostBytes;
        wr32(ctx, ctx->r[1] + kGhostLengthSlot, kGhostBytes);
    }
}

uint32_t m2_player_ai_controller_selector(uint32_t selector) { return player_ai_enabled() ? 1u : selector; }

// An override counts only when that variant's word is nonzero; override 2 with variant2_word 0
// returns the variant passed in.
uint32_t m2_player_car_variant(uint32_t variant, uint32_t variant1_word, uint32_t variant2_word) {
    const int32_t override = player_car_variant_override();
    if (override == 1 && variant1_word != 0) return 1;
    if (override == 2 && variant2_word != 0) return 2;
    return variant;
}

// Returns the record's own word whether or not the switch is on; the caller keeps it and hands it
// to m2_menu_preview_clip_end with the same record.
uint32_t m2_menu_preview_clip_begin(PPCContext* ctx, uint32_t record) {
    if (!hook_ready(ctx) || record == 0 || record > kPreviewRecordLast) return 0;
    const uint32_t saved = rd32(ctx, record + kPreviewWord);
    if (menu_preview_clip_fix_on()) wr32(ctx, record + kPreviewWord, rd32(ctx, kPreviewReplacement));
    return saved;
}

// Does not look at the switch: the saved word is the original either way, so a switch changed
// between the two calls does no harm. The guards match those of begin, so its 0 for a rejected
// record is never written.
void m2_menu_preview_clip_end(PPCContext* ctx, uint32_t record, uint32_t saved_word) {
    if (!hook_ready(ctx) || record == 0 || record > kPreviewRecordLast) return;
    wr32(ctx, record + kPreviewWord, saved_word);
}

void m2_skidpad_engine_rebind(PPCContext* ctx) {
    if (m2_skidpad_engine_fix_enabled() != 1 || !hook_ready(ctx)) return;
    const SavedRegisters saved(ctx);
    rebind_engine(ctx);
    saved.restore(ctx);
}

}  // extern "C"
