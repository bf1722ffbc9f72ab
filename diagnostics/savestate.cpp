// Save-state files: the format, the two hashes, and saving and restoring the
// live guest with every check made before anything changes.
#include "diagnostics/savestate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/display/display_restore.h"
#include "diagnostics/guest_provenance.h"
#include "kernel/os/gk_state.h"
#include "base/platform.h"
#include "runtime/frame_pacing.h"
#include "runtime/extra_state.h"
#include "runtime/guest_registry.h"
#include "runtime/recomp_entry.h"

namespace tessel::savestate {
namespace {

constexpr uint32_t kRamSize = 0x10000000u;
// The largest file the format allows: header, bitmap, every page stored and
// the largest extra block (its fixed part and one record for every 8-byte
// block the guest heap can hold). The loader reads nothing larger.
constexpr uint64_t kMaxExtraBlockBytes =
    M2_EXTRA_STATE_FIXED_SIZE +
    uint64_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * ((uint64_t{gk::kHeapEnd} - gk::kHeapBase) / 8);
// The render-target pictures after it: at most kMaxPictures, each at most
// kMaxPictureSide pixels a side.
constexpr uint32_t kMaxPictures = 16, kMaxPictureSide = 2048;
constexpr uint64_t kMaxPicturesBytes = 12 + uint64_t{kMaxPictures} * (12 + uint64_t{4} * kMaxPictureSide * kMaxPictureSide);
constexpr uint64_t kMaxStateBytes =
    uint64_t{kPayloadOffset} + uint64_t{kPages} * kPageSize + kMaxExtraBlockBytes + kMaxPicturesBytes;
// How long a save waits for the guest to come to rest.
constexpr auto kRestWait = std::chrono::milliseconds(1000);

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}

// Bounds-checked little-endian reads of the loaded bytes.
struct Reader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool u32(uint32_t& v) {
        if (at > bytes.size() || bytes.size() - at < 4) return false;
        v = uint32_t{bytes[at]} | (uint32_t{bytes[at + 1]} << 8) | (uint32_t{bytes[at + 2]} << 16) |
            (uint32_t{bytes[at + 3]} << 24);
        at += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t lo = 0, hi = 0;
        if (at > bytes.size() || bytes.size() - at < 8) return false;
        u32(lo);
        u32(hi);
        v = uint64_t{lo} | (uint64_t{hi} << 32);
        return true;
    }
};

// The 272 register bytes as the header stores them.
void put_registers(std::vector<uint8_t>& out, const PPCContext& ctx) {
    for (uint32_t r : ctx.r) put_u32(out, r);
    for (float f : ctx.f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(out, bits);
    }
    put_u32(out, ctx.cr);
    put_u32(out, ctx.lr);
    put_u32(out, ctx.ctr);
    put_u32(out, ctx.xer);
}

void read_registers(Reader& rd, PPCContext& ctx) {
    for (uint32_t& r : ctx.r) rd.u32(r);
    for (float& f : ctx.f) {
        uint32_t bits = 0;
        rd.u32(bits);
        std::memcpy(&f, &bits, 4);
    }
    rd.u32(ctx.cr);
    rd.u32(ctx.lr);
    rd.u32(ctx.ctr);
    rd.u32(ctx.xer);
}

uint64_t file_hash_of(const std::vector<uint8_t>& file) {
    uint64_t h = fnv1a64(file.data(), kFileHashOffset);
    const uint8_t zero[8] = {};
    h = fnv1a64(zero, 8, h);
    return fnv1a64(file.data() + kFileHashOffset + 8, file.size() - kFileHashOffset - 8, h);
}

PPCContext* live_context() {
    PPCContext* ctx = m2_recomp_context();
    return ctx && ctx->mem ? ctx : nullptr;
}

SaveStateResult fail(std::string error, std::filesystem::path path = {}) {
    SaveStateResult r;
    r.error = std::move(error);
    r.path = std::move(path);
    return r;
}

bool page_nonzero(const uint8_t* p) {
    for (uint32_t i = 0; i < kPageSize; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if (a | b) return true;
    }
    return false;
}

