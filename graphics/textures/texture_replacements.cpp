#include "graphics/textures/texture_replacements.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

// PNG decoding comes from stb_image (libstb-dev), built here privately and
// restricted to PNG.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "graphics/textures/png_decode.h"

namespace tessel {

namespace fs = std::filesystem;

namespace {

// Largest PNG file read into memory for decoding.
constexpr std::uintmax_t kMaxPngFileBytes = 512ull << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a manifest line into width, height, hash and path tokens. The path
// may be quoted (backslash makes the next character literal). False on a
// malformed line: missing fields, unclosed quote, an extra token.
bool split_row(const std::string& line, std::string& w, std::string& h, std::string& hash, std::string& path) {
    std::size_t i = 0;
    auto skip = [&]() { while (i < line.size() && is_blank(line[i])) ++i; };
    auto word = [&](std::string& out) {
        skip();
        std::size_t b = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        out = line.substr(b, i - b);
        return !out.empty();
    };
    if (!word(w) || !word(h) || !word(hash)) return false;
    skip();
    if (i >= line.size()) return false;
    path.clear();
    if (line[i] == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char c = line[i++];
            if (c == '\\') {
                if (i >= line.size()) break;
                path.push_back(line[i++]);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                path.push_back(c);
            }
        }
        if (!closed) return false;
        if (i < line.size() && !is_blank(line[i])) return false;
    } else {
        word(path);
    }
    skip();
    if (i < line.size()) return false;  // something after the path
    return !path.empty();
}

std::optional<int32_t> parse_side(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    if (v < 1 || v > TextureReplacements::kMaxSide) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<uint64_t> parse_hash(const std::string& s) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0' || errno == ERANGE || v == 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// True when `p` lies inside `root` (both canonical or weakly canonical).
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
        if (q == p.end() || *q != *r) return false;
    }
    return q != p.end();
}

}  // namespace

void TextureReplacements::report_bad(const char* manifest_path, uint32_t row, const char* reason) const {
    std::fprintf(stderr, "[texture-replacement] %s:%u: %s\n", manifest_path ? manifest_path : "", row, reason);
}

void TextureReplacements::load(const char* manifest_path) {
    if (!manifest_path || !*manifest_path) return;
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "[texture-replacement] cannot open manifest %s\n", manifest_path);
        return;
    }
    std::error_code ec;
    fs::path folder = fs::path(manifest_path).parent_path();
    if (folder.empty()) folder = ".";
    fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) root = fs::absolute(folder, ec).lexically_normal();

    std::string line;
    uint32_t row = 0;
    while (std::getline(in, line)) {
        ++row;
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;
        std::string ws, hs, hash_s, path_s;
        if (!split_row(line, ws, hs, hash_s, path_s)) {
            report_bad(manifest_path, row, "invalid row");
            continue;
        }
        auto w = parse_side(ws);
        auto h = parse_side(hs);
        if (!w || !h) {
            report_bad(manifest_path, row, "invalid row");
            continue;
        }
        auto hash = parse_hash(hash_s);
        if (!hash) {
            report_bad(manifest_path, row, "invalid RGBA hash");
            continue;
        }
        Key key{*w, *h, *hash};
        if (entries_.count(key)) {
            report_bad(manifest_path, row, "duplicate source key");
            continue;
        }
        // Images must lie inside the pack's folder: no absolute paths, no
        // climbing out with "..", no symbolic links leading elsewhere.
        fs::path rel(path_s);
        if (rel.has_root_name() || rel.has_root_directory()) {
            report_bad(manifest_path, row, "path outside the pack folder");
            continue;
        }
        fs::path full = (root / rel).lexically_normal();
        fs::path real = fs::weakly_canonical(full, ec);
        if (ec || !inside(root, full) || !inside(root, real)) {
            report_bad(manifest_path, row, "path outside the pack folder");
            continue;
        }
        // Opened only once known to be a file: a named pipe would wait for a writer.
        if (!fs::is_regular_file(real, ec) || !std::ifstream(real, std::ios::binary)) {
            report_bad(manifest_path, row, "unreadable image");
            continue;
        }
        Entry e;
        e.path = real;
        entries_.emplace(key, std::move(e));
    }
    std::fprintf(stderr, "[texture-replacement] mappings=%zu manifest=%s\n", entries_.size(), manifest_path);
}

const TextureReplacements::Entry* TextureReplacements::entry(int32_t w, int32_t h, uint64_t hash) const {
    auto it = entries_.find(Key{w, h, hash});
    return it == entries_.end() ? nullptr : &it->second;
}

