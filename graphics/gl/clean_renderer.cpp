// CleanRenderer: construction, start-up options, shutdown and the small
// constant operations.
#include "graphics/gl/clean_renderer.h"

#include <SDL3/SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "graphics/gl/clean_renderer_shaders.h"
#include "base/env_switch.h"

namespace tessel {

namespace {

// A base-10 integer that uses the whole (non-empty) value of the variable.
std::optional<long> env_whole_int(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty both count as "no value", so callers keep their defaults in either case.
    if (!v || !*v) return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE from
    // earlier code would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The end pointer must reach the terminator: "4" gives 4, while "4x" stops at the x and is
    // refused whole instead of being read as 4.
    if (end == v || *end != '\0' || errno == ERANGE) return std::nullopt;
    return n;
}

// An unset variable matches nothing, and the comparison is exact: "Linear" is not "linear".
bool env_equals(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// Indexed by CleanRenderer::CltUniform, so the order here must be the order of that enum. A name
// in the wrong place still compiles but sends its value to another uniform, and a missing one
// leaves a null pointer at the end of the array.
const char* const kUniformNames[CleanRenderer::U_COUNT] = {
    "u_res", "u_tex", "u_ssb_mask", "u_secondary_source", "u_tab_alpha_color", "u_tab_control",
    "u_tab_constant0", "u_tab_constant1", "u_dsb_a", "u_dsb_has_ssb", "u_source_ssb", "u_has_source_ssb",
    "u_has_object_ssb", "u_dsb_select", "u_dsb_b", "u_dsb_alu", "u_dsb_src_alpha", "u_dsb_dest_alpha",
    "u_dsb_constant", "u_dsb_a0", "u_dsb_a1", "u_dsb_b0", "u_dsb_b1", "u_dsb_alpha", "u_separate_ssb_uv",
    "u_discard_ssb", "u_discard_alpha", "u_discard_rgb", "u_blend_mode", "u_dither_enable", "u_dither_a",
    "u_dither_b", "u_blend_const", "u_blend_weight", "u_db_source_linear", "u_db_source_height",
    "u_feedback_source", "u_ssb_keep", "u_uv_period", "u_sharp"};

}  // namespace

std::unique_ptr<ICelBlitterBackend> make_clean_renderer() { return std::make_unique<CleanRenderer>(); }

// A windowed area, or one with a side of zero or less, comes back unchanged. Otherwise the image
// is fitted in whole pixels by cross-multiplying, which avoids a rounded ratio. 1920x1080 is wider
// than 4:3 and becomes 1440x1080 at x = 240; 1280x1024 is narrower and becomes 1280x960 at y = 32.
CleanViewport clean_fit_viewport(int w, int h, bool fullscreen) {
    CleanViewport v{0, 0, w, h};
    if (!fullscreen || w <= 0 || h <= 0) return v;
    if (w * 3 <= h * 4) {
        v.w = w;
        v.h = w * 3 / 4;
        v.y = (h - v.h) / 2;
    } else {
        v.w = h * 4 / 3;
        v.h = h;
        v.x = (w - v.w) / 2;
    }
    return v;
}

// The array has no initialiser of its own. GL ignores a uniform call at location -1, whereas 0
// could be a real uniform, so -1 is the value that does nothing until lookup_clt_uniforms() has
// run.
CleanRenderer::CleanRenderer() {
    for (int& loc : clt_uniforms) loc = -1;
}

// The GL names and the context are plain handles that vanish with the object without being
// deleted, so shutdown() has to come first, even after a failed init().
CleanRenderer::~CleanRenderer() = default;

// Returns a shader the caller must delete, or 0 once the reason has been logged; no shader object
// is left behind on failure.
GLuint CleanRenderer::compile(GLenum stage, const char* source) {
    GLuint sh = gl.CreateShader(stage);
    if (!sh) {
        SDL_Log("%s: shader compile failed: %s", log_tag, "glCreateShader returned 0");
        return 0;
    }
    gl.ShaderSource(sh, 1, &source, nullptr);
    gl.CompileShader(sh);
    GLint ok = 0;
    gl.GetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (ok) return sh;
    // Zeroed so that an empty string is printed if the driver supplies no text; a log beyond 1023
    // characters is cut.
    char log[1024] = {0};
    gl.GetShaderInfoLog(sh, sizeof log, nullptr, log);
    SDL_Log("%s: shader compile failed: %s", log_tag, log);
    gl.DeleteShader(sh);
    return 0;
}

int CleanRenderer::u(Prog& prog, const char* uname) {
    // The key is a std::string, so each call builds one from the name. The command-list uniforms
    // avoid this by keeping their locations in clt_uniforms.
    auto it = prog.uniforms.find(uname);
    if (it != prog.uniforms.end()) return it->second;
    int loc = gl.GetUniformLocation(prog.id, uname);
    // A result of -1 is cached too, so a name the linker dropped is asked for once. Cached
    // locations hold only for this prog.id, which is why shutdown() clears the map along with the
    // id.
    prog.uniforms.emplace(uname, loc);
    return loc;
}

bool CleanRenderer::build_program(Prog& prog, const char* vs_src, const char* fs_src) {
    GLuint vs = compile(GL_VERTEX_SHADER, vs_src);
    if (!vs) return false;
    GLuint fs = compile(GL_FRAGMENT_SHADER, fs_src);
    if (!fs) {
        // Nothing else holds the vertex shader yet, so it must be deleted here before giving up.
        gl.DeleteShader(vs);
        return false;
    }
    prog.id = gl.CreateProgram();
    gl.AttachShader(prog.id, vs);
    gl.AttachShader(prog.id, fs);
    gl.LinkProgram(prog.id);
    // Deleting an attached shader only marks it; GL frees it when the program that uses it is
    // deleted. The program is therefore the only object left to track.
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    GLint ok = 0;
    gl.GetProgramiv(prog.id, GL_LINK_STATUS, &ok);
    if (!ok) {
        SDL_Log("%s: program link failed", log_tag);
        // prog.id stays set after a failed link, so that shutdown() can still delete the program.
        return false;
    }
    return true;
}

// Image area of the window: the whole window, or the centred 4:3 area of a
// fullscreen window. The target size follows it unless a render scale fixes it.
void CleanRenderer::update_viewport_from_window(bool keep_on_failure) {
    int w = 0, h = 0;
    // Asks for pixels, not window coordinates, because the two differ on high-density displays and
    // GL viewports are in pixels. Without a window the size stays 0x0.
    if (window) SDL_GetWindowSizeInPixels(window, &w, &h);
    int vx = 0, vy = 0, vw = w, vh = h;
    if (w > 0 && h > 0) {
        const CleanViewport v =
            clean_fit_viewport(w, h, window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN));
        vx = v.x;
        vy = v.y;
        vw = v.w;
        vh = v.h;
    } else if (keep_on_failure) {
        // Keeps the last viewport and target sizes when the window reports no area, and resets
        // only the origin.
        viewport_x = viewport_y = 0;
        return;
    }
    viewport_x = vx;
    viewport_y = vy;
    viewport_w = vw;
    viewport_h = vh;
    if (render_scale > 0) {
        // A fixed scale makes the target independent of the window: scale 3 gives 1920x1440
        // whatever the viewport is. The viewport itself still follows the window.
        target_w = 640.0f * render_scale;
        target_h = 480.0f * render_scale;
    } else {
        target_w = static_cast<float>(viewport_w);
        target_h = static_cast<float>(viewport_h);
    }
}

// Stops at the first failure and returns false without undoing earlier steps; shutdown() then
// releases whatever exists. The order matters: the context comes before any GL call, the entry
// points before the options that query the driver, the sample count before the target probe, and
// the render scale before the viewport that uses it.
bool CleanRenderer::init(SDL_Window* win) {
    // 1. Context.
    if (!create_context(win)) return false;
    // 2. Core entry points.
    const GlProcRow core[] = {
        TESSEL_GL_PROC_ROW(gl, GenTextures), TESSEL_GL_PROC_ROW(gl, BindTexture),
        TESSEL_GL_PROC_ROW(gl, DeleteTextures), TESSEL_GL_PROC_ROW(gl, TexImage2D),
        TESSEL_GL_PROC_ROW(gl, TexParameteri), TESSEL_GL_PROC_ROW(gl, PixelStorei),
        TESSEL_GL_PROC_ROW(gl, TexParameterf), TESSEL_GL_PROC_ROW(gl, GenerateMipmap),
        TESSEL_GL_PROC_ROW(gl, CreateShader), TESSEL_GL_PROC_ROW(gl, ShaderSource),
        TESSEL_GL_PROC_ROW(gl, CompileShader), TESSEL_GL_PROC_ROW(gl, GetShaderiv),
        TESSEL_GL_PROC_ROW(gl, GetShaderInfoLog), TESSEL_GL_PROC_ROW(gl, DeleteShader),
        TESSEL_GL_PROC_ROW(gl, CreateProgram), TESSEL_GL_PROC_ROW(gl, AttachShader),
        TESSEL_GL_PROC_ROW(gl, LinkProgram), TESSEL_GL_PROC_ROW(gl, DeleteProgram),
        TESSEL_GL_PROC_ROW(gl, GetProgramiv), TESSEL_GL_PROC_ROW(gl, UseProgram),
        TESSEL_GL_PROC_ROW(gl, GetUniformLocation), TESSEL_GL_PROC_ROW(gl, Uniform1i),
        TESSEL_GL_PROC_ROW(gl, Uniform1f), TESSEL_GL_PROC_ROW(gl, Uniform2f),
        TESSEL_GL_PROC_ROW(gl, Uniform3f), TESSEL_GL_PROC_ROW(gl, Uniform4f),
        TESSEL_GL_PROC_ROW(gl, UniformMatrix3fv), TESSEL_GL_PROC_ROW(gl, UniformMatrix4fv),
        TESSEL_GL_PROC_ROW(gl, GenBuffers), TESSEL_GL_PROC_ROW(gl, BindBuffer),
        TESSEL_GL_PROC_ROW(gl, BufferData), TESSEL_GL_PROC_ROW(gl, DeleteBuffers),
        TESSEL_GL_PROC_ROW(gl, GenVertexArrays), TESSEL_GL_PROC_ROW(gl, BindVertexArray),
        TESSEL_GL_PROC_ROW(gl, DeleteVertexArrays), TESSEL_GL_PROC_ROW(gl, EnableVertexAttribArray),
        TESSEL_GL_PROC_ROW(gl, DisableVertexAttribArray), TESSEL_GL_PROC_ROW(gl, VertexAttribPointer),
        TESSEL_GL_PROC_ROW(gl, Enable), TESSEL_GL_PROC_ROW(gl, Disable),
        TESSEL_GL_PROC_ROW(gl, BlendFunc), TESSEL_GL_PROC_ROW(gl, Viewport),
        TESSEL_GL_PROC_ROW(gl, BlendFuncSeparate), TESSEL_GL_PROC_ROW(gl, BlendColor),
        TESSEL_GL_PROC_ROW(gl, ClearColor), TESSEL_GL_PROC_ROW(gl, Clear),
        TESSEL_GL_PROC_ROW(gl, ClearDepth), TESSEL_GL_PROC_ROW(gl, ActiveTexture),
        TESSEL_GL_PROC_ROW(gl, DrawArrays), TESSEL_GL_PROC_ROW(gl, DrawElements),
        TESSEL_GL_PROC_ROW(gl, DepthFunc), TESSEL_GL_PROC_ROW(gl, DepthMask),
        TESSEL_GL_PROC_ROW(gl, ColorMask), TESSEL_GL_PROC_ROW(gl, Scissor),
        TESSEL_GL_PROC_ROW(gl, PolygonOffset), TESSEL_GL_PROC_ROW(gl, StencilFunc),
        TESSEL_GL_PROC_ROW(gl, StencilOp), TESSEL_GL_PROC_ROW(gl, StencilMask),
        TESSEL_GL_PROC_ROW(gl, GetIntegerv), TESSEL_GL_PROC_ROW(gl, ReadPixels),
        TESSEL_GL_PROC_ROW(gl, GetFloatv),
    };
    // A new entry point needs a CoreProcs member, a row above and a higher kCoreProcCount; this
    // catches a row added or dropped without the count.
    static_assert(sizeof(core) / sizeof(core[0]) == kCoreProcCount);
    if (gl_load_procs(core) != nullptr) {
        // A failed load may have filled part of the table. Emptying it makes the null tests in
        // shutdown() skip the GL deletes.
        gl = CoreProcs{};
        SDL_Log("clean_renderer: required GL functions unavailable");
        return false;
    }
    // 3-7. Replacement manifest, filters, effects, anisotropy.
    read_texture_options();
    // 8. Framebuffer entry points.
    if (!targets.load_procs()) return false;
    // 9. Programs.
    if (!build_program(clt_prog, clt_vertex_shader_source(), clt_fragment_shader_source())) return false;
    // A failure here leaves clt_prog built; shutdown() goes through all three programs and skips
    // those whose id is 0.
    if (!build_program(mesh_prog, mesh_vertex_shader_source(), mesh_fragment_shader_source())) return false;
    if (!build_program(shadow_prog, shadow_vertex_shader_source(), shadow_fragment_shader_source())) return false;
    // 10. Multisampling.
    read_antialiasing();
    // A render target this driver cannot complete would fail every frame:
    // report it now so that the host falls back to another renderer.
    if (!targets.probe_complete()) {
        SDL_Log("clean_renderer: CLT framebuffer incomplete");
        return false;
    }
    // 11. Command-list uniforms.
    lookup_clt_uniforms();
    // 12. Depth clear value.
    targets.clear_depth = 0.0f;
    // GL starts with a clear depth of 1.0, so the value has to be set to agree with
    // targets.clear_depth.
    gl.ClearDepth(0.0);
    // 13-14. Shared vertex array and stream buffer; white texture.
    make_stream_buffers();
    make_white_texture(false);
    // 15. Fixed state.
    gl.Disable(GL_CULL_FACE);
    gl.Enable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LEQUAL);
    gl.Enable(GL_BLEND);
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // 16. Stencil of the default framebuffer.
    {
        GLint bits = 0;
        gl.GetIntegerv(GL_STENCIL_BITS, &bits);
        stencil_available = bits > 0;
        if (stencil_available) {
            // A stencil clear writes only the bits the mask enables, so the low eight are opened.
            gl.StencilMask(0xFF);
            glClearStencil(0);
        }
    }
    // 17. Self-test.
    {
        const char* v = std::getenv("M2_CLEAN_SELFTEST");
        // Any non-empty value turns the self-test on, even "0"; M2_HIRES_EFFECTS, by contrast,
        // treats "0" as off.
        selftest = v && *v;
        const char* dir = std::getenv("M2_CLEAN_SELFTEST_DIR");
        selftest_dir = dir ? dir : "build/scratch/clean_selftest";
    }
    // 18. Render scale.
    read_render_scale();
    // 19. Viewport and target size.
    update_viewport_from_window(false);
    // 20-24. Overscan crop and option lines.
    apply_overscan_crop();
    // Has to follow the viewport update, because the render-scale line prints the target size
    // worked out there.
    print_option_lines();
    // 25. Ready.
    std::printf("[gfx] %s backend ready (%dx%d px, stencil=%d)\n", "cleangl", static_cast<int>(target_w),
                static_cast<int>(target_h), stencil_available ? 1 : 0);
    // stdout is usually buffered when it goes to a file or pipe; flushing makes the ready line
    // appear at once.
    std::fflush(stdout);
    return true;
}

