#include "support/guest_testbed.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

extern "C" int m2_sha256_file(const char* path, uint8_t digest[32], uint64_t* byte_count);

namespace tessel::testbed {

TestGuest::TestGuest() {
    mem_ = static_cast<uint8_t*>(std::calloc(RECOMP_GUEST_MEM, 1));
    if (!mem_) {
        std::perror("guest memory");
        std::abort();
    }
    ctx_ = make_context(kStackTop);
}

TestGuest::~TestGuest() { std::free(mem_); }

// The context borrows the guest's memory, so it must not outlive the guest.
PPCContext TestGuest::make_context(uint32_t stack_top) const {
    PPCContext c{};
    c.mem = mem_;
    c.r[1] = stack_top;
    return c;
}

namespace {

// False, and a failure of the running test, when [a, a + len) leaves the
// guest memory: pokes there write nothing and peeks read 0, so a wild
// address fails the test instead of touching host memory.
bool within(uint32_t a, size_t len, const char* what) {
    // The length is tested first so that the subtraction cannot wrap, and a + len is never formed
    // because it could overflow 32 bits. With 0x10000000 bytes of memory, a 4-byte access at
    // 0x0ffffffe is above the limit 0x0ffffffc and fails.
    if (len <= RECOMP_GUEST_MEM && a <= RECOMP_GUEST_MEM - len) return true;
    ADD_FAILURE() << what << " at 0x" << std::hex << a << " (" << std::dec << len
                  << " bytes) lies outside the guest memory";
    return false;
}

}  // namespace

void TestGuest::poke8(uint32_t a, uint8_t v) {
    if (within(a, 1, "poke8")) mem_[a] = v;
}
void TestGuest::poke16(uint32_t a, uint16_t v) {
    if (!within(a, 2, "poke16")) return;
    mem_[a] = static_cast<uint8_t>(v >> 8);
    mem_[a + 1] = static_cast<uint8_t>(v);
}
void TestGuest::poke32(uint32_t a, uint32_t v) {
    if (!within(a, 4, "poke32")) return;
    // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78 whatever the host's byte
    // order.
    for (int i = 0; i < 4; ++i) mem_[a + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void TestGuest::poke_f32(uint32_t a, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    poke32(a, bits);
}
void TestGuest::poke_bytes(uint32_t a, const void* src, size_t len) {
    // An empty block may come with a null source, which memcpy must not be given even for zero
    // bytes.
    if (within(a, len, "poke_bytes") && len) std::memcpy(mem_ + a, src, len);
}
void TestGuest::fill_null_page(uint32_t bytes) {
    // Only whole words are written: 0x100 bytes give 64 words, the one at 0x10 holding 0x07e00010,
    // and a tail shorter than four bytes stays as it was.
    for (uint32_t a = 0; a + 4 <= bytes; a += 4) poke32(a, 0x07e00000u + a);
}
void TestGuest::poke_string(uint32_t a, const std::string& s) { poke_bytes(a, s.c_str(), s.size() + 1); }

uint8_t TestGuest::peek8(uint32_t a) const { return within(a, 1, "peek8") ? mem_[a] : 0; }
uint16_t TestGuest::peek16(uint32_t a) const {
    if (!within(a, 2, "peek16")) return 0;
    return static_cast<uint16_t>((mem_[a] << 8) | mem_[a + 1]);
}
uint32_t TestGuest::peek32(uint32_t a) const {
    if (!within(a, 4, "peek32")) return 0;
    return (uint32_t(mem_[a]) << 24) | (uint32_t(mem_[a + 1]) << 16) | (uint32_t(mem_[a + 2]) << 8) | mem_[a + 3];
}
float TestGuest::peek_f32(uint32_t a) const {
    uint32_t bits = peek32(a);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
std::string TestGuest::peek_string(uint32_t a, size_t max) const {
    std::string s;
    // Only the first byte is checked here; the loop has its own bound, so an unterminated string
    // ends quietly at the end of memory.
    if (!within(a, 1, "peek_string")) return s;
    while (s.size() < max && a + s.size() < RECOMP_GUEST_MEM && mem_[a + s.size()]) s += char(mem_[a + s.size()]);
    return s;
}
bool TestGuest::all_zero(uint32_t a, size_t len) const {
    if (!within(a, len, "all_zero")) return false;
    for (size_t i = 0; i < len; ++i)
        if (mem_[a + i]) return false;
    return true;
}

GuestSnapshot::GuestSnapshot(TestGuest& g, GuestRange window)
    : g_(g), window_(window), copy_(new uint8_t[window.end - window.begin]) {
    // A window outside the memory shrinks to an empty one, so nothing is copied and later
    // comparisons find no change; the test has already failed by then.
    if (!within(window.begin, window.end - window.begin, "snapshot")) window_ = {0, 0};
    std::memcpy(copy_.get(), g.mem() + window_.begin, window_.end - window_.begin);
}

std::string GuestSnapshot::changed_outside(std::initializer_list<GuestRange> owned) const {
    std::vector<GuestRange> skip(owned);
    // Sorting by start lets one forward pass visit the gaps, whatever order the caller lists the
    // blocks in.
    std::sort(skip.begin(), skip.end(), [](GuestRange a, GuestRange b) { return a.begin < b.begin; });
    const uint8_t* now = g_.mem();
    // The stretches between the owned blocks, compared a stretch at a time.
    uint32_t at = window_.begin;
    auto compare = [&](uint32_t from, uint32_t to) -> std::string {
        if (from >= to) return "";
        const uint8_t* old = copy_.get() + (from - window_.begin);
        if (std::memcmp(old, now + from, to - from) == 0) return "";
        // The walk needs no end test, because memcmp has just shown that some byte in the stretch
        // differs.
        uint32_t a = from;
        while (old[a - from] == now[a]) ++a;
        char line[96];
        std::snprintf(line, sizeof line, "guest byte 0x%x changed from 0x%02x to 0x%02x", a, old[a - from], now[a]);
        return line;
    };
    for (const GuestRange& r : skip) {
        const uint32_t begin = std::max(r.begin, window_.begin), end = std::min(r.end, window_.end);
        if (begin >= end) continue;
        if (std::string d = compare(at, begin); !d.empty()) return d;
        // The maximum keeps a block nested in or overlapping an earlier one from moving the
        // position back. With a window of [0, 100) and blocks [10, 20) and [15, 30), the stretches
        // compared are [0, 10) and [30, 100).
        at = std::max(at, end);
    }
    return compare(at, window_.end);
}

// The vector gets its full size here and never grows, so descriptor addresses handed to the
// registry stay valid. The destructor resets the registry before the vector is freed.
GuestProgram::GuestProgram() : texts_(kModuleCount) { reset_guest_registry(); }
GuestProgram::~GuestProgram() { reset_guest_registry(); }

void GuestProgram::add_text(uint32_t slot, uint32_t text_base, uint32_t text_size) {
    // A slot past the last module throws; a slot used before has its descriptor overwritten in
    // place.
    GuestImageDescriptor& d = texts_.at(slot);
    d = GuestImageDescriptor{};
    d.name = "test";
    d.file = "test";
    d.text_base = text_base;
    d.text_size = text_size;
    register_guest_image(slot, &d);
}

void GuestProgram::add_function(uint32_t slot, uint32_t addr, RecompFn fn) {
    DispatchEntry row{addr, fn};
    register_dispatch_rows(slot, &row, 1);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessel-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real folder name
    // afterwards.
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write_file(const std::string& rel, const std::vector<uint8_t>& bytes) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
}

bool write_file_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    FILE* f = std::fopen(file.string().c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and the close counts too, since buffered bytes
    // may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> sha256_of(const std::vector<uint8_t>& bytes) {
    TempDir dir;
    auto p = dir.write_file("blob", bytes);
    std::vector<uint8_t> digest(32);
    uint64_t n = 0;
    // An empty result marks a failed hash; callers tell it apart by its size.
    if (m2_sha256_file(p.c_str(), digest.data(), &n) != 0) digest.clear();
    return digest;
}

// Data starts at the text size rounded up to 16, past the 0x40-byte header: 0x105 bytes of text
// put it at 0x150. The padding between stays zero.
SyntheticImage::SyntheticImage(std::string n, std::string f, uint32_t tb, uint32_t ts, uint32_t db, uint32_t ds)
    : name(std::move(n)), file(std::move(f)), text_base(tb), text_size(ts), text_file_offset(0x40), data_base(db),
      data_size(ds), data_file_offset(0x40 + ((ts + 15) & ~15u)) {
    bytes.assign(data_file_offset + ds, 0);
    // A recognisable header and section contents.
    for (uint32_t i = 0; i < 0x40; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + (i & 0xF));
    // Both multipliers are odd, so any 256 bytes in a row within a section are all different and a
    // misplaced copy shows up.
    for (uint32_t i = 0; i < ts; ++i) bytes[text_file_offset + i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t i = 0; i < ds; ++i) bytes[data_file_offset + i] = static_cast<uint8_t>(i * 13 + 5);
}

// The result points into this object's strings and fix-up vectors, so changing those can leave its
// pointers stale until the next call, which refills the same descriptor.
const GuestImageDescriptor& SyntheticImage::descriptor() {
    desc_ = GuestImageDescriptor{};
    desc_.name = name.c_str();
    desc_.file = file.c_str();
    desc_.text_base = text_base;
    desc_.text_size = text_size;
    desc_.text_file_offset = text_file_offset;
    desc_.data_base = data_base;
    desc_.data_size = data_size;
    desc_.data_file_offset = data_file_offset;
    desc_.bss_base = bss_base;
    desc_.bss_size = bss_size;
    desc_.image_size = bytes.size();
    std::vector<uint8_t> digest = sha256_of(bytes);
    // If hashing failed, the digest stays all zero from the reset above.
    if (digest.size() == 32) std::memcpy(desc_.image_sha256, digest.data(), 32);
    desc_.text_fixup_count = static_cast<uint32_t>(text_fixups.size());
    desc_.text_fixups = text_fixups.data();
    desc_.data_fixup_count = static_cast<uint32_t>(data_fixups.size());
    desc_.data_fixups = data_fixups.data();
    return desc_;
}

std::filesystem::path SyntheticImage::write_to(const TempDir& root) const { return root.write_file(file, bytes); }

}  // namespace tessel::testbed