void TextureReplacements::touch(const Key& key) {
    decoded_lru_.remove(key);
    decoded_lru_.push_back(key);
}

void TextureReplacements::evict_for(uint64_t incoming) {
    while (!decoded_lru_.empty() && resident_bytes_ + incoming > budget_bytes_) {
        auto it = entries_.find(decoded_lru_.front());
        decoded_lru_.pop_front();
        if (it == entries_.end()) continue;
        uint64_t b = static_cast<uint64_t>(it->second.image.rgba.size()) * 4u;
        resident_bytes_ = b > resident_bytes_ ? 0 : resident_bytes_ - b;
        it->second.image = Image{};
    }
}

bool TextureReplacements::decode(const Key& key, Entry& e) {
    const std::string path = e.path.string();
    const int32_t kw = std::get<0>(key), kh = std::get<1>(key);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(e.path, ec);
    std::vector<unsigned char> bytes;
    if (!ec && size > 0 && size <= kMaxPngFileBytes) {
        std::ifstream in(e.path, std::ios::binary);
        bytes.resize(static_cast<std::size_t>(size));
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) bytes.clear();
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "[texture-replacement] cannot load %s: %s\n", path.c_str(),
                     ec ? ec.message().c_str() : "file unreadable or too large");
        return false;
    }
    int iw = 0, ih = 0, comp = 0;
    // Read the header first so that oversized images are refused before
    // any pixel memory is spent on them.
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &iw, &ih, &comp)) {
        std::fprintf(stderr, "[texture-replacement] cannot load %s: %s\n", path.c_str(), stbi_failure_reason());
        return false;
    }
    const bool size_ok = iw >= kw && ih >= kh && iw <= kMaxSide && ih <= kMaxSide &&
                         static_cast<int64_t>(iw) * kh == static_cast<int64_t>(ih) * kw;
    if (!size_ok) {
        std::fprintf(stderr, "[texture-replacement] %s must keep aspect ratio and be at least %dx%d\n",
                     path.c_str(), kw, kh);
        return false;
    }
    unsigned char* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &iw, &ih, &comp, 4);
    if (!px) {
        std::fprintf(stderr, "[texture-replacement] cannot convert %s: %s\n", path.c_str(), stbi_failure_reason());
        return false;
    }
    const uint64_t need = static_cast<uint64_t>(iw) * static_cast<uint64_t>(ih) * 4u;
    evict_for(need);
    e.image.w = iw;
    e.image.h = ih;
    e.image.rgba.resize(static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih));
    std::memcpy(e.image.rgba.data(), px, need);
    stbi_image_free(px);
    resident_bytes_ += need;
    touch(key);
    std::fprintf(stderr, "[texture-replacement] loaded source=%dx%d/%#llx replacement=%dx%d path=%s\n", kw, kh,
                 static_cast<unsigned long long>(std::get<2>(key)), iw, ih, path.c_str());
    return true;
}

const TextureReplacements::Image* TextureReplacements::find(int32_t w, int32_t h, uint64_t hash) {
    Key key{w, h, hash};
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    Entry& e = it->second;
    if (e.attempted) {
        if (e.failed) return nullptr;
        if (!e.image.rgba.empty()) {
            touch(key);
            return &e.image;
        }
        // Decoded before and evicted since: decode again.
        if (!decode(key, e)) {
            e.failed = true;
            return nullptr;
        }
        return &e.image;
    }
    e.attempted = true;
    if (!decode(key, e)) {
        e.failed = true;
        return nullptr;
    }
    return &e.image;
}

bool decode_png_rgba(const uint8_t* bytes, size_t size, int max_side, PngImage& out, std::string& error) {
    int w = 0, h = 0, comp = 0;
    if (!bytes || size == 0 || size > static_cast<size_t>(INT_MAX)) {
        error = "no PNG data";
        return false;
    }
    const int n = static_cast<int>(size);
    if (!stbi_info_from_memory(bytes, n, &w, &h, &comp)) {
        error = stbi_failure_reason();
        return false;
    }
    if (w <= 0 || h <= 0 || w > max_side || h > max_side) {
        error = "image of " + std::to_string(w) + "x" + std::to_string(h) + " exceeds " + std::to_string(max_side) +
                " pixels a side";
        return false;
    }
    unsigned char* px = stbi_load_from_memory(bytes, n, &w, &h, &comp, 4);
    if (!px) {
        error = stbi_failure_reason();
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4u);
    stbi_image_free(px);
    return true;
}

}  // namespace tessel
