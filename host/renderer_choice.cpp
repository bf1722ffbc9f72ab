/*
 * Picks a renderer backend and creates it through the registered factories, ending at NullBlitter
 * when nothing better can be had. Headless runs decide by which outputs were requested, while
 * windowed runs try the candidates in turn until one initialises.
 */
#include "host/renderer_choice.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

namespace tessel {

RendererFactories& renderer_factories() {
    // Built on the first call, so it can be filled from any point of start-up.
    static RendererFactories f;
    return f;
}

HeadlessRenderer choose_headless_renderer(bool capture_dir_given, bool screenshot_given, bool control_socket_given) {
    // A capture folder wins over a screenshot or control socket given with it.
    if (capture_dir_given) return HeadlessRenderer::SoftCaptureDir;
    if (!screenshot_given && !control_socket_given) return HeadlessRenderer::Null;
    return HeadlessRenderer::SoftScreenshot;
}

std::unique_ptr<ICelBlitterBackend> make_headless_backend(const RendererFactories& f, int width, int height,
                                                          const std::filesystem::path& capture_dir,
                                                          const std::filesystem::path& screenshot,
                                                          bool control_socket_given) {
    auto kind = choose_headless_renderer(!capture_dir.empty(), !screenshot.empty(), control_socket_given);
    // Downgrading before the switch lets both software cases call soft_capture unchecked; calling
    // an empty std::function would throw.
    if (kind != HeadlessRenderer::Null && !f.soft_capture) {
        std::fprintf(stderr, "[gfx] software capture renderer not part of this build; using the null backend\n");
        kind = HeadlessRenderer::Null;
    }
    switch (kind) {
        case HeadlessRenderer::SoftCaptureDir: {
            auto s = capture_dir.u8string();
            std::printf("[gfx] headless: software capture backend -> %s\n", std::string(s.begin(), s.end()).c_str());
            return f.soft_capture(width, height, capture_dir);
        }
        case HeadlessRenderer::SoftScreenshot: {
            auto s = screenshot.u8string();
            std::printf("[gfx] headless: software backend (screenshot -> %s)\n",
                        std::string(s.begin(), s.end()).c_str());
            // The empty path means no capture folder; the screenshot path is only printed here.
            return f.soft_capture(width, height, std::filesystem::path());
        }
        case HeadlessRenderer::Null:
            break;
    }
    std::printf("[gfx] headless: null backend\n");
    return std::make_unique<NullBlitter>();
}

std::unique_ptr<ICelBlitterBackend> make_windowed_backend(const RendererFactories& f, SDL_Window* window,
                                                          const char* gl_backend_env) {
    // The match is exact and case-sensitive. An unset variable matches neither name and so tries
    // the clean renderer first.
    const bool want_null = gl_backend_env && std::strcmp(gl_backend_env, "null") == 0;
    const bool want_cel = gl_backend_env && std::strcmp(gl_backend_env, "cel") == 0;
    if (want_null) {
        auto b = std::make_unique<NullBlitter>();
        b->init(window);
        return b;
    }
    std::unique_ptr<ICelBlitterBackend> backend;
    bool up = false;
    if (!want_cel && f.clean_renderer) {
        backend = f.clean_renderer();
        up = backend && backend->init(window);
    }
    if (up) return backend;

    // Reached for "cel", for a missing factory and for a failed init alike.
    std::printf("[gfx] clean renderer unavailable; falling back to cel blitter\n");
    // A backend that was created but failed init is shut down and destroyed before the next one is
    // initialised on the same window.
    if (backend) backend->shutdown();
    backend.reset();
    if (f.gl_backend) {
        backend = f.gl_backend();
        if (backend && backend->init(window)) return backend;
    }
    SDL_Log("GL backend unavailable; continuing with null backend");
    return std::make_unique<NullBlitter>();
}

}  // namespace tessel