// The runtime's extra block, taken when no task runs guest code and checked
// as a load would check it, so that a state is written only when it can be
// loaded again: empty when taken, else why not.
std::string take_extra_block(std::vector<uint8_t>& block) {
    block.assign(m2_guest_extra_state_size(), 0);
    uint64_t written = 0;
    if (m2_guest_extra_state_save(block.data(), block.size(), &written) != 0)
        return "guest tasks did not come to rest; no state written";
    block.resize(written);
    char reason[256] = {};
    if (m2_guest_extra_state_check_saved(block.data(), block.size(), reason, sizeof reason) == 0) return {};
    return std::string("the state would not load (") + reason + "); no state written";
}

// The game image's three base addresses (0 without a registered game).
void image_bases(uint32_t& text, uint32_t& data, uint32_t& bss) {
    const GuestImageDescriptor* g = registered_guest_image(kModuleGame);
    text = g ? g->text_base : 0;
    data = g ? g->data_base : 0;
    bss = g ? g->bss_base : 0;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// A state of another program: the bases differ from this build's game image,
// or the text of an image installed now differs from the saved text.
bool same_image(const std::vector<const uint8_t*>& saved, const uint8_t* live, uint32_t text, uint32_t data,
                uint32_t bss) {
    uint32_t t = 0, d = 0, b = 0;
    image_bases(t, d, b);
    if (t != text || d != data || b != bss) return false;
    for (uint32_t slot = 0; slot < kModuleCount; ++slot) {
        const GuestImageDescriptor* g = registered_guest_image(slot);
        if (!g || g->text_size == 0 || uint64_t{g->text_base} + g->text_size > kRamSize) continue;
        if (all_zero(live + g->text_base, g->text_size)) continue;  // not installed
        for (uint64_t at = g->text_base, end = uint64_t{g->text_base} + g->text_size; at < end;) {
            const uint32_t page = static_cast<uint32_t>(at / kPageSize), off = static_cast<uint32_t>(at % kPageSize);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPageSize - off, end - at));
            const bool same = saved[page] ? std::memcmp(saved[page] + off, live + at, n) == 0 : all_zero(live + at, n);
            if (!same) return false;
            at += n;
        }
    }
    return true;
}

std::string utf8(const std::filesystem::path& p) { return platform::path_to_utf8(p); }

// The pictures section: magic, count, then per picture its guest buffer
// address, width, height and width x height RGBA words. Since "M2PY" the
// count is followed by the guest buffer the display showed when the state
// was taken (0: not known), which a loaded run shows until the game hands
// over its next one.
constexpr uint32_t kPicturesMagic = 0x4D325058u;       // "M2PX"
constexpr uint32_t kPicturesShownMagic = 0x4D325059u;  // "M2PY"

uint32_t& shown_target_word() {
    static uint32_t shown = 0;
    return shown;
}
uint32_t& loaded_shown_target_word() {
    static uint32_t shown = 0;
    return shown;
}

RenderTargetIo& render_target_io() {
    static RenderTargetIo io;
    return io;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The pictures section of the state this run loaded while its renderer
// draws nothing: a state saved by such a run carries it on unchanged.
std::vector<uint8_t>& kept_pictures() {
    static std::vector<uint8_t> kept;
    return kept;
}

// The pictures of every live bitmap's buffer that the renderer holds (each
// buffer once), appended to out, with a line that says what the state
// carries and, when it carries none, why.
void put_pictures(std::vector<uint8_t>& out) {
    const RenderTargetIo& io = render_target_io();
    if (!io.grab) {
        const std::vector<uint8_t>& kept = kept_pictures();
        if (kept.empty()) {
            std::printf("[savestate] state saved without render-target pictures: the renderer draws nothing\n");
            return;
        }
        const size_t at = out.size();
        out.insert(out.end(), kept.begin(), kept.end());
        if (le32(kept.data()) == kPicturesShownMagic)
            for (int i = 0; i < 4; ++i) out[at + 8 + i] = static_cast<uint8_t>(shown_target_word() >> (8 * i));
        std::printf("[savestate] %u render-target pictures carried on from the loaded state (the renderer draws "
                    "nothing)\n",
                    le32(kept.data() + 4));
        return;
    }
    std::vector<uint32_t> bases;
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        const GuestItemRecord& r = g_gk.items[slot];
        if (r.in_use && r.content_type == GK_CTYPE_BITMAP && r.bitmap_buffer &&
            std::find(bases.begin(), bases.end(), r.bitmap_buffer) == bases.end())
            bases.push_back(r.bitmap_buffer);
    }
    std::vector<uint8_t> section;
    uint32_t count = 0;
    std::vector<uint32_t> rgba;
    for (uint32_t base : bases) {
        if (count == kMaxPictures) break;
        rgba.assign(size_t{kPictureWidth} * kPictureHeight, 0);
        if (!io.grab(base, kPictureWidth, kPictureHeight, rgba) || rgba.size() != size_t{kPictureWidth} * kPictureHeight)
            continue;
        put_u32(section, base);
        put_u32(section, kPictureWidth);
        put_u32(section, kPictureHeight);
        for (uint32_t v : rgba) put_u32(section, v);
        ++count;
    }
    if (count == 0) {
        std::printf("[savestate] state saved without render-target pictures: the renderer holds none of the "
                    "guest's %zu frame buffers\n",
                    bases.size());
        return;
    }
    put_u32(out, kPicturesShownMagic);
    put_u32(out, count);
    put_u32(out, shown_target_word());
    out.insert(out.end(), section.begin(), section.end());
    std::printf("[savestate] %u render-target pictures taken (%ux%u)\n", count, kPictureWidth, kPictureHeight);
}

