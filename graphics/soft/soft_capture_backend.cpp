// Construction, frames and capture output, cels, render targets, read-backs,
// fills and clears of the software capture renderer.
#include "graphics/soft/soft_capture_backend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/platform.h"
#include "graphics/soft/soft_capture_diag.h"
#include "graphics/soft/soft_draw_context.h"
#include "base/env_switch.h"
#include "base/ppm.h"

namespace tessel {

namespace {

// 0..1 float to a byte: 0 at or below 0 (and NaN), 255 at or above 1.
uint32_t unit_to_byte(float c) {
    // The test is negated because NaN fails every comparison and so lands here; written as c <= 0
    // it would let NaN through to the integer cast, which is undefined.
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    // Rounds to nearest: 0.5 gives 127.5 + 0.5 = 128. The largest float below 1 gives about
    // 255.49, so the result cannot reach 256.
    return static_cast<uint32_t>(c * 255.0f + 0.5f);
}

// Reinterprets the bit pattern instead of converting the number: 0x3F800000 becomes 1.0f. The copy
// through memcpy avoids the aliasing violation a pointer cast would bring.
float bits_to_float(unsigned bits) {
    float f;
    uint32_t b = bits;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The same word that clt_clear_color and clt_target_upload_rgba store for alpha 255: 0xFF000000 |
// 255 << 8. A plane nobody has written therefore reads as fully opaque.
constexpr uint32_t kFreshMetadata = 0xFF00FF00u;

}  // namespace

// ---------------------------------------------------------------------------
// Process-wide choices

uint32_t SoftCaptureBackend::depth_probe_mode() {
    // Worked out on the first call and kept for the life of the process, so later changes to the
    // environment have no effect. The order of the tests is the priority: with both the W16_PACKED
    // and the ALT switch on, the mode is 4, not 6.
    static const uint32_t mode = [] {
        if (env::flag("M2_CLT_DEPTH_W16_PACKED")) return 4u;
        if (env::flag("M2_CLT_DEPTH_W16_ALT")) return 7u;
        if (env::flag("M2_CLT_DEPTH_ALT")) return 6u;
        if (env::flag("M2_CLT_DEPTH_W16_RAW")) return 3u;
        if (env::flag("M2_CLT_DEPTH_W16")) return 2u;
        // Only a leading '0' matters here: "0" selects mode 0, while "1", an empty value or no
        // variable at all gives the default, 5.
        const char* raw = std::getenv("M2_CLT_DEPTH_RAW");
        if (raw && raw[0] == '0') return 0u;
        return 5u;
    }();
    return mode;
}

float SoftCaptureBackend::depth_clear_value(uint32_t mode) {
    // The environment's value is parsed once; without one the default
    // depends on the mode (near-is-small encodings clear to 1).
    static const int have = [] {
        // An empty variable counts as unset, so the default by mode stays in force.
        const char* v = std::getenv("M2_CLT_DEPTH_CLEAR");
        return (v && *v) ? 1 : 0;
    }();
    // Text that does not start with a number, or that is not finite, yields 0, and that 0 still
    // overrides the mode's default because the variable is set. Values out of range are clamped:
    // "2.5" becomes 1.
    static const float parsed = [] {
        const char* v = std::getenv("M2_CLT_DEPTH_CLEAR");
        if (!v || !*v) return 0.0f;
        char* end = nullptr;
        float f = std::strtof(v, &end);
        if (end == v || !std::isfinite(f)) return 0.0f;
        return std::clamp(f, 0.0f, 1.0f);
    }();
    if (have) return parsed;
    // Modes 0 to 3 clear to 1, modes 4 to 7 to 0.
    return mode < 4 ? 1.0f : 0.0f;
}

// Quantises depth to 14 bits inside a 16-bit word: 0.5 gives 8192, and 1.0 would give 16384 but is
// held at 16383. NaN, infinities and anything not above zero give 0.
uint16_t SoftCaptureBackend::depth16_of(float v) {
    if (!(std::isfinite(v) && v > 0.0f)) return 0;
    return static_cast<uint16_t>(std::floor(std::min(v * 16384.0f, 16383.0f)));
}

// ---------------------------------------------------------------------------
// Construction and frames

SoftCaptureBackend::SoftCaptureBackend(int width, int height, std::filesystem::path out_dir)
    : SoftCaptureBackend(width, height, std::move(out_dir), Options{}) {}

// Sizes below 1 are raised to 1, so the planes are never empty and the divisions by width or
// height elsewhere have a nonzero divisor.
SoftCaptureBackend::SoftCaptureBackend(int width, int height, std::filesystem::path out_dir, Options options)
    : m_width(width < 1 ? 1 : width), m_height(height < 1 ? 1 : height), m_out_dir(std::move(out_dir)) {
    // A negative option means "not chosen" and falls back to the process-wide mode. This has to
    // come first, since the clear value and the 16-bit plane below both depend on the mode.
    m_depth_mode = options.depth_mode >= 0 ? options.depth_mode : static_cast<int>(depth_probe_mode());
    const size_t n = static_cast<size_t>(m_width) * static_cast<size_t>(m_height);
    m_fb.assign(n, 0u);
    m_depth_clear = depth_clear_value(static_cast<uint32_t>(m_depth_mode));
    m_depth.assign(n, m_depth_clear);
    // The 16-bit plane is filled in mode 4 alone; frame_begin and clt_clear_z keep to the same
    // condition.
    if (m_depth_mode == 4) m_depth16.assign(n, depth16_of(m_depth_clear));
    if (const char* from = std::getenv("M2_CAPTURE_FROM")) {
        // Base 0 accepts decimal, octal and hex, so "0x10" starts capture at frame 16. Zero,
        // negative or unreadable values leave the member at its initial value.
        long v = std::strtol(from, nullptr, 0);
        if (v > 0) m_capture_from = static_cast<uint32_t>(v);
    }
}

SoftCaptureBackend::~SoftCaptureBackend() = default;

bool SoftCaptureBackend::init(SDL_Window*) { return true; }
void SoftCaptureBackend::shutdown() {}

void SoftCaptureBackend::get_size(int* width, int* height) {
    if (width) *width = m_width;
    if (height) *height = m_height;
}

// The environment is read at every call and, when the variable exists, beats the flag set by
// clt_target_persistence. An empty value or one beginning with '0' switches persistence off.
bool SoftCaptureBackend::persistence_in_force() const {
    const char* v = std::getenv("M2_CLT_PERSIST_TARGET");
    if (v) return v[0] != '\0' && v[0] != '0';
    return m_persist_targets;
}

// Creates the active target's plane on first use and guarantees it matches m_fb in size, so
// callers may index both with the same offset. A plane of another size is refilled whole and loses
// its old contents.
std::vector<uint32_t>& SoftCaptureBackend::active_metadata() {
    auto& meta = m_target_metadata[m_active_target];
    if (meta.size() != m_fb.size()) meta.assign(m_fb.size(), kFreshMetadata);
    return meta;
}

void SoftCaptureBackend::frame_begin(float r, float g, float b) {
    // Red sits in the low byte and alpha in the top one: r = 1, g = 0.5, b = 0 gives 0xFF0080FF.
    // clt_target_select also uses this colour to fill a target seen for the first time.
    m_clear_color = 0xFF000000u | unit_to_byte(b) << 16 | unit_to_byte(g) << 8 | unit_to_byte(r);
    const bool persist = persistence_in_force();
    // Even with persistence on, the first frame is cleared, because nothing has been drawn yet to
    // keep. restore_target_picture sets m_frame_begun so that a restored picture escapes this
    // clear.
    if (!(m_frame_begun && persist)) {
        std::fill(m_fb.begin(), m_fb.end(), m_clear_color);
        m_target_metadata[m_active_target].assign(m_fb.size(), kFreshMetadata);
    }
    // Depth starts afresh each frame whether or not the colours persist.
    std::fill(m_depth.begin(), m_depth.end(), m_depth_clear);
    // Owner records change only while the livery diagnostic runs; a plane
    // that was never written is still all default records.
    if (m_probe_dirty) std::fill(m_depth_probe.begin(), m_depth_probe.end(), DepthOwner{});
    m_probe_dirty = false;
    // The 16-bit plane is reset from the same clear value, so that it agrees with the float plane
    // at the start of the frame.
    if (m_depth_mode == 4) m_depth16.assign(m_depth.size(), depth16_of(m_depth_clear));
    m_frame_begun = true;
}

// A directly presented image comes either from the host's pointer or from the vector held here;
// presented_direct prefers the pointer when both are there.
bool SoftCaptureBackend::direct_present() const {
    return direct_display_rgba != nullptr || !presented_rgba.empty();
}

// Returns the source itself when the sizes agree, otherwise the storage of scaled. The result is
// therefore valid only while the source image and scaled both stay unchanged. Callers must pass w
// and h of at least 1.
const uint32_t* SoftCaptureBackend::presented_direct(int w, int h, std::vector<uint32_t>& scaled) const {
    const uint32_t* src = direct_display_rgba ? direct_display_rgba : presented_rgba.data();
    const int sw = direct_display_width, sh = direct_display_height;
    // For the host's pointer the word count can only be derived from the stated size, with
    // negative sizes taken as 0; for the vector its real length is used, whatever the stated size
    // says.
    const size_t avail = direct_display_rgba ? static_cast<size_t>(std::max(sw, 0)) * std::max(sh, 0)
                                             : presented_rgba.size();
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The image as it is: a fresh 1.2 MB copy a frame cleared and scaled
    // nothing when the sizes agree.
    if (sw == w && sh == h && avail >= count) return src;
    // Zeroed first, so pixels whose source word lies beyond the available data stay 0.
    scaled.assign(count, 0u);
    uint32_t* out = scaled.data();
    for (int y = 0; y < h; ++y) {
        // Nearest sampling by integer division, rounding down: from 720 rows to 1080, output rows
        // 3 and 4 both read row 2. The 64-bit product keeps large sizes from overflowing.
        const int64_t sy = static_cast<int64_t>(y) * sh / h;
        for (int x = 0; x < w; ++x) {
            const int64_t sx = static_cast<int64_t>(x) * sw / w;
            const int64_t idx = sy * sw + sx;
            // The host promises sw x sh words; never read past what exists.
            if (idx >= 0 && static_cast<size_t>(idx) < avail) out[static_cast<size_t>(y) * w + x] = src[idx];
        }
    }
    return out;
}

void SoftCaptureBackend::note_output_error(const std::filesystem::path& path, const char* what,
                                           std::error_code ec) {
    // Only the first failure is kept and printed; a capture that fails on each frame thus gives
    // one message, and the stored text names the original cause.
    if (!m_last_error.empty()) return;
    std::string text = std::string("[capture] ") + what + " failed for " + platform::path_to_utf8(path);
    if (ec.value() != 0) text += ": " + ec.message();
    m_last_error = text;
    std::fprintf(stderr, "%s\n", m_last_error.c_str());
}

bool SoftCaptureBackend::write_ppm(const std::filesystem::path& path, const uint32_t* pixels, int w, int h) {
    // Cleared so that an open failure which sets no errno is not reported with a stale code from
    // some earlier call.
    errno = 0;
    std::FILE* f = platform::fopen(path, "wb");
    if (!f) {
        const int e = errno;
        note_output_error(path, "open", e ? std::error_code(e, std::generic_category()) : std::error_code());
        return false;
    }
    int err = 0;
    bool ok = write_ppm_stream(f, pixels, w, h);
    // Saved at once, because the close and the removal further down may overwrite errno.
    if (!ok) err = errno;
    bool open = true;
    // Buffered data may fail only when it reaches the disk, so the flush is checked too; a full
    // disk can show up here after all writes seemed to succeed.
    if (ok && std::fflush(f) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // Marked closed before the call, because fclose gives up the stream even when it reports
        // an error, and a second close would be undefined.
        open = false;
        if (std::fclose(f) != 0) {
            ok = false;
            err = errno;
        }
    }
    if (ok) return true;
    if (open) std::fclose(f);
    std::error_code ec;
    // Removes the partial picture so that no truncated file is left behind. The removal's own
    // result is ignored, and the write error is the one reported.
    std::filesystem::remove(path, ec);
    note_output_error(path, "write", err ? std::error_code(err, std::generic_category()) : std::error_code());
    return false;
}

void SoftCaptureBackend::frame_present() {
    const bool use_direct = direct_present() && m_width >= 1 && m_height >= 1;
    // The diagnostics run before m_frame is advanced, so they carry the number of the frame just
    // drawn, the same one used in the file name.
    if (soft_capture::source_diag_hits(m_frame)) {
        if (use_direct)
            diag_source("present", "scanout", presented_direct(m_width, m_height, m_present_scaled), m_width,
                        m_height);
        else
            diag_source("present", "m_fb", m_fb.data(), m_width, m_height);
    }
    if (soft_capture::order_census_enabled()) {
        std::fprintf(stderr, "[draw-order] frame=%u draws=%u\n", m_frame, m_draw_count);
        // Reset only while the census is on; otherwise the count is not touched here.
        m_draw_count = 0;
    }
    // Numbering starts from the counter's value before the increment, and the counter advances
    // even when nothing is written, so file numbers follow presented frames and not captured ones.
    const uint32_t n = m_frame++;
    if (m_out_dir.empty() || n < m_capture_from || !m_capture_frames.contains(n)) return;

    std::error_code ec;
    // A directory that already exists is not an error, so this can run for each captured frame.
    std::filesystem::create_directories(m_out_dir, ec);
    if (ec) {
        note_output_error(m_out_dir, "create directory", ec);
        return;
    }
    char name[32];
    // Four digits is a minimum: frame 7 gives frame_0007.ppm and frame 12345 gives
    // frame_12345.ppm. Even a ten-digit number needs only 21 bytes with the terminator.
    std::snprintf(name, sizeof name, "frame_%04u.ppm", n);
    const std::filesystem::path file = m_out_dir / name;
    if (use_direct) {
        write_ppm(file, presented_direct(m_width, m_height, m_present_scaled), m_width, m_height);
    } else {
        write_ppm(file, m_fb.data(), m_width, m_height);
    }
}

// Goes through grab_presented_rgba and so follows the selected scan-out target and its rectangle,
// whereas frame_present writes m_fb when there is no direct image.
bool SoftCaptureBackend::write_screenshot(const std::filesystem::path& path) {
    std::vector<uint32_t> img(static_cast<size_t>(m_width) * m_height);
    if (!grab_presented_rgba(img.data(), m_width, m_height)) return false;
    return write_ppm(path, img.data(), m_width, m_height);
}

void SoftCaptureBackend::diag_source(const char* call, const char* served, const uint32_t* image, int w, int h) {
    const auto s = soft_capture::plane_sig(image, static_cast<size_t>(w) * static_cast<size_t>(h));
    const auto f = soft_capture::plane_sig(m_fb.data(), m_fb.size());
    std::fprintf(stderr,
                 "[cap-source] call=%s frame=%u served=%s scanout=%d scanout_wh=%dx%d target_base=%#x stored=%zu "
                 "persist=%d served_top=%#x served_frac=%.3f served_colors=%zu fb_top=%#x fb_frac=%.3f "
                 "fb_colors=%zu clear=%#x\n",
                 call, m_frame, served, direct_present() ? 1 : 0, w, h, m_active_target, m_stored_targets.size(),
                 persistence_in_force() ? 1 : 0, s.top, s.frac, s.colors, f.top, f.frac, f.colors, m_clear_color);
    int listed = 0;
    for (const auto& [base, plane] : m_stored_targets) {
        if (base == m_active_target) continue;  // its plane is m_fb
        // At most eight stored targets are listed, to keep the output per call bounded.
        if (listed++ >= 8) break;
        const auto t = soft_capture::plane_sig(plane.data(), plane.size());
        std::fprintf(stderr, "[cap-source] frame=%u stored_base=%#x top=%#x frac=%.3f colors=%zu\n", m_frame, base,
                     t.top, t.frac, t.colors);
    }
}

// ---------------------------------------------------------------------------
// Pixel writes

// ---------------------------------------------------------------------------
// Cels

void SoftCaptureBackend::generate_mip_tail(Cel& cel, int w, int h, uint64_t from_last) {
    // The sizes passed in are those of the level to read first, either the base image or the last
    // supplied level. A 1x1 level has nothing below it.
    if (w <= 1 && h <= 1) return;
    // Each level is read where it lies (a level's storage stays put while
    // the list of levels grows) and averaged two channels a word at a time:
    // four bytes and the rounding 2 fit a 16-bit lane.
    const uint32_t* src = from_last == 0 || cel.mips.empty() ? cel.pixels.data() : cel.mips.back().pixels.data();
    // The largest lane sum is 4 * 255 + 2 = 1022, so no carry crosses into the neighbouring
    // channel. Adding 2 before dividing by 4 rounds halves up: 0, 0, 1, 1 gives (2 + 2) >> 2 = 1.
    auto average = [](uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11) {
        constexpr uint32_t kLanes = 0x00FF00FFu, kRound = 0x00020002u;
        const uint32_t even = (p00 & kLanes) + (p01 & kLanes) + (p10 & kLanes) + (p11 & kLanes) + kRound;
        const uint32_t odd = ((p00 >> 8) & kLanes) + ((p01 >> 8) & kLanes) + ((p10 >> 8) & kLanes) +
                             ((p11 >> 8) & kLanes) + kRound;
        // The shift drops the low bits of the upper lane into the top of the lower one; the mask
        // removes them.
        return ((even >> 2) & kLanes) | (((odd >> 2) & kLanes) << 8);
    };
    // Halves each side, rounding down but not below 1, until both are 1: 5x3 gives 2x1, then 1x1.
    // With an odd size above 1 the last row or column does not contribute, so from width 5 only
    // columns 0 to 3 are read.
    while (true) {
        const int nw = std::max(1, w >> 1), nh = std::max(1, h >> 1);
        CelMip mip;
        mip.w = nw;
        mip.h = nh;
        mip.pixels.resize(static_cast<size_t>(nw) * nh);
        uint32_t* out = mip.pixels.data();
        for (int j = 0; j < nh; ++j) {
            // The clamps matter when the source has a single row: both indices become 0 and the
            // row is averaged with itself.
            const int sy0 = std::min(2 * j, h - 1), sy1 = std::min(sy0 + 1, h - 1);
            const uint32_t* r0 = src + static_cast<size_t>(sy0) * w;
            const uint32_t* r1 = src + static_cast<size_t>(sy1) * w;
            uint32_t* o = out + static_cast<size_t>(j) * nw;
            // Columns whose pair lies inside the row, then the clamped rest.
            const int inner = std::min(nw, w / 2);
            for (int i = 0; i < inner; ++i) o[i] = average(r0[2 * i], r1[2 * i], r0[2 * i + 1], r1[2 * i + 1]);
            // Reached only for a source one pixel wide, where w / 2 is 0 but one output column is
            // still due; both samples then come from column 0.
            for (int i = inner; i < nw; ++i) {
                const int sx0 = std::min(2 * i, w - 1), sx1 = std::min(sx0 + 1, w - 1);
                o[i] = average(r0[sx0], r1[sx0], r0[sx1], r1[sx1]);
            }
        }
        cel.mips.push_back(std::move(mip));
        src = cel.mips.back().pixels.data();
        w = nw;
        h = nh;
        if (w == 1 && h == 1) break;
    }
}

unsigned SoftCaptureBackend::upload_common(int w, int h, const void* rgba, bool repeat, bool mipmap,
                                           const CelLodLevel* levels, uint64_t count) {
    // 0 is the failure result, here and in the callers that pass the id on.
    if (!rgba || w < 1 || h < 1) return 0;
    Cel cel;
    cel.w = w;
    cel.h = h;
    const auto* words = static_cast<const uint32_t*>(rgba);
    const size_t words_n = static_cast<size_t>(w) * h;
    // A freed cel's storage of at least this size is taken over: lists that
    // upload a large image per draw (the destination blender's source) then
    // reuse the same memory instead of mapping fresh pages each time.
    for (auto it = m_spare_pixels.begin(); it != m_spare_pixels.end(); ++it) {
        // Takes the first spare that is large enough, not the closest fit.
        if (it->capacity() < words_n) continue;
        cel.pixels = std::move(*it);
        m_spare_pixels.erase(it);
        break;
    }
    // The pixels are copied, so the caller may release its buffer on return. With a reused spare
    // the capacity suffices and no allocation takes place.
    cel.pixels.assign(words, words + words_n);
    cel.repeat = repeat;
    // A non-null pointer selects the supplied chain even when count is 0; in that case nothing is
    // appended and no tail is built either.
    if (levels) {
        uint64_t appended = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const CelLodLevel& l = levels[i];
            // The first unusable level ends the chain, but those before it are kept. Skipping it
            // instead would shift the later levels to the wrong position.
            if (!l.rgba || l.width < 1 || l.height < 1) break;
            CelMip mip;
            mip.w = l.width;
            mip.h = l.height;
            mip.pixels.assign(l.rgba, l.rgba + static_cast<size_t>(l.width) * l.height);
            cel.mips.push_back(std::move(mip));
            ++appended;
        }
        // The tail carries on from the last supplied level: a 64x64 image with 32x32 and 16x16
        // supplied gains 8x8, 4x4, 2x2 and 1x1.
        if (mipmap && appended > 0)
            generate_mip_tail(cel, cel.mips.back().w, cel.mips.back().h, appended);
    } else if (mipmap) {
        generate_mip_tail(cel, w, h, 0);
    }
    const uint32_t id = ++m_next_cel_id;
    // Must come before the move below, which empties cel.pixels.
    soft_capture::cel_dump_if_matched(w, h, cel.pixels.data(), id);
    m_cels.emplace(id, std::move(cel));
    return id;
}

unsigned SoftCaptureBackend::cel_upload_rgba(int width, int height, const void* rgba) {
    return upload_common(width, height, rgba, false, false, nullptr, 0);
}

unsigned SoftCaptureBackend::cel_upload_rgba_ex(int width, int height, const void* rgba, bool mipmap, bool repeat) {
    return upload_common(width, height, rgba, repeat, mipmap, nullptr, 0);
}

unsigned SoftCaptureBackend::cel_upload_rgba_lod_chain(int width, int height, const void* rgba,
                                                       const CelLodLevel* levels, uint64_t count, bool mipmap,
                                                       bool repeat, uint64_t, uint64_t) {
    static const CelLodLevel kNone{};
    return upload_common(width, height, rgba, repeat, mipmap, levels ? levels : &kNone, levels ? count : 0);
}

void SoftCaptureBackend::cel_free(unsigned cel) {
    auto it = m_cels.find(cel);
    // Unknown or already freed ids are ignored, 0 among them, as upload_common returns that for a
    // refused image.
    if (it == m_cels.end()) return;
    // Large images' storage is kept for the next uploads (a few at most).
    std::vector<uint32_t>& px = it->second.pixels;
    // The storage has to be moved out before the erase destroys the cel. Smaller images, or those
    // arriving when the spare list is full, are simply released.
    if (px.capacity() >= kSpareMinWords && m_spare_pixels.size() < kSpareCount) m_spare_pixels.push_back(std::move(px));
    m_cels.erase(it);
}

const SoftCaptureBackend::Cel* SoftCaptureBackend::find_cel(unsigned id) const {
    auto it = m_cels.find(id);
    return it == m_cels.end() ? nullptr : &it->second;
}

void SoftCaptureBackend::cel_blit(unsigned id, float x, float y, float w, float h, float r, float g, float b,
                                  float a) {
    auto it = m_cels.find(id);
    // The negated tests turn away NaN sizes and alpha along with zero and negative ones, which
    // also keeps the divisions by w and h valid.
    if (it == m_cels.end() || !(w > 0) || !(h > 0) || !(a > 0)) return;
    const Cel& cel = it->second;
    // Alpha rounds to nearest, so a very small value can vanish: 0.001 gives 0.755, cut to 0, and
    // the next line returns.
    const uint32_t A = a >= 1.0f ? 255u : static_cast<uint32_t>(255.0f * a + 0.5f) % 256u;
    if (A == 0) return;
    const uint32_t R = unit_to_byte(r), G = unit_to_byte(g), B = unit_to_byte(b);
    // Both ends are inclusive, hence the -1: y = 10 with h = 5 covers rows 10 to 14. The sum is
    // taken in double so that a large position does not swallow a small size.
    const int64_t r0 = clamp_to_int64(y), r1 = clamp_to_int64(double{y} + h) - 1;
    const int64_t c0 = clamp_to_int64(x), c1 = clamp_to_int64(double{x} + w) - 1;
    if (r1 < r0 || c1 < c0) return;
    for (int64_t py = std::max<int64_t>(r0, 0); py <= std::min<int64_t>(r1, m_height - 1); ++py) {
        // Samples at the pixel's centre and measures from the unclipped y, so a cel hanging over
        // the top edge is cut off and not squeezed.
        const float v = (static_cast<float>(py) + 0.5f - y) / h;
        for (int64_t px = std::max<int64_t>(c0, 0); px <= std::min<int64_t>(c1, m_width - 1); ++px) {
            const float u = (static_cast<float>(px) + 0.5f - x) / w;
            uint32_t t = 0;
            if (cel.w >= 1 && cel.h >= 1 && !cel.pixels.empty()) {
                int tx, ty;
                if (cel.repeat) {
                    // Subtracting the floor leaves the fraction, also for negatives: u = -0.25
                    // gives 0.75, which is column 3 of 4. For a tiny negative u the difference can
                    // round up to 1.0, and the remainder then wraps the column back to 0.
                    tx = static_cast<int>((u - std::floor(u)) * cel.w) % cel.w;
                    ty = static_cast<int>((v - std::floor(v)) * cel.h) % cel.h;
                    if (tx < 0) tx += cel.w;
                    if (ty < 0) ty += cel.h;
                } else {
                    // Clamps to the edge. A coordinate of 1 scales to cel.w, one past the end, and
                    // is pulled back to the last column.
                    tx = std::min(cel.w - 1, std::max(0, static_cast<int>(std::min(std::max(u, 0.0f), 1.0f) * cel.w)));
                    ty = std::min(cel.h - 1, std::max(0, static_cast<int>(std::min(std::max(v, 0.0f), 1.0f) * cel.h)));
                }
                t = cel.pixels[static_cast<size_t>(ty) * cel.w + tx];
            }
            // Colours round down while alpha rounds to nearest: 150 times 100 gives 58 for a
            // colour channel and 59 for alpha.
            const uint32_t tr = (t & 0xFF) * R / 255, tg = ((t >> 8) & 0xFF) * G / 255,
                           tb = ((t >> 16) & 0xFF) * B / 255, ta = ((t >> 24) * A + 127) / 255;
            blend_px(static_cast<int>(px), static_cast<int>(py), tr | tg << 8 | tb << 16 | ta << 24);
        }
    }
}

// ---------------------------------------------------------------------------
// Fills, clears and scissor

void SoftCaptureBackend::scissor(float x, float y, float w, float h) {
    // Stored as origin and size, not as two corners; clt_clear_color adds them up when it clips.
    m_scissor[0] = clamp_to_int(x);
    m_scissor[1] = clamp_to_int(y);
    m_scissor[2] = clamp_to_int(w);
    m_scissor[3] = clamp_to_int(h);
}

void SoftCaptureBackend::scissor_disable() {
    m_scissor[0] = 0;
    m_scissor[1] = 0;
    // A negative size means no scissor. A size of 0 is still an active scissor, and a colour clear
    // under it touches no pixel.
    m_scissor[2] = -1;
    m_scissor[3] = -1;
}

void SoftCaptureBackend::fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) {
    if (!(a > 0)) return;
    // Same rounding as in cel_blit; an alpha that rounds to 0 draws nothing.
    const uint32_t A = a >= 1.0f ? 255u : static_cast<uint32_t>(a * 255.0f + 0.5f) % 256u;
    if (A == 0) return;
    const uint32_t c = A << 24 | unit_to_byte(b) << 16 | unit_to_byte(g) << 8 | unit_to_byte(r);
    // Same inclusive edges as cel_blit, cut to the frame in the loops below.
    const int64_t r0 = clamp_to_int64(y), r1 = clamp_to_int64(double{y} + h) - 1;
    const int64_t c0 = clamp_to_int64(x), c1 = clamp_to_int64(double{x} + w) - 1;
    if (r1 < r0 || c1 < c0) return;
    for (int64_t py = std::max<int64_t>(r0, 0); py <= std::min<int64_t>(r1, m_height - 1); ++py)
        for (int64_t px = std::max<int64_t>(c0, 0); px <= std::min<int64_t>(c1, m_width - 1); ++px)
            blend_px(static_cast<int>(px), static_cast<int>(py), c);
}

