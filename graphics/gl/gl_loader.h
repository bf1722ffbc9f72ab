// Fetching OpenGL entry points through SDL. Each renderer describes the
// functions it needs as a table of (name, slot) rows; the loader fills the
// slots in table order and stops at the first name the driver lacks. Any
// OpenGL renderer can declare its own table over the same GL types.
#pragma once

#include <cstddef>

#include <SDL3/SDL_opengl.h>

namespace tessel {

struct GlProcRow {
    const char* name;
    void** slot;
};

// Fills every slot in order. Returns nullptr when all were found, else the
// name of the first missing entry point (later slots are left untouched).
const char* gl_load_procs(const GlProcRow* rows, std::size_t count);

template <std::size_t N>
const char* gl_load_procs(const GlProcRow (&rows)[N]) {
    return gl_load_procs(rows, N);
}

// Row helper: GL_PROC_ROW(fns, BindTexture) names "glBindTexture".
#define TESSEL_GL_PROC_ROW(obj, member) \
    ::tessel::GlProcRow { "gl" #member, reinterpret_cast<void**>(&(obj).member) }

}  // namespace tessel