// The length of the extra block at the start of tail: its fixed part and
// its heap records as its own header gives them, or the whole tail when
// the header is not an extra block's (the runtime's check then says so).
size_t extra_block_length(const uint8_t* tail, size_t length) {
    if (length < 20 || le32(tail) != M2_EXTRA_STATE_MAGIC) return length;
    const uint64_t want = uint64_t{le32(tail + 8)} + uint64_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * le32(tail + 16);
    return want <= length ? static_cast<size_t>(want) : length;
}

// Where a pictures section's first picture starts.
size_t pictures_start(const uint8_t* p) { return le32(p) == kPicturesShownMagic ? 12 : 8; }

// Checks a pictures section whole; false when it is not one.
bool pictures_valid(const uint8_t* p, size_t length) {
    if (length < 8 || (le32(p) != kPicturesMagic && le32(p) != kPicturesShownMagic)) return false;
    const uint32_t count = le32(p + 4);
    if (count > kMaxPictures) return false;
    size_t at = pictures_start(p);
    if (length < at) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (length - at < 12) return false;
        const uint32_t w = le32(p + at + 4), h = le32(p + at + 8);
        if (w == 0 || h == 0 || w > kMaxPictureSide || h > kMaxPictureSide) return false;
        const uint64_t bytes = 12 + uint64_t{4} * w * h;
        if (length - at < bytes) return false;
        at += static_cast<size_t>(bytes);
    }
    return at == length;
}

// Gives a state's pictures to the renderer; one that draws nothing keeps
// them for a later save instead.
void restore_pictures(const uint8_t* p, size_t length) {
    const RenderTargetIo& io = render_target_io();
    kept_pictures().clear();
    loaded_shown_target_word() = 0;
    if (length == 0) return;
    const uint32_t count = le32(p + 4);
    if (le32(p) == kPicturesShownMagic) loaded_shown_target_word() = le32(p + 8);
    if (!io.put) {
        kept_pictures().assign(p, p + length);
        std::printf("[savestate] %u render-target pictures kept for a later save (the renderer draws nothing)\n",
                    count);
        return;
    }
    size_t at = pictures_start(p);
    uint32_t restored = 0;
    std::vector<uint32_t> rgba;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t base = le32(p + at), w = le32(p + at + 4), h = le32(p + at + 8);
        rgba.resize(size_t{w} * h);
        for (size_t k = 0; k < rgba.size(); ++k) rgba[k] = le32(p + at + 12 + 4 * k);
        if (io.put(base, rgba, w, h)) ++restored;
        at += 12 + 4 * rgba.size();
    }
    if (io.show && loaded_shown_target_word()) io.show(loaded_shown_target_word());
    std::printf("[savestate] %u render-target pictures restored\n", restored);
    if (restored != count)
        std::printf("[savestate] %u of the state's render-target pictures refused by the renderer\n",
                    count - restored);
}

}  // namespace

