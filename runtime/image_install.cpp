#include "runtime/image_install.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "runtime/frame_pacing.h"
#include "runtime/recomp_hooks.h"

#include "base/platform.h"
#include "base/sha256.h"
#include "base/utf8_path.h"

extern "C" {
bool g_zuruzuzo_installed = false;
bool g_blastfield_installed = false;
}

namespace {

char g_game_root[1024] = {};
// The folders the last install searched for its file, and whether it got
// that far (the boot's report names them only then). Installs run on the
// boot thread.
std::string g_searched;
bool g_search_ran = false;
// Whether the last install found no file of its name in any folder, and
// whether the game image's was such an install at the last preparation.
bool g_not_found = false;
bool g_game_missing = false;
// The cause the last install failed with (its line without the area tag),
// and the game image's at the last preparation: the host ends a run whose
// game did not boot on it.
std::string g_last_failure;
std::string g_game_failure;

// Prints a failed install's line on standard error and keeps its cause.
[[gnu::format(printf, 1, 2)]] void install_failed(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(line, stderr);
    std::string cause = line;
    if (!cause.empty() && cause.back() == '\n') cause.pop_back();
    if (!cause.empty() && cause[0] == '[') {
        const size_t tag_end = cause.find("] ");
        if (tag_end != std::string::npos) cause.erase(0, tag_end + 2);
    }
    g_last_failure = cause;
}

constexpr uint32_t kFrameMailbox = 0x3f0000u;
constexpr uint32_t kFrameMailboxSize = 32;
constexpr uint32_t kBootStackGap = 0x10000u;

bool section_fits(uint32_t base, uint32_t size) {
    return base <= RECOMP_GUEST_MEM && size <= RECOMP_GUEST_MEM - base;
}

// Index of the first fix-up row that does not fit a section of size bytes,
// or count when all fit.
uint32_t first_bad_fixup(const GuestImageFixup* rows, uint32_t count, uint32_t size) {
    for (uint32_t i = 0; i < count; ++i)
        if (rows[i].offset > size || size - rows[i].offset < 4) return i;
    return count;
}

void apply_fixups(uint8_t* mem, uint32_t base, const GuestImageFixup* rows, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = rows[i].value;
        uint8_t* p = mem + base + rows[i].offset;
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
}

const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::string hex_digest(const uint8_t* d) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

}  // namespace

