// Save states: one file holds the guest's registers, its 256 MB memory in
// sparse form (the non-zero 4 KB pages) and the runtime's extra block (the
// guest-OS state that lives in host memory), sealed with two FNV-1a 64
// hashes. Little-endian numbers; guest pages are copied as they lie.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/ppc_context.h"

namespace tessel::savestate {

constexpr uint32_t kMagic = 0x4D325356u;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderBytes = 336;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPages = 65536;
constexpr uint32_t kBitmapBytes = kPages / 8;
constexpr uint32_t kPayloadOffset = kHeaderBytes + kBitmapBytes;  // 8,528
constexpr uint32_t kFileHashOffset = 0x148;
constexpr uint32_t kRegisterBytes = 272;  // r0-r31, f0-f31, CR, LR, CTR, XER

uint64_t fnv1a64(const uint8_t* data, size_t n, uint64_t hash = 0xcbf29ce484222325ull);
// The state hash of a context's registers and, when attached, its memory.
uint64_t state_hash_of(const PPCContext& ctx);
// The state hash of the live guest.
uint64_t state_hash();

// The renderer's pictures of the guest's frame buffers. The renderer keeps
// what the guest drew in its own targets, not in guest memory, and the game
// leaves parts of a frame buffer as an earlier frame drew them (the race's
// band under its 3D view); a state carries those pictures in a section after
// the extra block, and a load gives them back before any frame is drawn.
// Every picture is kept at the display frame's kPictureWidth x
// kPictureHeight, the size the software renderer draws at, whatever size
// the renderer that took or takes it draws at.
// grab fills the picture of the target at a guest buffer address (false
// when the renderer has none); put gives one back (false when the renderer
// did not take it). Unset: the renderer draws nothing; a state saved then
// carries the pictures of the state this run loaded, if any, unchanged.
constexpr uint32_t kPictureWidth = 640, kPictureHeight = 480;
struct RenderTargetIo {
    std::function<bool(uint32_t base, uint32_t width, uint32_t height, std::vector<uint32_t>& rgba)> grab;
    std::function<bool(uint32_t base, const std::vector<uint32_t>& rgba, uint32_t width, uint32_t height)> put;
    // After the pictures: the buffer the saved run's display showed, the
    // target the renderer was last drawing to then.
    std::function<void(uint32_t base)> show;
};
void set_render_target_io(RenderTargetIo io);
// The guest buffer the display shows, which a state taken now records with
// its pictures; and the one the state loaded last recorded (0: none), which
// the loaded run shows until the game hands over its next display.
void set_shown_target(uint32_t base);
uint32_t loaded_shown_target();

struct SaveStateResult {
    bool ok = false;
    uint64_t hash = 0;
    std::filesystem::path path;
    std::string error;
};

// A state taken from the live guest, not written yet.
struct TakenState {
    std::vector<uint8_t> bytes;  // the whole file
    uint64_t hash = 0;
    size_t pages = 0;
};
// Takes the live guest's state at once, as a load would find it: empty when
// taken, else why it cannot be taken now (a task runs guest code, or is not
// parked where it can go on). Nothing waits: the caller chooses when to try
// again (the frame loop after another host frame).
std::string take_state(TakenState& state);
// Writes a taken state to file (through a temporary file and a rename).
SaveStateResult write_state(const std::filesystem::path& file, const TakenState& state);
// Takes and writes the live guest state. While a task runs guest code the
// take is tried again for about a second, then the save fails and writes
// nothing.
SaveStateResult save_to_file(const std::filesystem::path& file);
// Checks the file completely and, only when every check passes, replaces
// the live guest state with it.
SaveStateResult load_from_file(const std::filesystem::path& file);

// The slot folder: M2_SAVESTATE_DIR when set and not empty, else ./saves.
std::filesystem::path default_save_dir();

// Numbered slots 1 to 8 in one folder, bound to F5 (save the next slot) and
// F10 (load the newest slot file).
class Hotkeys {
public:
    explicit Hotkeys(std::filesystem::path save_dir);
    bool save_next_slot();
    bool load_slot(int32_t slot);
    bool load_latest();
    // Kind 2 (key) with pressed non-zero: F5 saves, F10 loads.
    bool handle_event(uint16_t kind, int32_t pressed, uint32_t key);

    const std::filesystem::path& save_dir() const { return save_dir_; }
    int32_t next_slot() const { return next_slot_; }
    int32_t last_slot() const { return last_slot_; }

private:
    std::filesystem::path save_dir_;
    int32_t next_slot_ = 1;
    int32_t last_slot_ = 0;
};

}  // namespace tessel::savestate