void set_render_target_io(RenderTargetIo io) { render_target_io() = std::move(io); }
void set_shown_target(uint32_t base) { shown_target_word() = base; }
uint32_t loaded_shown_target() { return loaded_shown_target_word(); }

uint64_t fnv1a64(const uint8_t* data, size_t n, uint64_t hash) {
    for (size_t i = 0; i < n; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

uint64_t registers_hash(const PPCContext& ctx) {
    std::vector<uint8_t> regs;
    regs.reserve(kRegisterBytes);
    put_registers(regs, ctx);
    return fnv1a64(regs.data(), regs.size());
}

// Continues h over guest memory. A zero byte only multiplies the hash by the
// prime, so an all-zero page is one multiplication by the prime's 4096th
// power: the same hash, and most of guest memory is zero. With a page bitmap
// the pages whose bit is clear are known to be zero and are not read.
uint64_t zero_page_factor() {
    static const uint64_t f = [] {
        uint64_t v = 1;
        for (uint32_t i = 0; i < kPageSize; ++i) v *= 0x100000001b3ull;
        return v;
    }();
    return f;
}

uint64_t memory_hash(uint64_t h, const uint8_t* mem, const uint8_t* bitmap) {
    const uint64_t zero_page = zero_page_factor();
    for (uint32_t i = 0; i < kPages; ++i) {
        const uint8_t* p = mem + size_t{i} * kPageSize;
        const bool stored = bitmap ? (bitmap[i >> 3] >> (i & 7)) & 1 : page_nonzero(p);
        h = stored ? fnv1a64(p, kPageSize, h) : h * zero_page;
    }
    return h;
}

// The memory hash of a file's pages.
uint64_t saved_memory_hash(uint64_t h, const std::vector<const uint8_t*>& stored) {
    for (uint32_t i = 0; i < kPages; ++i) h = stored[i] ? fnv1a64(stored[i], kPageSize, h) : h * zero_page_factor();
    return h;
}

}  // namespace

uint64_t state_hash_of(const PPCContext& ctx) {
    const uint64_t h = registers_hash(ctx);
    return ctx.mem ? memory_hash(h, ctx.mem, nullptr) : h;
}

uint64_t state_hash() {
    PPCContext* ctx = m2_recomp_context();
    return ctx ? state_hash_of(*ctx) : 0;
}

std::string take_state(TakenState& state) {
    PPCContext* ctx = live_context();
    if (!ctx) return "no live guest context";
    std::vector<uint8_t> extra;
    const std::string unsaved = take_extra_block(extra);
    if (!unsaved.empty()) return unsaved;
    if (!extra.empty()) put_pictures(extra);
    // The devices' host-side records go into guest memory, so the state
    // carries them (the guest is at rest: no task changes them meanwhile).
    gk_display_state_publish();
    std::vector<uint8_t> bitmap(kBitmapBytes, 0);
    std::vector<uint8_t> payload;
    payload.reserve(kRamSize / 2);
    size_t pages = 0;
    for (uint32_t i = 0; i < kPages; ++i) {
        const uint8_t* p = ctx->mem + size_t{i} * kPageSize;
        if (!page_nonzero(p)) continue;
        bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        payload.insert(payload.end(), p, p + kPageSize);
        ++pages;
    }
    // The hash seals the pages as copied: a host thread that writes guest
    // memory meanwhile (a windowed run's audio) cannot make the file fail
    // its own check.
    std::vector<const uint8_t*> stored(kPages, nullptr);
    for (uint32_t i = 0, n = 0; i < kPages; ++i)
        if ((bitmap[i >> 3] >> (i & 7)) & 1) stored[i] = payload.data() + size_t{kPageSize} * n++;
    const uint64_t hash = saved_memory_hash(registers_hash(*ctx), stored);
    std::vector<uint8_t>& out = state.bytes;
    out.clear();
    out.reserve(kPayloadOffset + payload.size() + extra.size());
    put_u32(out, kMagic);
    put_u32(out, kVersion);
    put_registers(out, *ctx);
    put_u32(out, kRamSize);
    put_u32(out, kPageSize);
    put_u32(out, 1);
    uint32_t text = 0, data = 0, bss = 0;
    image_bases(text, data, bss);
    put_u32(out, text);
    put_u32(out, data);
    put_u32(out, bss);
    put_u64(out, kBitmapBytes);
    put_u64(out, payload.size());
    put_u64(out, hash);
    put_u64(out, 0);
    out.insert(out.end(), bitmap.begin(), bitmap.end());
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), extra.begin(), extra.end());
    const uint64_t fh = file_hash_of(out);
    for (int i = 0; i < 8; ++i) out[kFileHashOffset + i] = static_cast<uint8_t>(fh >> (8 * i));
    state.hash = hash;
    state.pages = pages;
    return {};
}

