/*
 * Turns environment variables into the settings the hooks ask for. An accessor gives cached its
 * atomic static, a variable name and a value rule; the first call parses the text and later calls
 * return the stored number. The preview clip switch bypasses this. A reset stores the unread
 * marker, which sends the next accessor call back to the environment.
 */
#include "enhancements/switches.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tessel::enhancements {
namespace {

// Cannot clash with a parsed value, since the opt-in and opt-out rules give only 0 or 1.
constexpr int32_t kUnread = -1;
// Needs its own marker because variant_value returns -1 for no override, a result that must be
// cacheable.
constexpr int32_t kVariantUnread = -2;

std::atomic<int32_t> g_disable_car_lod{kUnread};
std::atomic<int32_t> g_hud_tach_fix{kUnread};
std::atomic<int32_t> g_player_ai_enabled{kUnread};
std::atomic<int32_t> g_player_car_variant_override{kVariantUnread};
std::atomic<int32_t> g_skidpad_engine_fix{kUnread};
std::atomic<int32_t> g_restore_credits{kUnread};
std::atomic<int32_t> g_restore_best_times{kUnread};
std::atomic<int32_t> g_restore_drafting{kUnread};
std::atomic<int32_t> g_unlock_secret_track{kUnread};
std::atomic<int32_t> g_phantom_read_fix{kUnread};

// The static's value, reading the variable on first use; when another
// thread stored first, its value stands.
int32_t cached(std::atomic<int32_t>& s, int32_t unread, const char* var, int32_t (*rule)(const char*)) {
    int32_t v = s.load(std::memory_order_acquire);
    if (v != unread) return v;
    const int32_t read = rule(std::getenv(var));
    int32_t expected = unread;
    // On failure the exchange writes the value already stored into expected, so the loser of a
    // race returns the winner's value rather than its own reading.
    if (s.compare_exchange_strong(expected, read, std::memory_order_acq_rel)) return read;
    return expected;
}

int32_t opt_in(std::atomic<int32_t>& s, const char* var) { return cached(s, kUnread, var, opt_in_value); }
int32_t opt_out(std::atomic<int32_t>& s, const char* var) { return cached(s, kUnread, var, opt_out_value); }

}  // namespace

// Unset, empty, "true" and "1 " all give 0.
int32_t opt_in_value(const char* text) { return text != nullptr && std::strcmp(text, "1") == 0 ? 1 : 0; }
// Unset, empty, "off" and "0 " all give 1.
int32_t opt_out_value(const char* text) { return text != nullptr && std::strcmp(text, "0") == 0 ? 0 : 1; }
int32_t variant_value(const char* text) {
    if (text == nullptr) return -1;
    if (std::strcmp(text, "1") == 0) return 1;
    if (std::strcmp(text, "2") == 0) return 2;
    return -1;
}

bool car_lod_disabled() { return opt_in(g_disable_car_lod, "M2_DISABLE_CAR_LOD") == 1; }
bool player_ai_enabled() { return opt_in(g_player_ai_enabled, "M2_PLAYER_AI") == 1; }
int32_t player_car_variant_override() {
    return cached(g_player_car_variant_override, kVariantUnread, "M2_PLAYER_CAR_VARIANT", variant_value);
}
// Holds no static, so a change to the variable takes effect at the next call and no reset is
// needed.
bool menu_preview_clip_fix_on() { return opt_out_value(std::getenv("M2_MENU_PREVIEW_CLIP_FIX")) == 1; }

void restore_credits_switch_reset() { g_restore_credits.store(kUnread); }
void restore_best_times_switch_reset() { g_restore_best_times.store(kUnread); }

// A new cached switch must be added here or it keeps its old value. The stores are separate, so a
// concurrent reader can see some switches reset and others not yet.
void reset_all_switches() {
    for (std::atomic<int32_t>* s :
         {&g_disable_car_lod, &g_hud_tach_fix, &g_player_ai_enabled, &g_skidpad_engine_fix, &g_restore_credits,
          &g_restore_best_times, &g_restore_drafting, &g_unlock_secret_track, &g_phantom_read_fix})
        s->store(kUnread);
    // Reset apart from the list: kUnread is -1, which here would count as a cached "no override"
    // and stop the variable from being read again.
    g_player_car_variant_override.store(kVariantUnread);
}

}  // namespace tessel::enhancements

using namespace tessel::enhancements;

extern "C" {

int32_t m2_hud_tach_fix_enabled(void) { return opt_out(g_hud_tach_fix, "M2_HUD_TACH_FIX"); }
int32_t m2_skidpad_engine_fix_enabled(void) { return opt_in(g_skidpad_engine_fix, "M2_SKIDPAD_ENGINE_FIX"); }
int32_t m2_restore_credits_enabled(void) { return opt_in(g_restore_credits, "M2_RESTORE_CREDITS"); }
int32_t m2_restore_best_times_enabled(void) { return opt_in(g_restore_best_times, "M2_RESTORE_BEST_TIMES"); }
int32_t m2_restore_drafting_enabled(void) { return opt_in(g_restore_drafting, "M2_RESTORE_DRAFTING"); }
int32_t m2_unlock_secret_track_enabled(void) { return opt_in(g_unlock_secret_track, "M2_UNLOCK_SECRET_TRACK"); }
int32_t m2_phantom_read_fix_enabled(void) { return opt_out(g_phantom_read_fix, "M2_PHANTOM_READ_FIX"); }

void m2_car_lod_state_reset(void) { g_disable_car_lod.store(kUnread); }
void m2_hud_tach_fix_state_reset(void) { g_hud_tach_fix.store(kUnread); }
void m2_drafting_state_reset(void) { g_restore_drafting.store(kUnread); }
void m2_unlock_secret_track_state_reset(void) { g_unlock_secret_track.store(kUnread); }
void m2_phantom_read_fix_state_reset(void) { g_phantom_read_fix.store(kUnread); }

}  // extern "C"