// ---- start-up steps shared with the older renderer ----------------------

bool CleanRenderer::create_context(SDL_Window* win) {
    window = win;
    // SDL also makes the new context current on this thread, which the entry-point loading and the
    // GL calls after it rely on.
    gl_context = SDL_GL_CreateContext(window);
    if (!gl_context) {
        SDL_Log("%s: context creation failed: %s", log_tag, SDL_GetError());
        return false;
    }
    return true;
}

void CleanRenderer::lookup_clt_uniforms() {
    // Needs a linked clt_prog. A uniform the shader does not use gets -1, so later calls that set
    // it do nothing.
    for (int i = 0; i < U_COUNT; ++i) clt_uniforms[i] = u(clt_prog, kUniformNames[i]);
}

void CleanRenderer::read_texture_options() {
    replacements.load(std::getenv("M2_TEXTURE_REPLACEMENTS"));
    // "sharp" sets both flags, so code that asks only about linear filtering also sees it as on.
    texture_filter_linear = env_equals("M2_TEXTURE_FILTER", "linear") || env_equals("M2_TEXTURE_FILTER", "sharp");
    texture_filter_sharp = env_equals("M2_TEXTURE_FILTER", "sharp");
    bitmap_filter = env_equals("M2_BITMAP_FILTER", "linear") ? 1 : env_equals("M2_BITMAP_FILTER", "sharp") ? 2 : 0;
    {
        const char* v = std::getenv("M2_HIRES_EFFECTS");
        hires_effects = v && *v && std::strcmp(v, "0") != 0;
    }
    if (auto n = env_whole_int("M2_ANISOTROPY")) {
        long req = *n;
        // Clamped to 1..16 before the driver is asked: 40 becomes 16 and -3 becomes 1. A request
        // of 1 or less skips the device query and its messages.
        anisotropy = static_cast<int>(req < 1 ? 1 : req > 16 ? 16 : req);
        if (req > 1) {
            float max_aniso = 1.0f;
            const bool ext = SDL_GL_ExtensionSupported("GL_EXT_texture_filter_anisotropic") ||
                             SDL_GL_ExtensionSupported("GL_ARB_texture_filter_anisotropic");
            // The limit is an extension value, so it is read only if the driver lists one of the
            // two names; otherwise max_aniso stays 1.0 and the option falls back to 1.
            if (ext) gl.GetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &max_aniso);
            if (!ext || max_aniso < 2.0f) {
                std::printf("[gfx] %s anisotropic filtering unavailable; keeping guest texture sampling\n", log_tag);
                anisotropy = 1;
            } else {
                if (anisotropy > static_cast<int>(max_aniso)) anisotropy = static_cast<int>(max_aniso);
                std::printf("[gfx] %s anisotropic filtering %dx (device max %gx)\n", log_tag, anisotropy,
                            static_cast<double>(max_aniso));
            }
        }
    }
}