SaveStateResult save_to_file(const std::filesystem::path& file) {
    if (!live_context()) return fail("no live guest context");
    TakenState state;
    const auto end = std::chrono::steady_clock::now() + kRestWait;
    for (;;) {
        const std::string unsaved = take_state(state);
        if (unsaved.empty()) break;
        if (std::chrono::steady_clock::now() >= end) return fail(unsaved);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return write_state(file, state);
}

SaveStateResult write_state(const std::filesystem::path& file, const TakenState& state) {
    const std::vector<uint8_t>& out = state.bytes;
    if (out.size() < kPayloadOffset) return fail("no state taken");
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    std::string tmp_name(1, '.');
    tmp_name += file.filename().string();
    tmp_name += ".tmp";
    const std::filesystem::path tmp = file.parent_path() / tmp_name;
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return fail("cannot open " + utf8(tmp));
        f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        f.close();
        if (!f) {
            std::filesystem::remove(tmp, ec);
            return fail("short write to " + utf8(tmp));
        }
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return fail("rename failed: " + ec.message());
    }
    SaveStateResult r;
    r.ok = true;
    r.hash = state.hash;
    r.path = file;
    std::printf("[savestate] saved %s (%zu bytes, %zu/%zu pages dirty, hash %016llx)\n", utf8(file).c_str(),
                out.size(), state.pages, size_t{kPages}, static_cast<unsigned long long>(state.hash));
    return r;
}

namespace {

// Reads a whole state file; an error text when it cannot be one. Only a
// regular file no larger than the largest state is read, so neither a
// folder nor a huge (perhaps sparse) file makes the loader allocate what the
// stream reports.
std::string read_state_file(const std::filesystem::path& file, std::vector<uint8_t>& bytes) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(file, ec);
    if (ec && st.type() != std::filesystem::file_type::not_found) return "cannot open " + utf8(file);
    if (st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::regular)
        return "not a regular file (" + utf8(file) + ")";
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return "cannot open " + utf8(file);
    const std::streamoff size = in.tellg();
    if (size < 0) return "cannot open " + utf8(file);
    if (static_cast<uint64_t>(size) > kMaxStateBytes)
        return "file of " + std::to_string(size) + " bytes is larger than any save state (" +
               std::to_string(kMaxStateBytes) + " bytes at most)";
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) return "cannot open " + utf8(file);
    return {};
}

SaveStateResult load_checked(const std::filesystem::path& file, PPCContext* ctx);

}  // namespace

SaveStateResult load_from_file(const std::filesystem::path& file) {
    PPCContext* ctx = live_context();
    if (!ctx) return fail("no live guest context");
    try {
        return load_checked(file, ctx);
    } catch (const std::bad_alloc&) {
        return fail("out of host memory reading " + utf8(file));
    }
}