namespace tessel {

void clear_game_root() { g_game_root[0] = '\0'; }

std::vector<std::string> guest_image_search_folders() {
    if (g_game_root[0]) return {g_game_root};
    std::vector<std::string> folders;
    if (const char* v = env_nonempty("ZOLT_DATA_DIR")) folders.emplace_back(v);
    if (const char* v = env_nonempty("GAME_ROOT")) folders.emplace_back(v);
    // The built-in fallback folder is empty unless the builder set one.
    if (TESSEL_FALLBACK_GAME_DATA[0]) folders.emplace_back(TESSEL_FALLBACK_GAME_DATA);
    folders.emplace_back(".");
    folders.emplace_back("game-data");
    folders.emplace_back("../game-data");
    return folders;
}

int install_guest_image(uint8_t* mem, const GuestImageDescriptor& d) {
    const char* name = d.name ? d.name : "";
    const char* file = d.file ? d.file : "";
    g_search_ran = false;
    g_last_failure.clear();
    if (!section_fits(d.text_base, d.text_size) || !section_fits(d.data_base, d.data_size) ||
        !section_fits(d.bss_base, d.bss_size)) {
        install_failed("[recomp] %s image exceeds guest RAM\n", name);
        return -1;
    }
    if (!mem) {
        install_failed("[recomp] %s: no guest memory to install into\n", name);
        return -1;
    }
    // Fix-up rows are checked before anything is written, so a bad row never
    // leaves a half-installed image behind.
    uint32_t bad = first_bad_fixup(d.text_fixups, d.text_fixup_count, d.text_size);
    if (bad < d.text_fixup_count) {
        install_failed("[recomp] %s text fixup %u out of range (%#x)\n", name, bad, d.text_fixups[bad].offset);
        return -1;
    }
    bad = first_bad_fixup(d.data_fixups, d.data_fixup_count, d.data_size);
    if (bad < d.data_fixup_count) {
        install_failed("[recomp] %s data fixup %u out of range (%#x)\n", name, bad, d.data_fixups[bad].offset);
        return -1;
    }

    // First folder whose file opens. A path that does not fit the 1,024-byte
    // buffer is skipped rather than cut, so a shortened path can never open
    // some other file. The folders tried are kept for the boot's report.
    // A folder of the file's name opens too, but holds no image: it is
    // passed over, and named when no folder has the file.
    FILE* f = nullptr;
    char path[1024];
    std::string folder_of_the_name;
    g_searched.clear();
    g_search_ran = true;
    g_not_found = false;
    for (const std::string& folder : guest_image_search_folders()) {
        int n = std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), file);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        if (!g_searched.empty()) g_searched += ", ";
        g_searched += folder;
        std::error_code ec;
        if (std::filesystem::is_directory(tessel::platform::path_from_utf8(path), ec)) {
            if (folder_of_the_name.empty()) folder_of_the_name = path;
            continue;
        }
        f = m2_fopen_utf8(path, "rb");
        if (f) break;
    }
    if (!f) {
        if (!folder_of_the_name.empty()) {
            install_failed("[recomp] guest image '%s' (%s): %s is a folder, not the image file; folders searched: %s\n",
                           name, file, folder_of_the_name.c_str(), g_searched.c_str());
            return -1;
        }
        g_not_found = true;
        install_failed("[recomp] info: guest image '%s' not found (%s); folders searched: %s\n", name, file,
                       g_searched.c_str());
        return -1;
    }
    // An empty file is refused as such, whether or not its size is known.
    {
        std::error_code ec;
        if (std::filesystem::file_size(tessel::platform::path_from_utf8(path), ec) == 0 && !ec) {
            std::fclose(f);
            const std::string expected =
                d.unset_settings ? std::string() : ", expected " + std::to_string(d.image_size) + " bytes";
            install_failed("[recomp] guest image verification failed for '%s' (%s): the file is empty%s\n", name,
                           path, expected.c_str());
            return -1;
        }
    }
    // Found: without its settings the file cannot be checked. The fix-up
    // rows are generated with the game's translated code and cannot be
    // taken from the image; size and digest can.
    if (d.unset_settings) {
        std::fclose(f);
        if (std::strstr(d.unset_settings, "_FIXUPS"))
            install_failed("[boot] guest image '%s' cannot be booted: this build was configured without %s; a real "
                           "game image cannot be booted until its fix-up rows are supplied, and "
                           "this project does not supply them; found %s\n",
                           file, d.unset_settings, path);
        else
            install_failed("[boot] guest image '%s' cannot be checked: this build was configured without %s (set "
                           "them from your copy of the image when configuring the build); found %s\n",
                           file, d.unset_settings, path);
        return -1;
    }

    // Read the whole file once, hashing as it comes, and install from that
    // copy: what was verified is exactly what is installed. Reading stops
    // past the expected size (the size check fails then anyway).
    std::vector<uint8_t> bytes;
    Sha256Context sha_ctx;
    m2_sha256_init(&sha_ctx);
    uint64_t total = 0;
    bool too_big = false;
    std::vector<uint8_t> chunk(32768);
    for (;;) {
        size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
        if (got == 0) break;
        m2_sha256_update(&sha_ctx, chunk.data(), got);
        total += got;
        if (total > d.image_size) {
            too_big = true;
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        install_failed("[recomp] failed to read guest image '%s' from %s\n", name, path);
        return -1;
    }
    uint8_t digest[32];
    m2_sha256_final(&sha_ctx, digest);
    if (too_big || total != d.image_size || std::memcmp(digest, d.image_sha256, 32) != 0) {
        // Which check failed: its size (as the file system reports it,
        // since reading stopped past the expected size), or its digest. An
        // empty file was refused above.
        std::string why;
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(tessel::platform::path_from_utf8(path), ec);
        const unsigned long long found = ec ? total : static_cast<unsigned long long>(size);
        const unsigned long long expected = d.image_size;
        if (found != expected)
            why = "size " + std::to_string(found) + " bytes, expected " + std::to_string(expected) + " bytes";
        else
            why = "sha256 " + hex_digest(digest) + ", expected " + hex_digest(d.image_sha256);
        install_failed("[recomp] guest image verification failed for '%s' (%s): %s\n", name, path, why.c_str());
        return -1;
    }
    if (d.text_file_offset > total || d.text_size > total - d.text_file_offset) {
        install_failed("[recomp] failed to read .text for '%s'\n", name);
        return -1;
    }
    if (d.data_size != 0 && (d.data_file_offset > total || d.data_size > total - d.data_file_offset)) {
        install_failed("[recomp] failed to read .data for '%s'\n", name);
        return -1;
    }

    std::memcpy(mem + d.text_base, bytes.data() + d.text_file_offset, d.text_size);
    if (d.data_size != 0) std::memcpy(mem + d.data_base, bytes.data() + d.data_file_offset, d.data_size);
    apply_fixups(mem, d.text_base, d.text_fixups, d.text_fixup_count);
    apply_fixups(mem, d.data_base, d.data_fixups, d.data_fixup_count);
    return 0;
}

