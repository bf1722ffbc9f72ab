// CleanRenderer ("cleangl"): the full OpenGL 3.3 core renderer behind the
// backend interface. Command-list triangles go through one shader program
// that reproduces the guest's texture application and destination blend;
// guest frame buffers are GL framebuffers in a pool; frames are composed or
// scaled into the window's 4:3 area.
//
// Use: auto r = tessel::make_clean_renderer(); if (!r->init(window)) {
// r->shutdown(); ...fall back... }. The window must carry a GL 3.3 core
// context configuration; init creates the context and makes it current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphics/gl/clean_renderer_cel_cache.h"
#include "graphics/gl/clean_renderer_targets.h"
#include "graphics/gl/gl_loader.h"
#include "graphics/gl/mesh_data.h"
#include "graphics/textures/texture_replacements.h"
#include "graphics/renderer_backend.h"

// Turns backend calls into OpenGL work on a context that the renderer creates for a window it only
// borrows. init() fills the entry-point table, builds three shader programs and works out the
// viewport and target sizes, and later GL work goes through that table. Textures are recorded in
// cels and meshes in meshes, both under integer ids, while guest frame buffers sit in the targets
// pool under a key. shutdown() releases the GL objects first and the context last, and it is also
// the way out after a failed init().
typedef struct SDL_GLContextState* SDL_GLContext;