void SoftCaptureBackend::clt_clear_color(unsigned rb, unsigned gb, unsigned bb, unsigned ab) {
    // Each argument is the bit pattern of a float. Unlike unit_to_byte, positive infinity gives 0
    // here and not 255, because the finite test comes first.
    auto conv = [](unsigned bits) -> uint32_t {
        float f = bits_to_float(bits);
        if (!std::isfinite(f)) return 0;
        f = std::clamp(f, 0.0f, 1.0f);
        if (f <= 0.0f) return 0;
        if (f >= 1.0f) return 255;
        return static_cast<uint32_t>(f * 255.0f + 0.5f);
    };
    const uint32_t a = conv(ab);
    const uint32_t colour = a << 24 | conv(bb) << 16 | conv(gb) << 8 | conv(rb);
    // Alpha goes into the second byte under a constant top byte: a = 0x80 gives 0xFF008000.
    const uint32_t meta_word = 0xFF000000u | a << 8;
    // Fetched before the loops because it sizes the plane to m_fb, which the shared index below
    // relies on.
    auto& meta = active_metadata();
    if (m_scissor[2] >= 0 && m_scissor[3] >= 0) {
        // The end is summed in 64 bits, so an origin plus size beyond the int range is cut to the
        // frame instead of overflowing. A box wholly outside leaves y0 >= y1 and clears nothing.
        const int64_t y0 = std::max(m_scissor[1], 0), y1 = std::min<int64_t>(m_height, int64_t(m_scissor[1]) + m_scissor[3]);
        const int64_t x0 = std::max(m_scissor[0], 0), x1 = std::min<int64_t>(m_width, int64_t(m_scissor[0]) + m_scissor[2]);
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                // Colour and metadata are overwritten together and without blending, so the alpha
                // stored in both stays the same.
                m_fb[y * m_width + x] = colour;
                meta[y * m_width + x] = meta_word;
            }
    } else {
        std::fill(m_fb.begin(), m_fb.end(), colour);
        std::fill(meta.begin(), meta.end(), meta_word);
    }
}