namespace {

SaveStateResult load_checked(const std::filesystem::path& file, PPCContext* ctx) {
    std::vector<uint8_t> bytes;
    const std::string unreadable = read_state_file(file, bytes);
    if (!unreadable.empty()) return fail(unreadable);
    if (bytes.size() < kHeaderBytes) return fail("truncated header (" + utf8(file) + ")");
    Reader rd{bytes};
    uint32_t magic = 0, version = 0;
    rd.u32(magic);
    if (magic != kMagic) return fail("bad magic", file);
    rd.u32(version);
    if (version != kVersion) return fail("unsupported version", file);
    PPCContext regs{};
    read_registers(rd, regs);
    uint32_t ram_size = 0, page_size = 0, encoding = 0, text = 0, data = 0, bss = 0;
    uint64_t bitmap_bytes = 0, payload_bytes = 0, saved_hash = 0, saved_file_hash = 0;
    rd.u32(ram_size);
    rd.u32(page_size);
    rd.u32(encoding);
    rd.u32(text);
    rd.u32(data);
    rd.u32(bss);
    rd.u64(bitmap_bytes);
    rd.u64(payload_bytes);
    rd.u64(saved_hash);
    rd.u64(saved_file_hash);
    if (ram_size != kRamSize) return fail("guest RAM size mismatch", file);
    if (page_size != kPageSize || encoding != 1) return fail("RAM encoding mismatch", file);
    if (bitmap_bytes != kBitmapBytes) return fail("bitmap size mismatch", file);
    if (bytes.size() < kPayloadOffset) return fail("truncated bitmap", file);
    if (bytes.size() - kPayloadOffset < payload_bytes) return fail("payload size mismatch", file);
    uint64_t pages = 0;
    for (uint32_t i = 0; i < kBitmapBytes; ++i) pages += static_cast<uint64_t>(__builtin_popcount(bytes[kHeaderBytes + i]));
    if (pages * kPageSize != payload_bytes) return fail("bitmap/payload page count mismatch", file);
    if (file_hash_of(bytes) != saved_file_hash) return fail("hash mismatch (corrupt or foreign state)", file);

    // The stored pages, by page number (null: an all-zero page). The file's
    // pages are checked and installed from here; no second image is built.
    const uint8_t* bitmap = bytes.data() + kHeaderBytes;
    std::vector<const uint8_t*> stored(kPages, nullptr);
    const uint8_t* src = bytes.data() + kPayloadOffset;
    for (uint32_t i = 0; i < kPages; ++i) {
        if (!((bitmap[i >> 3] >> (i & 7)) & 1)) continue;
        stored[i] = src;
        src += kPageSize;
    }
    if (saved_memory_hash(registers_hash(regs), stored) != saved_hash)
        return fail("state hash mismatch (RAM/register seal differs)", file);
    if (!same_image(stored, ctx->mem, text, data, bss)) return fail("state belongs to another game image", file);
    const uint8_t* extra = bytes.data() + kPayloadOffset + payload_bytes;
    const size_t tail_len = bytes.size() - kPayloadOffset - payload_bytes;
    // The extra block, then (in states that carry them) the pictures.
    const size_t extra_len = extra_block_length(extra, tail_len);
    const uint8_t* pictures = extra + extra_len;
    const size_t pictures_len = tail_len - extra_len;
    if (extra_len && m2_guest_extra_state_check(extra, extra_len) != 0)
        return fail("extra state validation failed", file);
    if (pictures_len && !pictures_valid(pictures, pictures_len))
        return fail("render-target pictures damaged", file);

    // Every check passed: memory and registers first, so the tasks that the
    // extra block brings back find their memory in place.
    std::memcpy(ctx->r, regs.r, sizeof regs.r);
    std::memcpy(ctx->f, regs.f, sizeof regs.f);
    ctx->cr = regs.cr;
    ctx->lr = regs.lr;
    ctx->ctr = regs.ctr;
    ctx->xer = regs.xer;
    for (uint32_t i = 0; i < kPages; ++i) {
        uint8_t* page = ctx->mem + size_t{i} * kPageSize;
        if (stored[i]) std::memcpy(page, stored[i], kPageSize);
        else if (page_nonzero(page)) std::memset(page, 0, kPageSize);
    }
    if (extra_len) {
        if (m2_guest_extra_state_load_rebuilding(extra, extra_len, gk_display_state_rebuild) != 0)
            return fail("extra state validation failed", file);
        std::printf("[savestate] extra state restored (%zu bytes, M2EX kernel/task state)\n", extra_len);
    }
    restore_pictures(pictures, pictures_len);
    m2_guest_frame_number_reload(ctx);
    m2_provenance_record_host_write(ctx->mem, 0, kRamSize, 0, regs.lr, 0);
    SaveStateResult r;
    r.ok = true;
    r.hash = saved_hash;
    r.path = file;
    std::printf("[savestate] loaded %s (%llu pages restored, hash %016llx)\n", utf8(file).c_str(),
                static_cast<unsigned long long>(pages), static_cast<unsigned long long>(saved_hash));
    return r;
}

}  // namespace

}  // namespace tessel::savestate