namespace tessel {

// The object comes back unstarted: it has no context and an empty entry-point table until init()
// returns true.
std::unique_ptr<ICelBlitterBackend> make_clean_renderer();

// The window area that shows the 4:3 image: the whole window, or for a
// fullscreen window the centred 4:3 area.
struct CleanViewport {
    // In pixels. x and y are the widths of the left and top bars, and at most one of them is
    // non-zero after a fit, because the image fills the area in the other direction.
    int x = 0, y = 0, w = 0, h = 0;
};
// The fit is computed in integers, so an odd remainder leaves one bar a pixel larger than the
// opposite one.
CleanViewport clean_fit_viewport(int window_w, int window_h, bool fullscreen);

// Passes its own type to BackendImpl, the usual way to let a base class template refer to the
// class derived from it. GL contexts belong to a thread, so calls that reach GL must come from the
// thread where the context is current.
class CleanRenderer : public BackendImpl<CleanRenderer> {
public:
    // The core entry points the renderer fetches at start-up, in fetch order.
    struct CoreProcs {
        // decltype takes the signature from the prototype in the GL header, while the PFNGL types
        // serve entry points newer than the basic set. A null member means "not loaded";
        // shutdown() depends on that to skip deletes after a failed start.
        decltype(&::glGenTextures) GenTextures = nullptr;
        decltype(&::glBindTexture) BindTexture = nullptr;
        decltype(&::glDeleteTextures) DeleteTextures = nullptr;
        decltype(&::glTexImage2D) TexImage2D = nullptr;
        decltype(&::glTexParameteri) TexParameteri = nullptr;
        decltype(&::glPixelStorei) PixelStorei = nullptr;
        decltype(&::glTexParameterf) TexParameterf = nullptr;
        PFNGLGENERATEMIPMAPPROC GenerateMipmap = nullptr;
        PFNGLCREATESHADERPROC CreateShader = nullptr;
        PFNGLSHADERSOURCEPROC ShaderSource = nullptr;
        PFNGLCOMPILESHADERPROC CompileShader = nullptr;
        PFNGLGETSHADERIVPROC GetShaderiv = nullptr;
        PFNGLGETSHADERINFOLOGPROC GetShaderInfoLog = nullptr;
        PFNGLDELETESHADERPROC DeleteShader = nullptr;
        PFNGLCREATEPROGRAMPROC CreateProgram = nullptr;
        PFNGLATTACHSHADERPROC AttachShader = nullptr;
        PFNGLLINKPROGRAMPROC LinkProgram = nullptr;
        PFNGLDELETEPROGRAMPROC DeleteProgram = nullptr;
        PFNGLGETPROGRAMIVPROC GetProgramiv = nullptr;
        PFNGLUSEPROGRAMPROC UseProgram = nullptr;
        PFNGLGETUNIFORMLOCATIONPROC GetUniformLocation = nullptr;
        PFNGLUNIFORM1IPROC Uniform1i = nullptr;
        PFNGLUNIFORM1FPROC Uniform1f = nullptr;
        PFNGLUNIFORM2FPROC Uniform2f = nullptr;
        PFNGLUNIFORM3FPROC Uniform3f = nullptr;
        PFNGLUNIFORM4FPROC Uniform4f = nullptr;
        PFNGLUNIFORMMATRIX3FVPROC UniformMatrix3fv = nullptr;
        PFNGLUNIFORMMATRIX4FVPROC UniformMatrix4fv = nullptr;
        PFNGLGENBUFFERSPROC GenBuffers = nullptr;
        PFNGLBINDBUFFERPROC BindBuffer = nullptr;
        PFNGLBUFFERDATAPROC BufferData = nullptr;
        PFNGLDELETEBUFFERSPROC DeleteBuffers = nullptr;
        PFNGLGENVERTEXARRAYSPROC GenVertexArrays = nullptr;
        PFNGLBINDVERTEXARRAYPROC BindVertexArray = nullptr;
        PFNGLDELETEVERTEXARRAYSPROC DeleteVertexArrays = nullptr;
        PFNGLENABLEVERTEXATTRIBARRAYPROC EnableVertexAttribArray = nullptr;
        PFNGLDISABLEVERTEXATTRIBARRAYPROC DisableVertexAttribArray = nullptr;
        PFNGLVERTEXATTRIBPOINTERPROC VertexAttribPointer = nullptr;
        decltype(&::glEnable) Enable = nullptr;
        decltype(&::glDisable) Disable = nullptr;
        decltype(&::glBlendFunc) BlendFunc = nullptr;
        decltype(&::glViewport) Viewport = nullptr;
        PFNGLBLENDFUNCSEPARATEPROC BlendFuncSeparate = nullptr;
        PFNGLBLENDCOLORPROC BlendColor = nullptr;
        decltype(&::glClearColor) ClearColor = nullptr;
        decltype(&::glClear) Clear = nullptr;
        decltype(&::glClearDepth) ClearDepth = nullptr;
        PFNGLACTIVETEXTUREPROC ActiveTexture = nullptr;
        decltype(&::glDrawArrays) DrawArrays = nullptr;
        decltype(&::glDrawElements) DrawElements = nullptr;
        decltype(&::glDepthFunc) DepthFunc = nullptr;
        decltype(&::glDepthMask) DepthMask = nullptr;
        decltype(&::glColorMask) ColorMask = nullptr;
        decltype(&::glScissor) Scissor = nullptr;
        decltype(&::glPolygonOffset) PolygonOffset = nullptr;
        decltype(&::glStencilFunc) StencilFunc = nullptr;
        decltype(&::glStencilOp) StencilOp = nullptr;
        decltype(&::glStencilMask) StencilMask = nullptr;
        decltype(&::glGetIntegerv) GetIntegerv = nullptr;
        decltype(&::glReadPixels) ReadPixels = nullptr;
        decltype(&::glGetFloatv) GetFloatv = nullptr;
    };
    // init() checks this at compile time against the number of rows it loads, not against the
    // members above. A member added without a row would compile and stay null.
    static constexpr int kCoreProcCount = 61;

    // An id of 0 means that no program was made, since GL never uses 0 as a program name. The map
    // keeps uniform locations by name, with -1 for names that the program lacks.
    struct Prog {
        GLuint id = 0;
        std::unordered_map<std::string, int> uniforms;
    };