void SoftCaptureBackend::clt_clear_z(unsigned bits) {
    float v = bits_to_float(bits);
    // Not-finite input becomes 0 before the possible inversion, so in modes 0 and 2 it ends up as
    // 1.
    v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    // These two modes hold depth inverted: a clear to 0.25 stores 0.75.
    if (m_depth_mode == 0 || m_depth_mode == 2) v = 1.0f - v;
    // The whole plane is cleared; unlike the colour clear, this does not consult the scissor.
    // m_depth_clear stays as it was, so the next frame_begin returns to that value.
    std::fill(m_depth.begin(), m_depth.end(), v);
    // Owner records describe the depth values just erased, so they go as well.
    if (m_probe_dirty) std::fill(m_depth_probe.begin(), m_depth_probe.end(), DepthOwner{});
    m_probe_dirty = false;
    if (m_depth_mode == 4) m_depth16.assign(m_depth.size(), depth16_of(v));
}

// ---------------------------------------------------------------------------
// Render targets, scan-out and read-backs

const std::vector<uint32_t>* SoftCaptureBackend::colour_plane(uint32_t base) const {
    // Must be tested first: the active target may also have a slot in m_stored_targets, but its
    // contents are stale.
    if (base == m_active_target) return &m_fb;
    auto it = m_stored_targets.find(base);
    return it == m_stored_targets.end() ? nullptr : &it->second;
}

