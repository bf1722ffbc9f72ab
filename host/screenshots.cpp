/*
 * Reads images back from the renderer backend as 32-bit pixel words and turns them into PPM files,
 * PNG files or diagnostic log lines. The capture paths share one pattern: ask the backend for its
 * size, reject an empty one, grab into a buffer of width times height words, then write. ShotSink
 * goes through save_ppm_screenshot, HotkeyShot through write_png_rgba, and CarveDumpSink keeps
 * earlier images to compare new ones with. Each sink is a single instance with unlocked state and
 * does nothing until its enabled field is set, which ShotSink and CarveDumpSink do from
 * environment variables in their init calls.
 */
#include "host/screenshots.h"

#include <SDL3/SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/env_switch.h"
#include "base/fnv_hash.h"
#include "base/ppm.h"
#include "graphics/renderer_backend.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tessel {

namespace {

// In C++20 u8string() yields char8_t elements, which the printf family cannot take, so the bytes
// are copied unchanged into a plain string.
std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::FILE* open_utf8(const std::filesystem::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }

}  // namespace

bool save_ppm_screenshot(ICelBlitterBackend* backend, const std::filesystem::path& path, bool announce) {
    if (!backend || path.empty()) {
        std::fprintf(stderr, "[screenshot] no backend or output path\n");
        return false;
    }
    // If get_size leaves these alone they stay 0 and the size check below ends the call.
    int w = 0, h = 0;
    backend->get_size(&w, &h);
    if (w < 1 || h < 1) {
        std::fprintf(stderr, "[screenshot] invalid frame size %dx%d\n", w, h);
        return false;
    }
    // The width is widened first so that the product is computed in size_t rather than int.
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0);
    if (!backend->grab_presented_rgba(pixels.data(), w, h)) {
        std::fprintf(stderr, "[screenshot] grab failed (backend=%s)\n", backend->name());
        return false;
    }
    const std::string name = utf8(path);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            std::fprintf(stderr, "[screenshot] create directory failed for %s: %s\n", name.c_str(),
                         ec.message().c_str());
            return false;
        }
    }
    // Cleared so that a value left by an earlier call is not reported as the reason; a 0 after the
    // failure selects the generic text.
    errno = 0;
    std::FILE* f = open_utf8(path, "wb");
    if (!f) {
        const char* why = errno ? std::strerror(errno) : "unknown error";
        std::fprintf(stderr, "[screenshot] open failed for %s: %s\n", name.c_str(), why);
        return false;
    }
    errno = 0;
    bool ok = write_ppm_stream(f, pixels.data(), w, h);
    // Buffered bytes may reach the disk only here, so a full disk can show up after
    // write_ppm_stream has already reported success.
    if (std::fflush(f) != 0) ok = false;
    // Taken before fclose, which can overwrite errno. The first cause is kept, and the close's own
    // error counts only when none was recorded. The file is closed whether or not the write
    // worked.
    int saved_errno = errno;
    if (std::fclose(f) != 0) {
        ok = false;
        if (!saved_errno) saved_errno = errno;
    }
    if (!ok) {
        const char* why = saved_errno ? std::strerror(saved_errno) : "I/O error";
        std::fprintf(stderr, "[screenshot] write failed for %s: %s\n", name.c_str(), why);
        return false;
    }
    if (announce) std::printf("[screenshot] %dx%d frame saved to %s\n", w, h, name.c_str());
    std::fflush(stdout);
    return true;
}

// ---- ShotSink ----

ShotSink& ShotSink::instance() {
    static ShotSink sink;
    return sink;
}

// Splits at commas and converts each piece with atoi, keeping order and duplicates: "10, 20,,30"
// gives 10, 20, 30. A null text gives an empty list.
std::vector<int32_t> ShotSink::parse_frames(const char* text) {
    std::vector<int32_t> out;
    if (!text) return out;
    std::string s(text);
    size_t start = 0;
    // The bound is inclusive so that the piece after a trailing comma is visited too; start then
    // equals the size, which substr accepts. After the last piece start is size + 1 and the loop
    // ends.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        std::string piece = s.substr(start, comma - start);
        size_t lead = piece.find_first_not_of(" \t");
        // Blank pieces are dropped here because atoi would turn them into frame 0.
        if (lead != std::string::npos) out.push_back(static_cast<int32_t>(std::atoi(piece.c_str() + lead)));
        start = comma + 1;
    }
    return out;
}

