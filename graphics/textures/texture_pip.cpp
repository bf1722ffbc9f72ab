// PIP palette loads: copies palette entries from guest memory into the
// interpreter's 256-entry palette, tracking a generation and a content hash so
// decodes made with an older palette can tell.
#include <cstdio>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "base/env_switch.h"

namespace tessel {

using namespace te;

CltTextureState::CltTextureState() : pip_palette(256, 0) { pip_hash = pip_palette_hash(pip_palette); }

bool GuestCltInterpreter::load_pip(const CltMemorySnapshot* memory) {
    const uint32_t dst = reg(TXTLODBASE0), src = reg(TXTLDSRCADDR);
    const uint32_t count = reg(TXTCOUNT) & 0xFFFFFFu;
    if (dst < 0x46000u || dst > 0x463FFu || (dst & 3u) != 0) return false;
    const uint32_t first = (dst - 0x46000u) / 4;
    if (count < 1 || count > 1024 || (count & 3u) != 0 || !memory) return false;
    const CltFoundMemory found = find_memory(memory, src, count);
    if (!found.data || found.available < count) return false;
    if (first + count / 4 > 256) return false;

    CltTextureState& ts = tex_;
    bool changed = false;
    for (uint32_t i = 0; i < count / 4; ++i) {
        const uint8_t* p = found.data + 4 * i;
        const uint32_t w = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        if (ts.pip_palette[first + i] != w) {
            ts.pip_palette[first + i] = w;
            changed = true;
        }
    }
    if (changed) {
        ts.pip_generation += 1;
        ts.pip_hash = pip_palette_hash(ts.pip_palette);
    }
    ts.pip_src = src;
    ts.pip_bytes = count;
    ts.pip_exec = list_number_;
    ts.pip_frame = texture_diag_frame();

    if (env::flag("M2_DRAW_DIAG") && ts.pip_lines < 64) {
        uint32_t e[4];
        for (uint32_t i = 0; i < 4; ++i) e[i] = i < count / 4 ? ts.pip_palette[i] : 0;
        std::fprintf(stderr,
                     "[pip-load] n=%u exec=%llu frame=%llu bytes=%u src=%#x pip[0]=%08x pip[1]=%08x pip[2]=%08x "
                     "pip[3]=%08x\n",
                     ts.pip_lines, static_cast<unsigned long long>(ts.pip_exec),
                     static_cast<unsigned long long>(ts.pip_frame), count, src, e[0], e[1], e[2], e[3]);
        ts.pip_lines += 1;
        if (ts.pip_lines == 64) std::fprintf(stderr, "[pip-load] cap reached — further entries suppressed\n");
    }
    return true;
}

}  // namespace tessel