// Metadata stays filed under its base when targets change, so the active target needs no special
// case. Null means that no plane was ever made for this base.
const std::vector<uint32_t>* SoftCaptureBackend::metadata_plane(unsigned base) const {
    auto it = m_target_metadata.find(base);
    return it == m_target_metadata.end() ? nullptr : &it->second;
}

void SoftCaptureBackend::clt_target_select(unsigned base) {
    // 0 stands for no target and cannot be selected. Selecting the active target again must do
    // nothing, since the exchange below would bring its stale slot back.
    if (base == 0 || base == m_active_target) return;
    if (soft_capture::source_diag_hits(m_frame))
        std::fprintf(stderr, "[cap-target] frame=%u base=%#x prev=%#x stored=%d persist=%d\n", m_frame, base,
                     m_active_target, m_stored_targets.count(base) ? 1 : 0, persistence_in_force() ? 1 : 0);
    // Planes change hands, never copied: the active plane lives in m_fb, and
    // its stored slot (read by no one while it is active) keeps whatever
    // storage the exchange left there.
    if (m_active_target != 0) m_stored_targets[m_active_target].swap(m_fb);
    // At this point m_fb may hold old storage from the previous target's slot. Either the saved
    // plane replaces it, or it is refilled with the current clear colour.
    auto it = m_stored_targets.find(base);
    if (it != m_stored_targets.end())
        m_fb.swap(it->second);
    else
        m_fb.assign(static_cast<size_t>(m_width) * m_height, m_clear_color);
    // A target selected for the first time gets opaque metadata; one seen before keeps its own as
    // long as the size fits.
    auto& meta = m_target_metadata[base];
    if (meta.size() != m_fb.size()) meta.assign(m_fb.size(), kFreshMetadata);
    m_active_target = base;
}