    struct GlTex {
        int32_t w = 0, h = 0;
        // 0 means no texture; shutdown() skips such a record when it deletes the collected names.
        GLuint tex = 0;
        uint8_t mipmapped = 0;
        uint8_t repeat = 0;
        uint8_t snapshot = 0;
        uint8_t replaced = 0;
        int32_t source_w = 0, source_h = 0;
        uint64_t hash = 0;
        uint64_t chain_hash = 0;
        // None of these starting values is a valid setting for its parameter, nor are the -1
        // defaults of the next two fields. A comparison with a wanted setting therefore cannot
        // match by accident before the real state has been recorded.
        uint32_t min_filter = 0xFFFFFFFFu, mag_filter = 0xFFFFFFFFu, wrap_s = 0xFFFFFFFFu, wrap_t = 0xFFFFFFFFu;
        int32_t max_level = -1;
        float max_anisotropy = -1.0f;
    };

    // One vertex as the command-list program reads it (48 bytes).
    struct Vert2D {
        // Twelve floats without padding: 4 + 2 + 4 + 2 fields of 4 bytes make 48. The byte offsets
        // 0, 16, 24 and 40 are written out as numbers in make_stream_buffers(), so reordering the
        // fields breaks drawing even though the size check still passes.
        float x, y, z, w;
        float u, v;
        float r, g, b, a;
        float mu, mv;
    };
    static_assert(sizeof(Vert2D) == 48);

    // Command-list uniforms, in look-up order.
    enum CltUniform {
        // Each value indexes both clt_uniforms and the name table in the source file. Add a
        // uniform at the same position in both lists and keep U_COUNT last, as it gives both
        // arrays their size.
        U_RES, U_TEX, U_SSB_MASK, U_SECONDARY_SOURCE, U_TAB_ALPHA_COLOR, U_TAB_CONTROL, U_TAB_CONSTANT0,
        U_TAB_CONSTANT1, U_DSB_A, U_DSB_HAS_SSB, U_SOURCE_SSB, U_HAS_SOURCE_SSB, U_HAS_OBJECT_SSB, U_DSB_SELECT,
        U_DSB_B, U_DSB_ALU, U_DSB_SRC_ALPHA, U_DSB_DEST_ALPHA, U_DSB_CONSTANT, U_DSB_A0, U_DSB_A1, U_DSB_B0,
        U_DSB_B1, U_DSB_ALPHA, U_SEPARATE_SSB_UV, U_DISCARD_SSB, U_DISCARD_ALPHA, U_DISCARD_RGB, U_BLEND_MODE,
        U_DITHER_ENABLE, U_DITHER_A, U_DITHER_B, U_BLEND_CONST, U_BLEND_WEIGHT, U_DB_SOURCE_LINEAR,
        U_DB_SOURCE_HEIGHT, U_FEEDBACK_SOURCE, U_SSB_KEEP, U_UV_PERIOD, U_SHARP, U_COUNT
    };

    // Makes no GL call, so an instance can be built before a window or context exists.
    CleanRenderer();
    ~CleanRenderer() override;

