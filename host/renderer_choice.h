// Choosing and creating the renderer backend: the headless rules (software
// capture or null), the windowed choice by M2_GL_BACKEND, and the fallback
// chain full renderer -> older OpenGL renderer -> null backend.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "graphics/renderer_backend.h"

struct SDL_Window;

namespace tessel {

// Constructors of the renderers that live in other units. An empty entry
// means that renderer is not part of this build.
struct RendererFactories {
    std::function<std::unique_ptr<ICelBlitterBackend>()> clean_renderer;  // "cleangl"
    std::function<std::unique_ptr<ICelBlitterBackend>()> gl_backend;      // "opengl"
    std::function<std::unique_ptr<ICelBlitterBackend>(int, int, const std::filesystem::path&)> soft_capture;
};

// The process-wide factories, filled by main before the renderer choice.
RendererFactories& renderer_factories();

enum class HeadlessRenderer { SoftCaptureDir, Null, SoftScreenshot };

// Which backend a headless run uses (no window, no init call).
HeadlessRenderer choose_headless_renderer(bool capture_dir_given, bool screenshot_given, bool control_socket_given);

// Creates the headless backend and prints its "[gfx] headless: ..." line.
std::unique_ptr<ICelBlitterBackend> make_headless_backend(const RendererFactories& f, int width, int height,
                                                          const std::filesystem::path& capture_dir,
                                                          const std::filesystem::path& screenshot,
                                                          bool control_socket_given);

// Windowed choice: `gl_backend_env` is M2_GL_BACKEND (null when unset).
// "null" gives the null backend; "cel" goes straight to the fallback; any
// other value makes the full renderer. A failed OpenGL renderer falls back
// to the older one and then to the null backend (whose init is not called).
std::unique_ptr<ICelBlitterBackend> make_windowed_backend(const RendererFactories& f, SDL_Window* window,
                                                          const char* gl_backend_env);

}  // namespace tessel