// 0 makes grab_presented_rgba fall back to the active target.
void SoftCaptureBackend::clt_scanout_select(unsigned base) { m_scanout_target = base; }

void SoftCaptureBackend::clt_target_scanout_rect(unsigned base, const CltScanoutRect& rect) {
    // Kept unchecked; grab_presented_rgba tests the rectangle against the picture before using it.
    m_scanout_rects[base] = rect;
}

void SoftCaptureBackend::clt_target_persistence(bool on) { m_persist_targets = on; }

bool SoftCaptureBackend::restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h) {
    if (!ICelBlitterBackend::restore_target_picture(key, rgba, w, h)) return false;
    // Counts as a begun frame, so that with persistence on the next frame_begin keeps the restored
    // picture.
    m_frame_begun = true;
    return true;
}

void SoftCaptureBackend::clt_target_upload_rgba(unsigned base, const uint32_t* pixels, int w, int h) {
    if (base == 0 || !pixels || w != m_width || h != m_height) return;
    // Copied before anything is replaced, so the source may even lie inside the plane being
    // overwritten.
    std::vector<uint32_t> copy(pixels, pixels + static_cast<size_t>(w) * h);
    auto& meta = m_target_metadata[base];
    meta.resize(copy.size());
    // Rebuilds the metadata from the picture's alpha in the layout a colour clear writes: alpha
    // 0x80 gives 0xFF008000.
    for (size_t i = 0; i < copy.size(); ++i) meta[i] = 0xFF000000u | ((copy[i] >> 24) << 8);
    if (base == m_active_target)
        m_fb = std::move(copy);
    else
        m_stored_targets[base] = std::move(copy);
}