void ShotSink::init() {
    const char* d = std::getenv("M2_SHOT_DIR");
    if (!d || !*d) return;
    // The char8_t cast selects the path constructor that reads the bytes as UTF-8.
    dir = std::filesystem::path(reinterpret_cast<const char8_t*>(d));
    enabled = true;
    frames = parse_frames(std::getenv("M2_SHOT_FRAMES"));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "[shots] create directory failed for %s: %s\n", d, ec.message().c_str());
        // Undoes the switch set above, so on_frame never tries to write into a directory that
        // could not be made.
        enabled = false;
        return;
    }
    std::printf("[shots] M2_SHOT_DIR=%s frames=%zu\n", d, frames.size());
}

// Compares only the entry at next, so shots are served strictly in list order. The list has to
// ascend without duplicates: an entry whose frame has already passed holds back those behind it.
bool ShotSink::on_frame(ICelBlitterBackend* backend, int32_t host_frame) {
    if (!enabled || next >= frames.size() || frames[next] != host_frame) return false;
    // Advanced before the capture, so a failed shot is given up rather than retried and the
    // following entries still get their turn.
    ++next;
    char name[32];
    std::snprintf(name, sizeof name, "shot_%05d.ppm", host_frame);
    std::filesystem::path p = dir / name;
    if (save_ppm_screenshot(backend, p)) {
        std::printf("[shots] frame %d -> %s\n", host_frame, utf8(p).c_str());
    } else {
        std::fprintf(stderr, "[shots] frame %d capture failed\n", host_frame);
    }
    return true;
}

// ---- HotkeyShot ----

HotkeyShot& HotkeyShot::instance() {
    static HotkeyShot shot;
    return shot;
}

// Saves on the change from up to down. For the states up, down, down, up, down it saves at the
// second and the fifth call; the release in between re-arms it.
void HotkeyShot::poll(ICelBlitterBackend* backend, int32_t host_frame, bool f12_down) {
    if (!enabled) return;
    if (f12_down && !key_down) {
        key_down = true;
        save(backend, host_frame);
        return;
    }
    key_down = f12_down;
}

// SDL indexes this array by scancode and refreshes it when events are pumped, so the loop has to
// pump events for a press to be seen here. The count check keeps the F12 index inside the array.
void HotkeyShot::poll_keyboard(ICelBlitterBackend* backend, int32_t host_frame) {
    if (!enabled) return;
    int count = 0;
    const bool* keys = SDL_GetKeyboardState(&count);
    bool down = keys && count > SDL_SCANCODE_F12 && keys[SDL_SCANCODE_F12];
    poll(backend, host_frame, down);
}

namespace {
// Write callback for stb, which ignores what happens inside it. The failure therefore travels in
// the pair's flag, and once that is false further chunks are skipped.
void png_sink(void* ctx, void* data, int size) {
    auto* st = static_cast<std::pair<std::FILE*, bool>*>(ctx);
    if (st->second && std::fwrite(data, 1, static_cast<size_t>(size), st->first) != static_cast<size_t>(size))
        st->second = false;
}
}  // namespace

bool write_png_rgba(const std::filesystem::path& path, const uint32_t* pixels, int width, int height,
                    std::string& error) {
    errno = 0;
    std::FILE* f = open_utf8(path, "wb");
    if (!f) {
        error = errno ? std::strerror(errno) : "cannot open file";
        return false;
    }
    std::pair<std::FILE*, bool> st{f, true};
    // Pixel words hold R, G, B, A in memory order on this little-endian host.
    int ok = stbi_write_png_to_func(png_sink, &st, width, height, 4, pixels, width * 4);
    // Three separate results decide success: ok covers the encoding, the flag covers fwrite, and
    // fclose covers bytes that were still buffered.
    bool good = ok && st.second;
    if (std::fclose(f) != 0) good = false;
    if (!good) error = !ok ? "PNG encoding failed" : "write error";
    return good;
}

