// A renderer backend for tests that records every call it receives: the
// operation's name, its scalar arguments, and copies of the vertex arrays and
// render states of clt_draw. Capabilities (batch support, output size) are
// settable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/renderer_backend.h"

namespace tessel::test {

// One recorded call. The fields after floats keep their defaults unless the operation fills them,
// so a zero there does not show that zero was passed; look at name first.
struct RecordedCall {
    std::string name;
    // Integers and floats go to separate lists, so their order relative to each other is lost:
    // cel_blit gives {cel} here and its eight floats in the other list.
    std::vector<int64_t> ints;      // integer and bool arguments, in order
    // Widening float to double is exact, so a recorded 0.5f equals 0.5, but 0.1f does not equal
    // 0.1; compare such values with the float literal.
    std::vector<double> floats;     // float arguments, in order
    // clt_draw only.
    std::vector<CltVertex> vertices;
    // These repeat what clt_draw also puts into ints, so a test can read them without knowing the
    // positions.
    bool strip = false, textured = false, blend = false, list = false;
    // A cel_blit or cel_free entry has its cel in ints[0] and leaves this at 0.
    uint32_t cel = 0;
    float target_w = 0, target_h = 0;
    CltDiscard discard{};
    CltDepth depth{};
    CltTextureSampling sampling{};
    CltBlendState blend_state{};
    // clt_target_scanout_rect only.
    CltScanoutRect rect{};
};

// Tests set the public fields, let the code under test draw through the backend, then read calls.
// Entries pile up over frames until clear, with frame_begin and frame_present among them to mark
// the borders. The capability queries, name and clt_target_pool leave no entry.
class RecordingBackend : public BackendImpl<RecordingBackend> {
public:
    // Read at each query, so a test can change the answer between two calls.
    bool batches = true;   // answer of clt_supports_triangle_batches
    int width = 640;       // get_size
    int height = 480;
    // One list for all operations, so comparing the places of two entries shows which call came
    // first.
    std::vector<RecordedCall> calls;

    // Calls with this name, in order.
    std::vector<const RecordedCall*> named(const std::string& name) const;
    // Builds the full list of matches to take its size, a pass over calls each time.
    size_t count(const std::string& name) const { return named(name).size(); }
    // The settings and the cel counter survive: after two uploads and a clear, the next upload
    // still returns 3.
    void clear() { calls.clear(); }

    bool init(SDL_Window*) override;
    void shutdown() override;
    unsigned cel_upload_rgba(int w, int h, const void* rgba) override;
    void cel_free(unsigned cel) override;
    void cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b, float a) override;
    void fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) override;
    void scissor(float x, float y, float w, float h) override;
    void scissor_disable() override;
    bool clt_supports_triangle_batches() const override { return batches; }
    void clt_draw(const CltVertex* vertices, unsigned count, bool strip, bool textured, unsigned cel, float target_w,
                  float target_h, bool blend, CltDiscard discard, CltDepth depth, CltTextureSampling sampling,
                  CltBlendState state, bool list) override;
    void clt_clear_z(unsigned depth_bits) override;
    void clt_clear_color(unsigned a, unsigned b, unsigned c, unsigned d) override;
    unsigned mesh_upload(int n, const float* pos, const float* uv, int index_count, const uint16_t* idx) override;
    void mesh_free(unsigned mesh) override;
    void mesh_draw(unsigned mesh, const float* m, const float* p, float r, float g, float b, float a) override;
    void get_size(int* w, int* h) override;
    bool grab_presented_rgba(uint32_t* out, int w, int h) override;
    void clt_target_select(unsigned target) override;
    void clt_scanout_select(unsigned target) override;
    void clt_target_scanout_rect(unsigned target, const CltScanoutRect& rect) override;
    void clt_target_persistence(bool on) override;
    void clt_target_upload_rgba(unsigned target, const uint32_t* rgba, int w, int h) override;
    void clt_target_copy(unsigned src, unsigned dst) override;
    bool grab_clt_target_rgba(unsigned target, uint32_t* out, int w, int h) override;
    bool grab_clt_target_window_rgba(unsigned target, uint32_t* out, int x, int y, int w, int h) override;
    unsigned clt_snapshot_target_cel(unsigned target, int x, int y, int w, int h, int cw, int ch, bool ssb) override;
    bool grab_clt_target_window_metadata(unsigned target, uint32_t* out, int x, int y, int w, int h) override;
    unsigned clt_snapshot_target_ssb_cel(unsigned target, int x, int y, int w, int h, int cw, int ch) override;
    void clt_target_pool(uint64_t& releases, uint64_t& refusals, uint64_t& pool_size) const override;
    unsigned mesh_upload_lit(int n, const float* pos, const float* uv, const float* nrm, const float* col,
                             int index_count, const uint16_t* idx) override;
    void mesh_draw_state(unsigned mesh, const MeshDrawState& state) override;
    void mesh_draw_shadow(unsigned mesh, const float* m, const float* p, const float* l, float a, float b) override;
    unsigned cel_upload_rgba_ex(int w, int h, const void* rgba, bool filtered, bool repeat) override;
    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool filtered, bool repeat,
                                       uint64_t hash) override;
    // Fixed at false, yet cel_upload_rgba_lod_chain records itself like the others, so a caller
    // that uploads a chain despite this answer shows up in calls.
    bool clt_supports_authored_lod_chain() const override { return false; }
    unsigned cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels, uint64_t count,
                                       bool filtered, bool repeat, uint64_t base_hash, uint64_t chain_hash) override;
    void render_selftest_scene(int scene) override;
    void frame_begin(float r, float g, float b) override;
    void frame_present() override;
    const char* name() const override { return "recording"; }

private:
    RecordedCall& log(const char* name, std::vector<int64_t> ints = {}, std::vector<double> floats = {});
    // The last cel handle given out; 0 while there has been none.
    unsigned next_cel_ = 0;
};

}  // namespace tessel::test
