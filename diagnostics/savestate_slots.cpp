// Save-state slots 1 to 8 in one folder, bound to F5 and F10.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "devices/display/display_restore.h"
#include "diagnostics/savestate.h"
#include "base/env_switch.h"
#include "base/platform.h"
#include "runtime/recomp_entry.h"

namespace tessel::savestate {
namespace {

// Maps two keys to saving and loading numbered state files in one folder. A key event enters
// handle_event, which picks save_next_slot or load_latest; load_slot loads a chosen number. A file
// name carries the slot number and the state hash, so one slot may own several files, and the
// loaders settle that by taking the one written last. The slot counters move only after a save or
// load has succeeded.
constexpr uint16_t kKeyEvent = 2;
constexpr uint32_t kKeyF5 = 0x4000003Eu;
constexpr uint32_t kKeyF10 = 0x40000043u;

// The newest file of the folder whose name passes the test; empty when none.
template <class Accept>
std::filesystem::path newest(const std::filesystem::path& dir, Accept accept) {
    std::error_code ec;
    // Made first so that a folder not there yet lists as empty. If it cannot be opened, ec ends
    // the loop at once and the caller gets an empty path.
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path best;
    std::filesystem::file_time_type best_time = std::filesystem::file_time_type::min();
    bool found = false;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (!accept(name)) continue;
        // Kept apart from ec, which the loop tests: a file whose time cannot be read is skipped
        // without ending the search.
        std::error_code tec;
        const auto t = std::filesystem::last_write_time(it->path(), tec);
        if (tec) continue;
        // On equal times the file listed first stays.
        if (!found || t > best_time) {
            best = it->path();
            best_time = t;
            found = true;
        }
    }
    return best;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::filesystem::path default_save_dir() {
    const char* v = env::raw("M2_SAVESTATE_DIR");
    if (v && *v) return platform::path_from_utf8(v);
    std::error_code ec;
    return std::filesystem::current_path(ec) / "saves";
}

Hotkeys::Hotkeys(std::filesystem::path save_dir) : save_dir_(std::move(save_dir)) {}

bool Hotkeys::save_next_slot() {
    PPCContext* ctx = m2_recomp_context();
    if (!ctx || !ctx->mem) return false;
    // The devices' records first, so the name carries the hash of the state
    // the file holds.
    gk_display_state_publish();
    char name[64];
    // Slot 3 with hash 0xab gives slot3_00000000000000ab.state; the padding keeps names of equal
    // length.
    std::snprintf(name, sizeof name, "slot%d_%016llx.state", next_slot_,
                  static_cast<unsigned long long>(state_hash_of(*ctx)));
    const SaveStateResult r = save_to_file(save_dir_ / name);
    if (!r.ok) {
        std::printf("[savestate] SAVE FAILED slot%d: %s\n", next_slot_, r.error.c_str());
        return false;
    }
    last_slot_ = next_slot_;
    // Wraps within 1 to 8: 7 gives 8, and 8 gives 8 % 8 + 1 = 1. A failed save returns earlier, so
    // the next try uses the same slot.
    next_slot_ = next_slot_ % 8 + 1;
    return true;
}

// Only slot files ("slotN_....state") are taken: states are loaded only from
// the slot folder and only under their own names.
bool Hotkeys::load_slot(int32_t slot) {
    // The underscore closes the number, so slot 1 does not match a name starting with slot10_.
    const std::string prefix = "slot" + std::to_string(slot) + "_";
    const std::filesystem::path file = newest(save_dir_, [&](const std::string& name) {
        return name.compare(0, prefix.size(), prefix) == 0 && ends_with(name, ".state");
    });
    if (file.empty()) {
        std::printf("[savestate] no state for slot%d\n", slot);
        return false;
    }
    const SaveStateResult r = load_from_file(file);
    if (!r.ok) {
        std::printf("[savestate] LOAD FAILED: %s\n", r.error.c_str());
        return false;
    }
    last_slot_ = slot;
    return true;
}

bool Hotkeys::load_latest() {
    const std::filesystem::path file = newest(save_dir_, [](const std::string& name) {
        return name.compare(0, 4, "slot") == 0 && ends_with(name, ".state");
    });
    if (file.empty()) {
        std::printf("[savestate] no saved states in %s\n", platform::path_to_utf8(save_dir_).c_str());
        return false;
    }
    const SaveStateResult r = load_from_file(file);
    if (!r.ok) std::printf("[savestate] LOAD FAILED: %s\n", r.error.c_str());
    return r.ok;
}

bool Hotkeys::handle_event(uint16_t kind, int32_t pressed, uint32_t key) {
    // False also stands for a save or load that failed, so the result does not tell whether the
    // key was one of ours.
    if (kind != kKeyEvent || pressed == 0) return false;
    if (key == kKeyF5) return save_next_slot();
    if (key == kKeyF10) return load_latest();
    return false;
}

}  // namespace tessel::savestate