bool game_image_missing() { return g_game_missing; }

const std::string& game_image_failure() { return g_game_failure; }

void report_expected_image(const char* what, const GuestImageDescriptor& d) {
    // The folders are named only when the last install searched them.
    const std::string searched = g_search_ran ? "; folders searched: " + g_searched : std::string();
    const char* file = d.file ? d.file : "";
    if (d.unset_settings)
        std::fprintf(stderr, "[boot] expected %s image '%s' (size and digest not configured)%s\n", what, file,
                     searched.c_str());
    else
        std::fprintf(stderr, "[boot] expected %s image '%s' of %llu bytes (sha256 %s)%s\n", what, file,
                     static_cast<unsigned long long>(d.image_size), hex_digest(d.image_sha256).c_str(),
                     searched.c_str());
}

int guest_mem_init_for(PPCContext* ctx) {
    if (!ctx || !ctx->mem) {
        std::fprintf(stderr, "[recomp] guest memory is not allocated\n");
        return -1;
    }
    const GuestImageDescriptor* game = registered_guest_image(kModuleGame);
    g_game_missing = false;
    g_game_failure.clear();
    if (!game || install_guest_image(ctx->mem, *game) != 0) {
        g_game_missing = game && g_not_found;
        if (game) g_game_failure = g_last_failure;
        std::fprintf(stderr, "[recomp] fatal: could not install driving/game from game data\n");
        if (game)
            report_expected_image("game", *game);
        else
            std::fprintf(stderr, "[boot] no game image is registered\n");
        return -1;
    }
    const GuestImageDescriptor* shooter = registered_guest_image(kModuleShooter);
    g_blastfield_installed = shooter && install_guest_image(ctx->mem, *shooter) == 0;
    const GuestImageDescriptor* boot = registered_guest_image(kModuleBoot);
    g_zuruzuzo_installed = boot && install_guest_image(ctx->mem, *boot) == 0;

    ctx->r[13] = 0;
    ctx->r[1] = game->bss_base + game->bss_size + kBootStackGap;
    std::memset(ctx->mem + kFrameMailbox, 0, kFrameMailboxSize);
    m2_guest_frame_number_reload(ctx);

    // Keep denormals: results are not flushed to zero, inputs not treated as zero.
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() & ~(0x8000u | 0x0040u));
#endif
    m2_tracepoint_reset();
    m2_provenance_init();
    return 0;
}

}  // namespace tessel

extern "C" {

int32_t m2_guest_image_install_from_file(const char* name, const char* file, uint32_t text_base, uint32_t text_size,
                                         uint32_t text_file_offset, uint32_t data_base, uint32_t data_size,
                                         uint32_t data_file_offset, uint32_t bss_base, uint32_t bss_size,
                                         uint64_t image_size, const uint8_t* image_sha256, uint32_t text_fixup_count,
                                         const GuestImageFixup* text_fixups, uint32_t data_fixup_count,
                                         const GuestImageFixup* data_fixups) {
    GuestImageDescriptor d{};
    d.name = name;
    d.file = file;
    d.text_base = text_base;
    d.text_size = text_size;
    d.text_file_offset = text_file_offset;
    d.data_base = data_base;
    d.data_size = data_size;
    d.data_file_offset = data_file_offset;
    d.bss_base = bss_base;
    d.bss_size = bss_size;
    d.image_size = image_size;
    if (image_sha256) std::memcpy(d.image_sha256, image_sha256, 32);
    d.text_fixup_count = text_fixups ? text_fixup_count : 0;
    d.text_fixups = text_fixups;
    d.data_fixup_count = data_fixups ? data_fixup_count : 0;
    d.data_fixups = data_fixups;
    PPCContext* ctx = m2_guest_ctx_for_trace();
    return tessel::install_guest_image(ctx ? ctx->mem : nullptr, d);
}

int guest_mem_init(void) { return tessel::guest_mem_init_for(m2_guest_ctx_for_trace()); }

void m2_recomp_set_game_root(const char* path) {
    if (!path || !*path) return;
    std::snprintf(g_game_root, sizeof g_game_root, "%s", path);
}

const char* m2_recomp_get_game_root(void) {
    if (g_game_root[0]) return g_game_root;
    if (const char* v = env_nonempty("ZOLT_DATA_DIR")) return v;
    if (const char* v = env_nonempty("GAME_ROOT")) return v;
    return TESSEL_FALLBACK_GAME_DATA;
}
}