    // Backend interface.
    bool init(SDL_Window* window) override;
    // Call it while the renderer's context is current, because the deletes go to whichever context
    // is current at the time.
    void shutdown() override;
    unsigned cel_upload_rgba(int w, int h, const void* rgba) override;
    void cel_free(unsigned cel) override;
    void cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b, float a) override;
    void fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) override;
    void scissor(float x, float y, float w, float h) override;
    void scissor_disable() override;
    // A fixed answer that does not depend on the driver, so it holds even before init().
    bool clt_supports_triangle_batches() const override { return true; }
    // The parameters target_w and target_h share their names with members. In a body that keeps
    // these names, the unqualified form means the caller's argument, and the renderer's own size
    // needs this->.
    void clt_draw(const CltVertex* vertices, unsigned vertex_count, bool strip, bool textured, unsigned cel,
                  float target_w, float target_h, bool blend, CltDiscard discard, CltDepth depth,
                  CltTextureSampling sampling, CltBlendState blend_state, bool list) override;
    void clt_clear_z(unsigned depth_bits) override;
    void clt_clear_color(unsigned r, unsigned g, unsigned b, unsigned a) override;
    // Gives the size of the render target, which differs from the window whenever a render scale
    // is set or a fullscreen image has bars.
    void get_size(int* width, int* height) override;
    bool grab_presented_rgba(uint32_t* out, int w, int h) override;
    void clt_target_select(unsigned key) override;
    // Changes only which key is presented; clt_target_select() chooses the target separately, so
    // the guest can draw into one buffer while another is shown.
    void clt_scanout_select(unsigned key) override;
    // Has effect only for a key that already has a target, so a rectangle sent before its target
    // exists is not remembered.
    void clt_target_scanout_rect(unsigned key, const CltScanoutRect& rect) override;
    // Stores the guest's wish only; persistence_active() is where the environment setting can take
    // precedence over it.
    void clt_target_persistence(bool on) override;
    void clt_target_upload_rgba(unsigned key, const uint32_t* pixels, int w, int h) override;
    void clt_target_copy(unsigned src, unsigned dst) override;
    bool grab_clt_target_rgba(unsigned key, uint32_t* out, int w, int h) override;
    bool grab_target_picture(unsigned key, uint32_t* out, int w, int h) override;
    bool restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h) override;
    bool grab_clt_target_window_rgba(unsigned key, uint32_t* out, int x, int y, int w, int h) override;
    unsigned clt_snapshot_target_cel(unsigned key, int x, int y, int w, int h, int out_w, int out_h,
                                     bool flag) override;
    bool grab_clt_target_window_metadata(unsigned key, uint32_t* out, int x, int y, int w, int h) override;
    unsigned clt_snapshot_target_ssb_cel(unsigned key, int x, int y, int w, int h, int out_w, int out_h) override;
    void clt_target_pool(uint64_t& releases, uint64_t& refusals, uint64_t& pool_size) const override;
    unsigned cel_upload_rgba_ex(int w, int h, const void* rgba, bool mipmapped, bool repeat) override;
    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool mipmapped, bool repeat,
                                       uint64_t hash) override;
    bool clt_supports_authored_lod_chain() const override { return true; }
    unsigned cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels, uint64_t count,
                                       bool mipmapped, bool repeat, uint64_t hash, uint64_t chain_hash) override;
    void frame_begin(float r, float g, float b) override;
    void frame_present() override;
    // Differs from the tags in messages: log lines use "clean_renderer" and the cache statistics
    // use "clean".
    const char* name() const override { return "cleangl"; }

    // Meshes (host-built 3D geometry) and the self-test scene.
    unsigned mesh_upload(int n, const float* pos, const float* col, int index_count,
                         const uint16_t* indices) override;
    unsigned mesh_upload_lit(int n, const float* pos, const float* nrm, const float* uv, const float* col,
                             int index_count, const uint16_t* indices) override;
    void mesh_free(unsigned id) override;
    void mesh_draw(unsigned id, const float* view_proj, const float* cam, float fog_r, float fog_g, float fog_b,
                   float fog_far) override;
    void mesh_draw_state(unsigned id, const MeshDrawState& state) override;
    void mesh_draw_shadow(unsigned id, const float* model, const float* view_proj, const float* light,
                          float plane_y, float alpha) override;
    void render_selftest_scene(int frame) override;
    void draw_mesh(unsigned id, const float* mvp, const float* model, const MeshDrawState& state);

    // Building blocks (public for tests and the sibling renderer code).
    GLuint compile(GLenum stage, const char* source);
    // Looks the name up in the program's own cache first, so GL is asked once per name. Returns -1
    // for a name the linked program does not have.
    int u(Prog& prog, const char* name);
    void apply_scissor_rect(float x, float y, float w, float h);
    void draw_quad_2d(GLuint texture, float x, float y, float w, float h, float r, float g, float b, float a,
                      bool sharp);
    unsigned try_texture_replacement(int w, int h, uint64_t hash, bool mipmapped, bool repeat);
    unsigned snapshot_target(unsigned key, int x, int y, int w, int h, int out_w, int out_h, bool metadata);

    // Read-only views for diagnostics and tests.
    const GlTex* cel_record(unsigned cel) const;
    uint64_t texture_cache_hits() const { return cache_hits; }
    uint64_t texture_cache_misses() const { return cache_misses; }
    std::size_t texture_cache_entries() const { return cel_cache.size(); }
    uint64_t pixel_uploads() const { return pixel_uploads_; }
    uint64_t draw_calls() const { return draw_calls_; }
    // The viewport is the image area inside the window, in window pixels; it is not the target
    // size, which get_size() returns.
    int viewport_x_px() const { return viewport_x; }
    int viewport_y_px() const { return viewport_y; }
    int viewport_w_px() const { return viewport_w; }
    int viewport_h_px() const { return viewport_h; }
    // 0 means that the target follows the viewport, not that rendering is off.
    int render_scale_value() const { return render_scale; }
    int msaa_samples() const { return targets.samples; }
    // This and the next accessor return non-const references, so a caller can change the
    // renderer's state through them. The references last only as long as the renderer.
    GlCltTargets& target_pool() { return targets; }
    TextureReplacements& texture_replacements() { return replacements; }

    std::size_t mesh_count() const { return meshes.size(); }
    // False until init() has queried the stencil bits.
    bool has_stencil() const { return stencil_available; }

