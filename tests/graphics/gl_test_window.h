// Offscreen SDL window configured for an OpenGL 3.3 core context, for GL
// renderer tests. Run with SDL_VIDEO_DRIVER=offscreen (CTest sets it).
#pragma once

#include <SDL3/SDL.h>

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

}  // namespace tessel::test
