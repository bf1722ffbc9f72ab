/*
 * Resolves GL functions by name through SDL, which needs a current context, so the context must be
 * created first.
 */
#include "graphics/gl/gl_loader.h"

#include <SDL3/SDL_video.h>

namespace tessel {

const char* gl_load_procs(const GlProcRow* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        SDL_FunctionPointer fn = SDL_GL_GetProcAddress(rows[i].name);
        if (!fn) return rows[i].name;
        *rows[i].slot = reinterpret_cast<void*>(fn);
    }
    return nullptr;
}

}  // namespace tessel