void SoftCaptureBackend::clt_target_copy(unsigned src, unsigned dst) {
    const std::vector<uint32_t>* plane = colour_plane(src);
    if (!plane) return;
    const std::vector<uint32_t> source = *plane;
    // Both entries are made to exist first, so the assignment below cannot insert one while it
    // holds a reference to the other. A source without metadata hands on an empty plane, which the
    // window read-back refuses.
    m_target_metadata[src];
    m_target_metadata[dst];
    if (src != dst) m_target_metadata[dst] = m_target_metadata[src];
    if (dst == m_active_target)
        m_fb = source;
    else
        m_stored_targets[dst] = source;
}

bool SoftCaptureBackend::grab_clt_target_rgba(unsigned base, uint32_t* out, int w, int h) {
    // No scaling here: the size must be exactly that of the capture, and out must have room for w
    // * h words.
    if (!out || base == 0 || w != m_width || h != m_height) return false;
    const auto* plane = colour_plane(base);
    if (!plane) return false;
    std::copy(plane->begin(), plane->end(), out);
    return true;
}

bool SoftCaptureBackend::grab_clt_target_window_rgba(unsigned base, uint32_t* out, int x, int y, int w, int h) {
    if (!out || base == 0) return false;
    if (x < 0 || y < 0 || w < 1 || h < 1) return false;
    // Summed in 64 bits, so a huge width cannot wrap round and pass the test.
    if (int64_t(x) + w > m_width || int64_t(y) + h > m_height) return false;
    const auto* plane = colour_plane(base);
    if (!plane) return false;
    // The rows land tightly packed in out, with a stride of w and not of the frame width.
    for (int j = 0; j < h; ++j)
        std::copy_n(plane->data() + static_cast<size_t>(y + j) * m_width + x, w, out + static_cast<size_t>(j) * w);
    return true;
}