void CleanRenderer::read_antialiasing() {
    // An unset, malformed or small value (1 or less) leaves targets.samples as it was and prints
    // nothing.
    if (auto n = env_whole_int("M2_ANTIALIASING"); n && *n > 1) {
        GLint max_samples = 1;
        gl.GetIntegerv(GL_MAX_SAMPLES, &max_samples);
        if (max_samples > 1) {
            // Two caps apply in turn: a request of 16 drops to 8, then to 4 on a device whose
            // maximum is 4.
            long s = *n > 8 ? 8 : *n;
            if (s > max_samples) s = max_samples;
            targets.samples = static_cast<int>(s);
            std::printf("[gfx] %s anti-aliasing %dx MSAA (device max %dx)\n", log_tag, targets.samples,
                        max_samples);
        } else {
            std::printf("[gfx] %s anti-aliasing unavailable; keeping single-sample targets\n", log_tag);
        }
    }
}

void CleanRenderer::make_stream_buffers() {
    gl.GenVertexArrays(1, &vao);
    // The vertex array records the attribute set-up made while it is bound, so it must be bound
    // before the calls below.
    gl.BindVertexArray(vao);
    gl.GenBuffers(1, &vbo);
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    // Reserves 192 bytes, enough for one four-vertex quad, without contents. The buffer must be
    // bound before the pointer calls, since each pointer captures the buffer bound at that moment.
    gl.BufferData(GL_ARRAY_BUFFER, 4 * sizeof(Vert2D), nullptr, GL_STREAM_DRAW);
    for (GLuint a = 0; a < 4; ++a) gl.EnableVertexAttribArray(a);
    // Stride and offsets repeat the layout of Vert2D: position at 0, u/v at 16, colour at 24,
    // mu/mv at 40. A change to that struct must be made here too.
    gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 48, reinterpret_cast<const void*>(0));
    gl.VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 48, reinterpret_cast<const void*>(16));
    gl.VertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 48, reinterpret_cast<const void*>(24));
    gl.VertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 48, reinterpret_cast<const void*>(40));
}