// Grabs, forces opacity, makes the directory and writes the PNG; each failure prints its own
// message and returns an empty path. poll calls it once per press, but it does not check enabled
// itself.
std::filesystem::path HotkeyShot::save(ICelBlitterBackend* backend, int32_t host_frame) {
    int w = 0, h = 0;
    if (backend) backend->get_size(&w, &h);
    if (!backend || w < 1 || h < 1) {
        std::fprintf(stderr, "[hotkey-shot] no frame to capture\n");
        return {};
    }
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0);
    if (!backend->grab_presented_rgba(pixels.data(), w, h)) {
        std::fprintf(stderr, "[hotkey-shot] grab failed (backend=%s)\n", backend->name());
        return {};
    }
    // Alpha sits in the top byte. PNG stores it, unlike PPM, so without this a frame with low
    // alpha would look transparent in a viewer.
    for (auto& p : pixels) p |= 0xFF000000u;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "[hotkey-shot] create directory failed for %s: %s\n", utf8(dir).c_str(),
                     ec.message().c_str());
        return {};
    }
    char stamp[32] = "";
    std::time_t t = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
    char name[96];
    // The stamp has a resolution of one second; the frame number keeps two shots within the same
    // second apart, as in a name ending in "-f120.png".
    std::snprintf(name, sizeof name, "m2-%s-f%d.png", stamp, host_frame);
    std::filesystem::path p = dir / name;
    std::string error;
    if (!write_png_rgba(p, pixels.data(), w, h, error)) {
        std::fprintf(stderr, "[hotkey-shot] save failed for %s: %s\n", utf8(p).c_str(), error.c_str());
        return {};
    }
    std::printf("[hotkey-shot] %dx%d frame %d -> %s\n", w, h, host_frame, utf8(p).c_str());
    std::fflush(stdout);
    return p;
}

// ---- CarveDumpSink ----

CarveDumpSink& CarveDumpSink::instance() {
    static CarveDumpSink sink;
    return sink;
}

// The main switch gates the rest: the other variables are read only when it is on, and the image
// limit only when an image directory is given. Without that directory the log records still
// appear.
void CarveDumpSink::init_from_env() {
    if (!env::flag("M2_CLT_CARVE_DUMP")) return;
    enabled = true;
    if (auto n = env::number("M2_CLT_CARVE_DUMP_FROM")) from_frame = static_cast<uint32_t>(*n);
    const char* d = std::getenv("M2_CLT_CARVE_DUMP_DIR");
    if (d && *d) {
        images_dir = std::filesystem::path(reinterpret_cast<const char8_t*>(d));
        if (auto n = env::number("M2_CLT_CARVE_DUMP_IMAGES_MAX")) images_max = static_cast<uint32_t>(*n);
        std::error_code ec;
        std::filesystem::create_directories(images_dir, ec);
    }
    std::printf("[carve-dump] enabled from host frame %u images=%s\n", from_frame,
                images_dir.empty() ? "off" : utf8(images_dir).c_str());
}

namespace {

// Pixel-by-pixel comparison of two images over the shorter length.
std::string compare_text(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width,
                         const char* prefix_fmt, uint32_t peer, const char* label) {
    size_t n = std::min(a.size(), b.size());
    unsigned long long diff = 0;
    uint64_t total = 0;
    int minx = 0, miny = 0, maxx = 0, maxy = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t p = a[i], q = b[i];
        // This test covers the whole word, while the sums below leave out the top byte. A pixel
        // differing only in alpha is counted and widens the box but adds nothing to mad.
        if (p == q) continue;
        int dr = std::abs(static_cast<int>(p & 0xFF) - static_cast<int>(q & 0xFF));
        int dg = std::abs(static_cast<int>((p >> 8) & 0xFF) - static_cast<int>((q >> 8) & 0xFF));
        int db = std::abs(static_cast<int>((p >> 16) & 0xFF) - static_cast<int>((q >> 16) & 0xFF));
        total += static_cast<uint64_t>(dr + dg + db);
        // With width 640, index 650 is x=10, y=1.
        int x = static_cast<int>(i % static_cast<size_t>(width));
        int y = static_cast<int>(i / static_cast<size_t>(width));
        // The first differing pixel seeds the box; starting from the initial zeros would always
        // pull the corner 0,0 into it.
        if (diff == 0) {
            minx = maxx = x;
            miny = maxy = y;
        } else {
            minx = std::min(minx, x);
            maxx = std::max(maxx, x);
            miny = std::min(miny, y);
            maxy = std::max(maxy, y);
        }
        ++diff;
    }
    char buf[256];
    int off = 0;
    if (prefix_fmt) off = std::snprintf(buf, sizeof buf, prefix_fmt, peer);
    if (diff == 0) {
        std::snprintf(buf + off, sizeof buf - off, "%s_px=0/%zu %s_mad=0", label, n, label);
    } else {
        // Averages over all compared pixels, with the three channel differences added together and
        // the result truncated. If one pixel of four differs by 10, 20 and 30, total is 60 and mad
        // is 15.
        unsigned mad = n ? static_cast<unsigned>(total / n) : 0;
        std::snprintf(buf + off, sizeof buf - off, "%s_px=%llu/%zu %s_mad=%u %s_box=%d,%d-%d,%d", label, diff, n,
                      label, mad, label, minx, miny, maxx, maxy);
    }
    return buf;
}

}  // namespace

