// Per-call state of GuestCltInterpreter::execute, shared by the interpreter's
// source files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"

namespace tessel {

// Copies a large plain record (a draw's blend state) in pieces of at most 128
// bytes, which the compiler moves through vector registers; one copy of a
// record this size becomes a string move whose start-up costs more than the
// copy itself, once per draw.
template <size_t Bytes>
void copy_in_pieces(void* dst, const void* src) {
    constexpr size_t kPiece = 128, kPieces = (Bytes + kPiece - 1) / kPiece;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((std::memcpy(d + I * kPiece, s + I * kPiece, I + 1 < kPieces ? kPiece : Bytes - I * kPiece)), ...);
    }(std::make_index_sequence<kPieces>{});
}

template <class T>
void copy_record(T& dst, const T& src) {
    static_assert(std::is_trivially_copyable_v<T>);
    copy_in_pieces<sizeof(T)>(&dst, &src);
}

// A copy of a plain record made without first running its member
// initialisers (which would write the whole record once more).
template <class T>
class RecordCopy {
public:
    explicit RecordCopy(const T& src) {
        static_assert(std::is_trivially_copyable_v<T>);
        copy_in_pieces<sizeof(T)>(raw_, &src);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(raw_)); }

private:
    alignas(T) unsigned char raw_[sizeof(T)];
};

// Adds the steady-clock time of its lifetime to an accumulator when enabled.
class CltSectionTimer {
public:
    CltSectionTimer(bool on, uint64_t& accumulator_ns, uint32_t& count)
        : on_(on), acc_(accumulator_ns), count_(count) {
        if (on_) start_ = std::chrono::steady_clock::now();
    }
    ~CltSectionTimer() {
        if (!on_) return;
        acc_ += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
        count_ += 1;
    }
    CltSectionTimer(const CltSectionTimer&) = delete;
    CltSectionTimer& operator=(const CltSectionTimer&) = delete;

private:
    bool on_;
    uint64_t& acc_;
    uint32_t& count_;
    std::chrono::steady_clock::time_point start_{};
};

struct GuestCltInterpreter::ExecFlow {
    uint64_t high_water = 0;
    bool tracking = false;
    std::vector<uint64_t> visited;
    uint64_t in_list_budget = 0;
    uint64_t in_list_branches = 0;
    uint64_t cross_branches = 0;
};

struct GuestCltInterpreter::ExecState {
    CltExecResult result;
    const CltMemorySnapshot* memory = nullptr;
    std::vector<CltListFrame> frames;
    ExecFlow flow;
    uint64_t cursor = 0;
    uint64_t header_index = 0;
    uint32_t header = 0;
    uint64_t state_key = 0;
    bool clip_dirty = false;
    bool blend_dirty = false;
    bool flat = false;
    bool backend_selects = false;
    // Diagnostic switches the draw path asks on every instruction, read once.
    bool vertex_state_trace = false;
    bool handover_diag = false;
    bool draw_prov = false;
    bool livery = false;
    // Per-state-key caches.
    bool depth_valid = false;
    uint64_t depth_key = 0;
    CltDepth depth{};
    bool blend_valid = false;
    uint64_t blend_key = 0;
    uint64_t blend_inputs = 0;  // blender_writes when the blend state was computed
    CltBlendState blend{};
    // Register writes into the destination blender's block (0x8000-0x80FF).
    uint64_t blender_writes = 0;
    // Section timing.
    bool timing = false;
    std::chrono::steady_clock::time_point start{};
    uint64_t reg_ns = 0, vtx_ns = 0, load_ns = 0, mat_ns = 0, flush_ns = 0;
    uint32_t reg_n = 0, vtx_n = 0, load_n = 0, mat_n = 0, flush_n = 0;
    // The four material sub-steps of a draw: blend state, depth state,
    // destination-blender source, texture steps.
    uint64_t material_ns[4] = {0, 0, 0, 0};
    uint32_t material_n[4] = {0, 0, 0, 0};
};

// How the vertices of one draw are prepared.
struct GuestCltInterpreter::DrawPlan {
    bool textured = false;
    uint32_t cel = 0;
    int32_t width = 0, height = 0;
    Texture* texture = nullptr;
    CltDiscard discard{};
    CltTextureSampling sampling{};
    bool uv_from_position = false;  // untextured draw sampling the texture at its positions
    bool move_viewport = false;
    float vx = 0, vy = 0;
    bool normalise_uv = false;
    float tex_w = 1, tex_h = 1;
    bool tint = false;
    float tint_rgb[3] = {1, 1, 1};
    enum class Alpha { Keep, One, Constant } alpha = Alpha::Keep;
    float alpha_const = 1;
    // Destination-blender source coordinates.
    bool source_mask_uv = false;     // secondary read: mask u, v = source position
    int source_as_texture = 0;       // 1: untextured draw shows the source; 2: source through the SSB mask
    float src_ox = 0, src_oy = 0, src_w = 1, src_h = 1;
};

}  // namespace tessel
