// Texture dumps, the textured-draw tally and the diagnostic switches.
#include "graphics/textures/texture_diag.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "graphics/clt/guest_clt_interpreter.h"
#include "base/perf.h"
#include "base/env_switch.h"
#include "base/ppm.h"
#include "base/utf8_path.h"

namespace tessel {

namespace {

// Takes a fresh reading of the environment each time. It runs on the first use of the switches and
// again on every reload.
TextureDiagSwitches read_switches() {
    TextureDiagSwitches s;
    s.draw_diag = env::flag("M2_DRAW_DIAG");
    s.draw_diag_from = env::number_or("M2_DRAW_DIAG_FROM", 0);
    if (auto n = env::number("M2_CLT_DRAW_LIST")) {
        // The separate flag lets list 0 be a valid filter, distinct from no filter at all.
        s.list_filter_set = true;
        s.list_filter = *n;
    }
    uint64_t max = env::number_or("M2_TEXDUMP_MAX", 16);
    // Clamped while still 64 bits wide, so a huge setting becomes 256 instead of wrapping in the
    // cast. A setting of 5 becomes 16, so dumps cannot be turned off this way.
    s.texdump_max = static_cast<uint32_t>(std::clamp<uint64_t>(max, 16, 256));
    return s;
}

// Textures with exptype 0xE78 have their own count and cap message, so other textures cannot use
// up their share.
struct DumpState {
    uint32_t written = 0;
    bool cap_printed = false;
    uint32_t e78_written = 0;
    bool e78_cap_printed = false;
};

// The function-local static is filled on first call, which avoids depending on the order in which
// globals are initialised.
TextureDiagSwitches& switches_storage() {
    static TextureDiagSwitches s = read_switches();
    return s;
}

DumpState& dump_state() {
    static DumpState d;
    return d;
}

}  // namespace

const TextureDiagSwitches& texture_diag_switches() { return switches_storage(); }

void texture_diag_reload() {
    // Assigns in place, so references already handed out by texture_diag_switches stay valid and
    // see the new values. Dump numbering restarts at 0, so a later dump whose whole name matches
    // overwrites the earlier file.
    switches_storage() = read_switches();
    dump_state() = DumpState{};
}

uint64_t texture_diag_frame() { return perf::counter_value(perf::Counter::guest_frames_started); }

bool texture_draw_diag_active() {
    const auto& s = texture_diag_switches();
    return s.draw_diag && texture_diag_frame() >= s.draw_diag_from;
}

// The caller must supply at least width * height pixels; only null pointers and the dimensions are
// checked here. A failure to create the directory is not reported by itself but shows up when the
// file cannot be opened.
bool write_tex_ppm(const char* path, int width, int height, const uint32_t* rgba) {
    if (!path || !rgba || height < 1 || height > 2048 || width < 1) return false;
    std::error_code ec;
    const std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    FILE* f = m2_fopen_utf8(path, "wb");
    if (!f) return false;
    bool ok = write_ppm_stream(f, rgba, width, height);
    // Buffered data may be written only at close, so a failed close means the file may be
    // incomplete.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

void dump_tex_pixels(int width, int height, const std::vector<uint32_t>& rgba, const char* tag, uint32_t exptype) {
    if (!texture_draw_diag_active()) return;
    // The product is taken in size_t so that large dimensions do not overflow int. A buffer longer
    // than the image is accepted.
    if (width < 1 || height < 1 || rgba.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    DumpState& d = dump_state();
    const unsigned long long frame = texture_diag_frame();
    char path[256];
    if (exptype == 0xE78) {
        if (d.e78_written < 4) {
            std::snprintf(path, sizeof path, "build/texdump/tex_e78_%02u_f%llu_%s_%dx%d.ppm", d.e78_written, frame,
                          tag, width, height);
            // The number advances only after a successful write, so a failed one does not use up
            // the cap and the next dump takes the same number.
            if (write_tex_ppm(path, width, height, rgba.data())) {
                std::fprintf(stderr, "[texdump] n=e78_%u %s frame=%llu\n", d.e78_written, path, frame);
                d.e78_written += 1;
            }
        } else if (!d.e78_cap_printed) {
            d.e78_cap_printed = true;
            std::fprintf(stderr, "[texdump] 0xe78 cap reached at frame %llu — further entries suppressed\n", frame);
        }
        return;
    }
    const uint32_t limit = texture_diag_switches().texdump_max;
    if (d.written < limit) {
        std::snprintf(path, sizeof path, "build/texdump/tex_%02u_f%llu_%s_%dx%d_exp%#x.ppm", d.written, frame, tag,
                      width, height, exptype);
        if (write_tex_ppm(path, width, height, rgba.data())) {
            std::fprintf(stderr, "[texdump] n=%u %s frame=%llu\n", d.written, path, frame);
            d.written += 1;
        }
    } else if (!d.cap_printed) {
        d.cap_printed = true;
        std::fprintf(stderr, "[texdump] cap reached at frame %llu — further entries suppressed\n", frame);
    }
}

void GuestCltInterpreter::livery_tally_note_textured(uint32_t cel, int32_t width, int32_t height,
                                                     const CltVertex* vertices, uint64_t count) {
    // Fewer than three vertices cannot form a triangle, so such draws are not tallied.
    if (!clt_diag_switches().livery_draw || !vertices || count < 3) return;
    CltLiveryTally* t = &clt_livery_tally();
    t->texdraws += 1;
    float x0 = vertices[0].x, x1 = x0, y0 = vertices[0].y, y1 = y0;
    for (uint64_t i = 1; i < count; ++i) {
        x0 = std::min(x0, vertices[i].x);
        x1 = std::max(x1, vertices[i].x);
        y0 = std::min(y0, vertices[i].y);
        y1 = std::max(y1, vertices[i].y);
    }
    // Tests whether the bounding box of the vertices touches the 640x480 screen, edges included: x
    // from 600 to 700 counts, 650 to 700 does not. A box can overlap even when the shape inside it
    // covers no pixel.
    if (x1 >= 0 && x0 <= 640 && y1 >= 0 && y0 <= 480) t->texscreen += 1;
    const bool known = std::any_of(t->dims.begin(), t->dims.end(), [&](const CltLiveryTally::Dim& d) {
        return d.w == width && d.h == height && d.cel == static_cast<int32_t>(cel);
    });
    // Keeps the first 16 distinct combinations of width, height and cel. Later ones are dropped,
    // so texdims stops at 16, while texdraws and texscreen keep counting.
    if (!known && t->dims.size() < 16) {
        t->dims.push_back({width, height, static_cast<int32_t>(cel)});
        t->texdims = static_cast<uint32_t>(t->dims.size());
    }
}

}  // namespace tessel