bool SoftCaptureBackend::grab_clt_target_window_metadata(unsigned base, uint32_t* out, int x, int y, int w,
                                                         int h) {
    // Looks up without creating an entry, so asking for an unknown base leaves no empty plane
    // behind.
    auto it = m_target_metadata.find(base);
    if (it == m_target_metadata.end() || !out) return false;
    if (x < 0 || y < 0 || w < 1 || h < 1) return false;
    if (int64_t(x) + w > m_width || int64_t(y) + h > m_height) return false;
    // A plane that a copy left short of the capture size cannot serve a window.
    if (it->second.size() != static_cast<size_t>(m_width) * m_height) return false;
    for (int j = 0; j < h; ++j)
        std::copy_n(it->second.data() + static_cast<size_t>(y + j) * m_width + x, w,
                    out + static_cast<size_t>(j) * w);
    return true;
}

namespace {
// The window must hold w * h words, tightly packed, as the two window read-backs deliver it.
std::vector<uint32_t> centre_resample(const std::vector<uint32_t>& win, int w, int h, int ow, int oh) {
    std::vector<uint32_t> out(static_cast<size_t>(ow) * oh);
    centre_resample_rgba(win.data(), w, h, out.data(), ow, oh);
    return out;
}
}  // namespace

unsigned SoftCaptureBackend::clt_snapshot_target_cel(unsigned base, int x, int y, int w, int h, int out_w,
                                                     int out_h, bool flag) {
    // A false flag gives 0 just as bad sizes do. The checks come before the allocation, so that
    // negative sizes never reach the vector.
    if (!flag || out_w < 1 || out_h < 1 || w < 1 || h < 1 || x < 0 || y < 0 || int64_t(x) + w > m_width ||
        int64_t(y) + h > m_height)
        return 0;
    std::vector<uint32_t> win(static_cast<size_t>(w) * h);
    if (!grab_clt_target_window_rgba(base, win.data(), x, y, w, h)) return 0;
    const auto out = centre_resample(win, w, h, out_w, out_h);
    // The cel is uploaded without mips or repeat and stays until the caller passes its id to
    // cel_free.
    return cel_upload_rgba(out_w, out_h, out.data());
}