void CleanRenderer::make_white_texture(bool clamp_to_edge) {
    const uint8_t white[4] = {255, 255, 255, 255};
    gl.GenTextures(1, &white_texture);
    gl.BindTexture(GL_TEXTURE_2D, white_texture);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    // GL's default minifying filter expects mipmaps, and with only level 0 present the texture
    // would be incomplete; GL_NEAREST avoids that.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    if (clamp_to_edge) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
}

void CleanRenderer::read_render_scale() {
    render_scale = 0;
    // Unset, malformed or below 1 leaves 0, meaning the target follows the window; larger values
    // stop at 8.
    if (auto n = env_whole_int("M2_RENDER_SCALE"); n && *n >= 1) render_scale = static_cast<int>(*n > 8 ? 8 : *n);
    GLint max_rb = 0;
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_rb);
    if (render_scale > 1 && max_rb > 0) {
        int s = 1;
        // Steps down to the largest scale whose width fits; the height, 480 * c, is smaller and
        // needs no test. With a limit of 4096, 8 (5120) and 7 (4480) fail and 6 (3840) is taken.
        // If not even 2 fits, the result is 1.
        for (int c = render_scale; c >= 2; --c) {
            if (640 * c <= max_rb) {
                s = c;
                break;
            }
        }
        if (s != render_scale) {
            std::printf("[gfx] %s render scale %dx exceeds the renderbuffer limit (%d); using %dx\n", log_tag,
                        render_scale, max_rb, s);
            render_scale = s;
        }
    }
}