protected:
    // Start-up steps shared with the older OpenGL renderer; messages carry
    // `log_tag` ("clean_renderer" or "gl_backend").
    bool create_context(SDL_Window* window);
    // Needs a current context and loaded entry points, since a request for anisotropic filtering
    // asks the driver for its extensions and its limit.
    void read_texture_options();
    // Run after clt_prog has linked; locations are assigned by the link, so building that program
    // again would require another look-up.
    void lookup_clt_uniforms();
    // Only ever raises targets.samples above 1, so an option the driver cannot meet leaves the
    // pool's own default in place.
    void read_antialiasing();
    // Run before update_viewport_from_window(), which uses the scale to choose the target size; a
    // scale read later would have no effect until the next update.
    void read_render_scale();
    // Writes the flag to the renderer and to the target pool, so both must change together if the
    // crop ever becomes switchable at run time.
    void apply_overscan_crop();
    void print_option_lines();
    // Leaves the new texture bound on the active unit and the unpack alignment at 1, which later
    // uploads inherit. With false, wrapping stays at GL's default, repeat.
    void make_white_texture(bool clamp_to_edge);
    // Leaves the vertex array and its buffer bound. In a core profile, drawing needs a bound
    // vertex array.
    void make_stream_buffers();
    // Frame start, steps shared by both renderers: window viewport, pool
    // window and clear colour, target (re)binding at the current size.
    void bind_frame_target(float r, float g, float b);
    bool persistence_active() const;  // M2_CLT_PERSIST_TARGET, else the guest's choice
    void release_meshes();
    unsigned store_mesh(const GlMesh& m);
    // Static vertex and index buffers of a new mesh with float attributes
    // 0..attributes-1 laid out as given; returns the new mesh id.
    struct MeshAttribute {
        int size;
        int offset;
    };
    unsigned upload_mesh_buffers(const std::vector<float>& vertices, int n, int index_count,
                                 const uint16_t* indices, const MeshAttribute* layout, int attributes, int stride);

    // On false the id may still be set, if linking was the step that failed; do not take a
    // non-zero id as proof of a usable program.
    bool build_program(Prog& prog, const char* vs, const char* fs);
    // keep_on_failure decides what happens when the window gives no area: true keeps the previous
    // sizes, false stores a 0x0 viewport. init() passes false because it has no earlier
    // measurement to keep.
    void update_viewport_from_window(bool keep_on_failure);
    unsigned mint_cel_id();
    unsigned enter_cel(const GlTex& t);
    void set_tex_params(GlTex& t, uint32_t min_f, uint32_t mag_f, uint32_t wrap);
    void reset_max_level(GlTex& t);
    void sync_sampler(GlTex& t, uint32_t min_f, uint32_t mag_f, uint32_t ws, uint32_t wt, int max_level);
    void upload_level(int level, int w, int h, const void* px);
    void restore_scissor_state();
    bool read_window(unsigned key, uint32_t* out, int x, int y, int w, int h, bool metadata);
    // Pictures given back before the first frame sized the target pool:
    // put into their targets, at the pool's size, once it has one.
    void restore_pending_pictures();
    struct PendingPicture {
        unsigned key;
        int w, h;
        // The pixels are held by value, so the entry stays valid after the caller's buffer is
        // gone.
        std::vector<uint32_t> rgba;
    };
    std::vector<PendingPicture> pending_pictures;

    CoreProcs gl;
    // Borrowed: shutdown() destroys the context but leaves the window to its owner, who must keep
    // it alive until then.
    SDL_Window* window = nullptr;
    GlCltTargets targets;
    TextureReplacements replacements;
    bool texture_filter_linear = false;
    bool texture_filter_sharp = false;
    // 0 for no filter, 1 for linear, 2 for sharp; an unknown M2_BITMAP_FILTER value also gives 0.
    int bitmap_filter = 0;
    bool hires_effects = false;
    // 0 to follow the window, or 1 to 8 as a multiple of 640x480; it can end up below the
    // requested value if the renderbuffer limit is too small.
    int render_scale = 0;
    int viewport_w = 640, viewport_h = 480;
    // 1 means no anisotropic filtering; otherwise at most 16 and never above the device limit.
    int anisotropy = 1;
    // Owned. It goes back to null once destroyed, so a second shutdown() does not destroy it
    // again.
    SDL_GLContext gl_context = nullptr;
    // Kept as floats but holding whole numbers, since they come from integer viewport sizes or
    // from 640 and 480 times an integer scale.
    float target_w = 640.0f, target_h = 480.0f;
    int viewport_x = 0, viewport_y = 0;
    bool stencil_available = false;
    bool first_frame_done = false;
    bool persist_targets = false;
    // 0 means "not created", since GL never hands out 0 as a new name; shutdown() restores 0 after
    // deleting.
    GLuint vao = 0, vbo = 0;
    GLuint white_texture = 0;
    Prog clt_prog, mesh_prog, shadow_prog;
    // Filled with -1 by the constructor and with real locations by lookup_clt_uniforms().
    int clt_uniforms[U_COUNT];
    std::unordered_map<uint32_t, GlTex> cels;
    std::vector<uint32_t> free_cel_ids;
    uint32_t next_cel_id = 0;
    CelTextureCache<GlTex> cel_cache;
    // Printed by shutdown() when M2_FRAME_TIMING is set.
    uint64_t cache_hits = 0, cache_misses = 0;
    bool selftest = false;
    std::string selftest_dir;  // where the self-test frames go, read at init
    int selftest_frame = 0;
    // Starts below selftest_frame's first value, 0, so that frame 0 does not look already written.
    int selftest_written = -1;  // the last self-test frame written to a file

    // Knobs that let the older renderer reuse this code.
    const char* log_tag = "clean_renderer";
    // Plain pointers that own nothing, so a replacement tag must outlive the renderer, as a string
    // literal does.
    const char* cache_backend_tag = "clean";
    bool quad_owns_depth = true;  // 2D quads switch depth testing off around themselves

    // Meshes.
    std::unordered_map<uint32_t, GlMesh> meshes;
    uint32_t next_mesh_id = 0;
    uint32_t selftest_ground = 0, selftest_road = 0, selftest_start_line = 0, selftest_car_body = 0,
             selftest_car_parts = 0;
    uint32_t selftest_ground_cel = 0, selftest_road_cel = 0, selftest_car_cel = 0;

    // Scissor state (target pixels, origin top left).
    bool scissor_enabled = false;
    float scissor_rect[4] = {0, 0, 0, 0};
    // The elements lie next to each other in the 48-byte layout that the attribute pointers
    // expect, so the array can be uploaded without conversion.
    std::vector<Vert2D> verts;
    uint64_t pixel_uploads_ = 0;  // texture level uploads with pixel data
    // The trailing underscore is needed here and above, because a data member cannot share its
    // name with the accessor draw_calls().
    uint64_t draw_calls_ = 0;     // glDrawArrays calls of command-list draws
};

}  // namespace tessel