void CarveDumpSink::maybe_dump(ICelBlitterBackend* backend, int host_frame, uint32_t target, uint32_t tag,
                               uint32_t consumed, const char* phase) {
    // The negative test has to come before the cast, since -1 would become a huge unsigned number
    // and pass the from_frame limit.
    if (!enabled || target == 0 || !backend || host_frame < 0 || static_cast<uint32_t>(host_frame) < from_frame)
        return;
    int w = 0, h = 0;
    backend->get_size(&w, &h);
    if (w < 1 || h < 1 || w > 4096 || h > 4096) return;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0);
    bool got = backend->grab_clt_target_rgba(target, px.data(), w, h);
    // Failed grabs use up the record limit as well, because the count is raised before got is
    // looked at.
    if (++lines > 4096) {
        lines = 4097;  // stays above the limit: no further record
        return;
    }
    if (!got) {
        std::fprintf(stderr, "[carve-dump] host=%d target=%#x tag=%u consumed=%#x phase=%s got=0 res=%dx%d %s\n",
                     host_frame, target, tag, consumed, phase, w, h, "-");
        std::fflush(stderr);
        return;
    }
    const size_t n = px.size();
    unsigned long long sr = 0, sg = 0, sb = 0;
    uint64_t nonclear = 0;
    std::vector<uint32_t> hist(32768, 0);
    uint64_t hash = kFnv64Basis;
    for (uint32_t p : px) {
        uint32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
        sr += r;
        sg += g;
        sb += b;
        if ((p & 0xFFFFFFu) != 0x1A120Du) ++nonclear;
        ++hist[(r % 32) * 1024 + (g % 32) * 32 + (b % 32)];
        // The whole word goes into the hash, alpha included, so two images with equal colour
        // figures can still have different hashes.
        hash = fnv1a64_mix(hash, p);
    }
    uint32_t modal_key = 0;
    for (uint32_t k = 1; k < hist.size(); ++k)
        if (hist[k] > hist[modal_key]) modal_key = k;

    std::string own = "-";
    auto it = last_pixels.find(target);
    // Compares with the image remembered for the same target. This and the peer comparison must
    // run before last_pixels is updated below, or the image would be compared with itself.
    if (it != last_pixels.end()) own = compare_text(it->second, px, w, nullptr, 0, "own");
    std::string peer = "-";
    // The peer is the target of the previous successful record, and 0 means there was none. When
    // the same target comes twice in a row, peer stays "-".
    if (last_target != 0 && last_target != target) {
        auto pit = last_pixels.find(last_target);
        if (pit != last_pixels.end()) peer = compare_text(pit->second, px, w, "peer=%#x ", last_target, "peer");
    }

    if (!images_dir.empty() && images_written < images_max) {
        char name[48];
        // Frame 12 with target 0x1a0 gives carve_00012_0001a0.ppm. A second record of that pair
        // overwrites the file but still counts towards images_max.
        std::snprintf(name, sizeof name, "carve_%05d_%06x.ppm", host_frame, target);
        if (std::FILE* f = open_utf8(images_dir / name, "wb")) {
            ++images_written;
            write_ppm_stream(f, px.data(), w, h);
            std::fclose(f);
        }
    }

    // Bounds the memory to four full images. A fifth record may empty the map even if its target
    // was in it, after which only the current image is remembered.
    if (last_pixels.size() > 3) last_pixels.clear();
    last_pixels[target] = px;
    last_target = target;

    // The size check guarantees n is at least 1 for these divisions. Percentages truncate, so 999
    // of 1000 pixels prints as 99%.
    std::fprintf(stderr,
                 "[carve-dump] host=%d target=%#x tag=%u consumed=%#x phase=%s got=1 res=%dx%d "
                 "mean=%llu,%llu,%llu nonclear=%u%% modal=%u%%/%#x hash=%016llx %s %s\n",
                 host_frame, target, tag, consumed, phase, w, h, sr / n, sg / n, sb / n,
                 static_cast<unsigned>(nonclear * 100 / n), static_cast<unsigned>(uint64_t{hist[modal_key]} * 100 / n),
                 modal_key, static_cast<unsigned long long>(hash), own.c_str(), peer.c_str());
    std::fflush(stderr);
}

}  // namespace tessel