unsigned SoftCaptureBackend::clt_snapshot_target_ssb_cel(unsigned base, int x, int y, int w, int h, int out_w,
                                                         int out_h) {
    if (out_w < 1 || out_h < 1 || w < 1 || h < 1 || x < 0 || y < 0 || int64_t(x) + w > m_width ||
        int64_t(y) + h > m_height)
        return 0;
    std::vector<uint32_t> win(static_cast<size_t>(w) * h);
    // Takes metadata words as if they were pixels, so the target's alpha arrives in the cel's
    // green channel; for the words written here, red and blue are 0 and the cel is opaque.
    if (!grab_clt_target_window_metadata(base, win.data(), x, y, w, h)) return 0;
    const auto out = centre_resample(win, w, h, out_w, out_h);
    return cel_upload_rgba(out_w, out_h, out.data());
}

bool SoftCaptureBackend::grab_presented_rgba(uint32_t* out, int w, int h) {
    if (!out) return false;
    // A directly presented image takes precedence over the targets and is scaled to any size asked
    // for; without one only the exact capture size is served.
    if (direct_present() && w >= 1 && h >= 1) {
        std::vector<uint32_t> scaled;
        const uint32_t* img = presented_direct(w, h, scaled);
        std::copy(img, img + static_cast<size_t>(w) * static_cast<size_t>(h), out);
        if (soft_capture::source_diag_hits(m_frame)) diag_source("grab", "scanout", out, w, h);
        return true;
    }
    if (w != m_width || h != m_height) return false;
    const std::vector<uint32_t>* src = nullptr;
    if (m_scanout_target == 0 || m_scanout_target == m_active_target) {
        src = &m_fb;
    } else {
        auto it = m_stored_targets.find(m_scanout_target);
        if (it == m_stored_targets.end()) return false;
        src = &it->second;
    }
    std::copy(src->begin(), src->end(), out);
    // The rectangle belongs to the target actually shown, so the fallback to the active target is
    // resolved here too.
    const uint32_t key = m_scanout_target ? m_scanout_target : m_active_target;
    auto rit = m_scanout_rects.find(key);
    if (rit != m_scanout_rects.end()) {
        const CltScanoutRect& R = rit->second;
        // The rectangle is used only when clip and view both lie inside the picture and differ in
        // size; otherwise the picture stays unscaled. With R.x known to be non-negative, comparing
        // against w - R.x avoids the overflow that R.x plus the width could cause.
        const bool fits = R.x >= 0 && R.y >= 0 && R.clip_width >= 1 && R.clip_height >= 1 && R.view_width >= 1 &&
                          R.view_height >= 1 && R.clip_width <= w - R.x && R.view_width <= w - R.x &&
                          R.clip_height <= h - R.y && R.view_height <= h - R.y &&
                          (R.clip_width != R.view_width || R.clip_height != R.view_height);
        if (fits) {
            // Clip and view share the same origin in out, so the clip is copied aside first;
            // otherwise the loop would read pixels it had already overwritten.
            std::vector<uint32_t> clip(static_cast<size_t>(R.clip_width) * R.clip_height);
            for (int j = 0; j < R.clip_height; ++j)
                std::copy_n(out + static_cast<size_t>(R.y + j) * w + R.x, R.clip_width,
                            clip.data() + static_cast<size_t>(j) * R.clip_width);
            for (int j = 0; j < R.view_height; ++j) {
                // Nearest sampling from pixel centres: stretching 2 rows to 4 reads rows 0, 0, 1,
                // 1. The result stays below clip_height, as (2j + 1) is less than twice
                // view_height.
                const int64_t sy = (int64_t(2 * j + 1) * R.clip_height) / (2 * int64_t(R.view_height));
                for (int i = 0; i < R.view_width; ++i) {
                    const int64_t sx = (int64_t(2 * i + 1) * R.clip_width) / (2 * int64_t(R.view_width));
                    out[static_cast<size_t>(R.y + j) * w + R.x + i] = clip[sy * R.clip_width + sx];
                }
            }
        }
    }
    // Reports the plane as stored, before the rectangle was applied, so its signature can differ
    // from what out now holds.
    if (soft_capture::source_diag_hits(m_frame)) diag_source("grab", "m_fb", src->data(), m_width, m_height);
    return true;
}

}  // namespace tessel