void CleanRenderer::apply_overscan_crop() {
    const char* v = std::getenv("M2_CROP_OVERSCAN");
    // On by default: only the exact value "0" turns it off, so an empty value leaves it on.
    const bool crop = !(v && std::strcmp(v, "0") == 0);
    crop_overscan = crop;
    targets.crop_overscan = crop;
    std::printf("[gfx] overscan crop %s\n", crop ? "on" : "off (M2_CROP_OVERSCAN=0)");
}

void CleanRenderer::print_option_lines() {
    if (render_scale > 0)
        std::printf("[gfx] render scale %dx (%dx%d targets)\n", render_scale, static_cast<int>(target_w),
                    static_cast<int>(target_h));
    if (texture_filter_sharp) std::printf("[gfx] texture filter sharp bilinear\n");
    if (bitmap_filter != 0) std::printf("[gfx] bitmap filter %s\n", bitmap_filter == 1 ? "linear" : "sharp");
    if (hires_effects) std::printf("[gfx] high-resolution feedback effects\n");
}

// Works after a partly failed init(), since handles and entry points are tested before use and
// handles are reset afterwards. The statistics come first, while the cache still has its entries.
void CleanRenderer::shutdown() {
    if (env::is_set("M2_FRAME_TIMING"))
        std::fprintf(stderr, "[texture-cache] backend=%s hits=%llu misses=%llu resident=%zu bytes=%zu\n",
                     cache_backend_tag, static_cast<unsigned long long>(cache_hits), static_cast<unsigned long long>(cache_misses),
                     cel_cache.size(), static_cast<std::size_t>(cel_cache.resident_bytes));
    if (targets.loaded()) targets.release_all();
    release_meshes();
    // Cels and the parked textures.
    std::vector<uint32_t> names;
    // Names are gathered before the records go, because clearing cels alone would drop the handles
    // without deleting the textures.
    for (auto& [id, t] : cels) names.push_back(t.tex);
    cels.clear();
    cel_cache.clear(names);
    if (gl.DeleteTextures)
        for (uint32_t n : names)
            if (n) gl.DeleteTextures(1, &n);
    display_cel = 0;
    if (white_texture && gl.DeleteTextures) gl.DeleteTextures(1, &white_texture);
    if (vbo && gl.DeleteBuffers) gl.DeleteBuffers(1, &vbo);
    if (vao && gl.DeleteVertexArrays) gl.DeleteVertexArrays(1, &vao);
    white_texture = vbo = vao = 0;
    for (Prog* p : {&clt_prog, &mesh_prog, &shadow_prog}) {
        if (p->id && gl.DeleteProgram) gl.DeleteProgram(p->id);
        p->id = 0;
        p->uniforms.clear();
    }
    if (gl_context) {
        // Last, because the deletes above need the context to be current.
        SDL_GL_DestroyContext(gl_context);
        gl_context = nullptr;
    }
}

// Reports the render target, not the window: at render scale 2 this is 1280x960. Either pointer
// may be null.
void CleanRenderer::get_size(int* width, int* height) {
    if (width) *width = static_cast<int>(target_w);
    if (height) *height = static_cast<int>(target_h);
}

void CleanRenderer::clt_target_select(unsigned key) { targets.select(key); }
void CleanRenderer::clt_scanout_select(unsigned key) { targets.present = key; }

void CleanRenderer::clt_target_scanout_rect(unsigned key, const CltScanoutRect& rect) {
    // A key with no target is ignored; find() is used so that the lookup does not create an entry.
    auto it = targets.targets.find(key);
    if (it != targets.targets.end()) it->second.scanout = rect;
}

void CleanRenderer::clt_target_persistence(bool on) { persist_targets = on; }

// pool_size is the number of targets held now, while the other two values are counters copied from
// the pool.
void CleanRenderer::clt_target_pool(uint64_t& releases, uint64_t& refusals, uint64_t& pool_size) const {
    releases = targets.releases;
    refusals = targets.refusals;
    pool_size = targets.targets.size();
}

}  // namespace tessel
