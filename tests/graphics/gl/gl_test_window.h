// Offscreen SDL window configured for an OpenGL 3.3 core context, for GL
// renderer tests. Run with SDL_VIDEO_DRIVER=offscreen (CTest sets it).
#pragma once

#include <SDL3/SDL.h>
#include <SDL3/SDL_opengl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/clt/clt_types.h"

namespace tessel::test {

// Creates a hidden w x h window with GL 3.3 core, double buffering and an
// 8-bit stencil buffer, or returns null (SDL_GetError tells why).
inline SDL_Window* make_gl_test_window(int w = 640, int h = 480) {
    if (!SDL_WasInit(SDL_INIT_VIDEO) && !SDL_InitSubSystem(SDL_INIT_VIDEO)) return nullptr;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    return SDL_CreateWindow("tessel-gl-test", w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

// A quad of one colour over (x, y, w, h) as a 4-vertex strip, texture
// coordinates 0..1, at depth z.
inline std::vector<CltVertex> gl_test_quad(float x, float y, float w, float h, float r, float g, float b, float a,
                                           float z = 0.5f) {
    std::vector<CltVertex> v(4);
    const float xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
    const float us[4] = {0, 1, 0, 1}, vs[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        v[i].x = xs[i];
        v[i].y = ys[i];
        v[i].u = us[i];
        v[i].v = vs[i];
        v[i].r = r;
        v[i].g = g;
        v[i].b = b;
        v[i].a = a;
        v[i].q = 1.0f;
        v[i].w = z;
    }
    return v;
}

// Creates the test window and a renderer of type R on it. Returns null (and
// leaves no renderer behind) when either fails; `startup_out`, when given,
// receives what the renderer printed at start-up.
template <class R>
R* open_gl_renderer(SDL_Window*& window, std::string* startup_out = nullptr) {
    window = make_gl_test_window(640, 480);
    if (!window) return nullptr;
    R* r = new R();
    ::testing::internal::CaptureStdout();
    const bool ok = r->init(window);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (startup_out) *startup_out = out;
    if (!ok) {
        r->shutdown();
        delete r;
        return nullptr;
    }
    return r;
}

// The depth stored at guest pixel (x, y) of the target `key` of the full
// renderer's pool (single-sampled), read from the target's own framebuffer;
// -1 when the key is not in the pool. The active target is bound again after.
template <class R>
float target_depth(R& r, uint32_t key, int x, int y) {
    auto& pool = r.target_pool();
    auto it = pool.targets.find(key);
    if (it == pool.targets.end()) return -1.0f;
    float d = -1.0f;
    pool.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, pool.height - 1 - y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
    pool.bind_active();
    return d;
}

// Collects what SDL_Log writes while it lives, one message a line, in place
// of the usual output.
class SdlLogCapture {
public:
    SdlLogCapture() {
        SDL_GetLogOutputFunction(&prev_fn_, &prev_data_);
        SDL_SetLogOutputFunction(
            [](void* out, int, SDL_LogPriority, const char* m) {
                *static_cast<std::string*>(out) += m + std::string("\n");
            },
            &text);
    }
    ~SdlLogCapture() { SDL_SetLogOutputFunction(prev_fn_, prev_data_); }
    SdlLogCapture(const SdlLogCapture&) = delete;
    SdlLogCapture& operator=(const SdlLogCapture&) = delete;
    std::string text;

private:
    SDL_LogOutputFunction prev_fn_ = nullptr;
    void* prev_data_ = nullptr;
};

// Shuts the renderer down and closes the window.
template <class R>
void close_gl_renderer(SDL_Window*& window, R*& r) {
    if (r) {
        if constexpr (requires { r->make_current(); }) r->make_current();
        r->shutdown();
        delete r;
        r = nullptr;
    }
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
}

}  // namespace tessel::test
