/*
 * Stands in for a real renderer by turning operations into entries of calls, in the order they
 * arrive, through the shared helper log. Pixel, matrix and mesh arrays are not kept, while the
 * vertices of clt_draw and the scanout rectangle are copied. Cel uploads hand out rising handles
 * from one counter; mesh uploads and snapshots return 0, and the grabs return false with their
 * buffers untouched. A test then picks entries out by operation name with named.
 */
#include "support/recording_backend.h"

namespace tessel::test {

// The pointers lead into calls itself, so they hold only until the next recorded call, which may
// move the entries, or until clear. Read them before driving the backend further.
std::vector<const RecordedCall*> RecordingBackend::named(const std::string& n) const {
    std::vector<const RecordedCall*> out;
    for (const auto& c : calls)
        if (c.name == n) out.push_back(&c);
    return out;
}

// Returns the entry inside calls, so that clt_draw and clt_target_scanout_rect can fill in more
// fields; the reference is good until the next log. Unsigned arguments widen to int64_t without a
// change of value: cel 0xffffffff is recorded as 4294967295, not -1.
RecordedCall& RecordingBackend::log(const char* n, std::vector<int64_t> ints, std::vector<double> floats) {
    RecordedCall c;
    c.name = n;
    c.ints = std::move(ints);
    c.floats = std::move(floats);
    calls.push_back(std::move(c));
    return calls.back();
}

bool RecordingBackend::init(SDL_Window*) {
    log("init");
    return true;
}
void RecordingBackend::shutdown() { log("shutdown"); }
unsigned RecordingBackend::cel_upload_rgba(int w, int h, const void*) {
    log("cel_upload_rgba", {w, h});
    // The increment comes first, so the first handle is 1. The four cel uploads share the counter
    // and cel_free does not lower it, so a freed handle is not given out again.
    return ++next_cel_;
}
void RecordingBackend::cel_free(unsigned cel) { log("cel_free", {cel}); }
void RecordingBackend::cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b,
                                float a) {
    log("cel_blit", {cel}, {x, y, w, h, r, g, b, a});
}
void RecordingBackend::fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) {
    // log takes the integers first, so an operation with floats alone passes an empty list ahead
    // of them.
    log("fill_rect", {}, {x, y, w, h, r, g, b, a});
}
void RecordingBackend::scissor(float x, float y, float w, float h) { log("scissor", {}, {x, y, w, h}); }
void RecordingBackend::scissor_disable() { log("scissor_disable"); }
void RecordingBackend::clt_draw(const CltVertex* vertices, unsigned count, bool strip, bool textured, unsigned cel,
                                float target_w, float target_h, bool blend, CltDiscard discard, CltDepth depth,
                                CltTextureSampling sampling, CltBlendState state, bool list) {
    // The lists hold count at ints[0], cel at ints[3] and list at ints[5]. The discard, depth,
    // sampling and blend states are not in them and can be read from the named fields only.
    RecordedCall& c = log("clt_draw", {count, strip, textured, cel, blend, list}, {target_w, target_h});
    // Copied, since the caller may reuse its array after the call. With a null pointer the copy
    // stays empty while ints[0] still holds count, so the two can differ.
    if (vertices) c.vertices.assign(vertices, vertices + count);
    c.strip = strip;
    c.textured = textured;
    c.cel = cel;
    c.target_w = target_w;
    c.target_h = target_h;
    c.blend = blend;
    c.discard = discard;
    c.depth = depth;
    c.sampling = sampling;
    c.blend_state = state;
    c.list = list;
}
void RecordingBackend::clt_clear_z(unsigned d) { log("clt_clear_z", {d}); }
void RecordingBackend::clt_clear_color(unsigned a, unsigned b, unsigned c, unsigned d) {
    log("clt_clear_color", {a, b, c, d});
}
unsigned RecordingBackend::mesh_upload(int n, const float*, const float*, int index_count, const uint16_t*) {
    log("mesh_upload", {n, index_count});
    // Each mesh gets handle 0, so the entries of mesh_free and mesh_draw cannot tell one mesh from
    // another.
    return 0;
}
void RecordingBackend::mesh_free(unsigned mesh) { log("mesh_free", {mesh}); }
void RecordingBackend::mesh_draw(unsigned mesh, const float*, const float*, float r, float g, float b, float a) {
    log("mesh_draw", {mesh}, {r, g, b, a});
}
void RecordingBackend::get_size(int* w, int* h) {
    log("get_size");
    // Each pointer is tested by itself, so a caller may ask for one dimension and pass null for
    // the other.
    if (w) *w = width;
    if (h) *h = height;
}
bool RecordingBackend::grab_presented_rgba(uint32_t*, int w, int h) {
    log("grab_presented_rgba", {w, h});
    return false;
}
void RecordingBackend::clt_target_select(unsigned target) { log("clt_target_select", {target}); }
void RecordingBackend::clt_scanout_select(unsigned target) { log("clt_scanout_select", {target}); }
void RecordingBackend::clt_target_scanout_rect(unsigned target, const CltScanoutRect& rect) {
    // The rectangle is kept in two forms: flattened into ints[1] to ints[6] behind the target, and
    // whole in rect, assigned through the reference that log returns.
    log("clt_target_scanout_rect", {target, rect.x, rect.y, rect.clip_width, rect.clip_height, rect.view_width,
                                    rect.view_height})
        .rect = rect;
}
void RecordingBackend::clt_target_persistence(bool on) { log("clt_target_persistence", {on}); }
void RecordingBackend::clt_target_upload_rgba(unsigned target, const uint32_t*, int w, int h) {
    log("clt_target_upload_rgba", {target, w, h});
}
void RecordingBackend::clt_target_copy(unsigned src, unsigned dst) { log("clt_target_copy", {src, dst}); }
bool RecordingBackend::grab_clt_target_rgba(unsigned target, uint32_t*, int w, int h) {
    log("grab_clt_target_rgba", {target, w, h});
    return false;
}
bool RecordingBackend::grab_clt_target_window_rgba(unsigned target, uint32_t*, int x, int y, int w, int h) {
    log("grab_clt_target_window_rgba", {target, x, y, w, h});
    return false;
}
unsigned RecordingBackend::clt_snapshot_target_cel(unsigned target, int x, int y, int w, int h, int cw, int ch,
                                                   bool ssb) {
    log("clt_snapshot_target_cel", {target, x, y, w, h, cw, ch, ssb});
    // next_cel_ is left alone, so a snapshot does not shift the handles that later uploads get.
    return 0;
}
bool RecordingBackend::grab_clt_target_window_metadata(unsigned target, uint32_t*, int x, int y, int w, int h) {
    log("grab_clt_target_window_metadata", {target, x, y, w, h});
    return false;
}
unsigned RecordingBackend::clt_snapshot_target_ssb_cel(unsigned target, int x, int y, int w, int h, int cw, int ch) {
    log("clt_snapshot_target_ssb_cel", {target, x, y, w, h, cw, ch});
    return 0;
}
void RecordingBackend::clt_target_pool(uint64_t& releases, uint64_t& refusals, uint64_t& pool_size) const {
    // Leaves no entry, because a const method cannot append to calls through log.
    releases = refusals = pool_size = 0;
}
unsigned RecordingBackend::mesh_upload_lit(int n, const float*, const float*, const float*, const float*,
                                           int index_count, const uint16_t*) {
    log("mesh_upload_lit", {n, index_count});
    return 0;
}
void RecordingBackend::mesh_draw_state(unsigned mesh, const MeshDrawState&) { log("mesh_draw_state", {mesh}); }
void RecordingBackend::mesh_draw_shadow(unsigned mesh, const float*, const float*, const float*, float a, float b) {
    log("mesh_draw_shadow", {mesh}, {a, b});
}
unsigned RecordingBackend::cel_upload_rgba_ex(int w, int h, const void*, bool filtered, bool repeat) {
    log("cel_upload_rgba_ex", {w, h, filtered, repeat});
    return ++next_cel_;
}
unsigned RecordingBackend::cel_upload_rgba_ex_hashed(int w, int h, const void*, bool filtered, bool repeat,
                                                     uint64_t hash) {
    // The braces accept no unsigned 64-bit variable as int64_t without a cast. A hash with its top
    // bit set reads back negative, all ones as -1, so cast it to uint64_t before comparing.
    log("cel_upload_rgba_ex_hashed", {w, h, filtered, repeat, static_cast<int64_t>(hash)});
    return ++next_cel_;
}
unsigned RecordingBackend::cel_upload_rgba_lod_chain(int w, int h, const void*, const CelLodLevel*, uint64_t count,
                                                     bool filtered, bool repeat, uint64_t base_hash,
                                                     uint64_t chain_hash) {
    // base_hash lands at ints[5] and chain_hash at ints[6]. Of the levels only their count is
    // kept.
    log("cel_upload_rgba_lod_chain", {w, h, static_cast<int64_t>(count), filtered, repeat,
                                      static_cast<int64_t>(base_hash), static_cast<int64_t>(chain_hash)});
    return ++next_cel_;
}
void RecordingBackend::render_selftest_scene(int scene) { log("render_selftest_scene", {scene}); }
void RecordingBackend::frame_begin(float r, float g, float b) { log("frame_begin", {}, {r, g, b}); }
void RecordingBackend::frame_present() { log("frame_present"); }

}  // namespace tessel::test
