// Test bed for translated and guest-facing code: a zero-filled guest memory
// with a context and guest stack, big-endian poke/peek helpers, fake guest
// functions registered at guest addresses, a temporary game-data folder and
// synthetic guest image files with their digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/guest_registry.h"
#include "runtime/ppc_context.h"

namespace tessel::testbed {

// Boot stack top used for test contexts (64 KB above the game's bss).
constexpr uint32_t kStackTop = 0x19b198u;

// 256 MB of zero-filled guest memory and one context on it with r1 at the
// guest stack top. Further contexts share the same memory.
class TestGuest {
public:
    TestGuest();
    ~TestGuest();
    TestGuest(const TestGuest&) = delete;
    TestGuest& operator=(const TestGuest&) = delete;

    PPCContext* ctx() { return &ctx_; }
    uint8_t* mem() { return mem_; }
    // A fresh zeroed context on this memory with r1 = stack_top.
    PPCContext make_context(uint32_t stack_top) const;

    void poke8(uint32_t addr, uint8_t v);
    void poke16(uint32_t addr, uint16_t v);
    void poke32(uint32_t addr, uint32_t v);
    void poke_f32(uint32_t addr, float v);
    void poke_bytes(uint32_t addr, const void* src, size_t len);
    // Writes the string and its terminating zero.
    void poke_string(uint32_t addr, const std::string& s);

    uint8_t peek8(uint32_t addr) const;
    uint16_t peek16(uint32_t addr) const;
    uint32_t peek32(uint32_t addr) const;
    float peek_f32(uint32_t addr) const;
    // Up to max bytes, stopping at a zero byte.
    std::string peek_string(uint32_t addr, size_t max = 4096) const;

    bool all_zero(uint32_t addr, size_t len) const;

    // Plants distinct non-zero words (0x07e00000 + address: inside RAM, far
    // from anything a test lays out) over the first bytes of guest memory, so
    // a routine that reads a field through a null record sees values that
    // cannot pass for an empty one.
    void fill_null_page(uint32_t bytes = 0x100);

private:
    uint8_t* mem_ = nullptr;
    PPCContext ctx_{};
};

// A block of guest memory, [begin, end).
struct GuestRange {
    uint32_t begin, end;
};

// The guest stack of test contexts: the 64 KB below kStackTop, where a
// routine's frames lie, and the caller's back-chain and LR words above it.
constexpr GuestRange kStackRange{kStackTop - 0x10000u, kStackTop + 8};

// A copy of guest memory [window.begin, window.end) (all of it by default)
// taken at construction, for checks that a routine wrote only into the
// blocks it owns: changed_outside names the first byte that differs outside
// the owned blocks (its address, old and new value), or is empty.
//
//     GuestSnapshot before(bed.guest());
//     bed.call(...);
//     EXPECT_EQ(before.changed_outside({{buffer, buffer + size}, kStackRange}), "");
class GuestSnapshot {
public:
    explicit GuestSnapshot(TestGuest& g, GuestRange window = {0, static_cast<uint32_t>(RECOMP_GUEST_MEM)});
    std::string changed_outside(std::initializer_list<GuestRange> owned) const;

private:
    TestGuest& g_;
    GuestRange window_;
    std::unique_ptr<uint8_t[]> copy_;
};

// Registers fake guest functions and images for one test: the guest registry
// is reset on construction and again on destruction.
class GuestProgram {
public:
    GuestProgram();
    ~GuestProgram();
    GuestProgram(const GuestProgram&) = delete;
    GuestProgram& operator=(const GuestProgram&) = delete;

    // A minimal image descriptor for a module slot (text range only), used
    // by the lookups' offset rule and the resolver.
    void add_text(uint32_t slot, uint32_t text_base, uint32_t text_size);
    // A host function standing in for the guest function at addr.
    void add_function(uint32_t slot, uint32_t addr, RecompFn fn);

private:
    std::vector<GuestImageDescriptor> texts_;  // one per slot, stable storage
};

// A temporary folder removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the folder (creating sub-folders); returns its path.
    std::filesystem::path write_file(const std::string& rel, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

// Writes bytes to file, creating its folders; false when that fails.
bool write_file_bytes(const std::filesystem::path& file, const std::string& bytes);

// SHA-256 of a byte block, through the host's SHA-256 routines.
std::vector<uint8_t> sha256_of(const std::vector<uint8_t>& bytes);

// A synthetic guest image file: a small header, then text and data at their
// file offsets, with a descriptor whose size and digest match the bytes.
// Change fields and bytes freely, then call descriptor() again.
class SyntheticImage {
public:
    SyntheticImage(std::string name, std::string file, uint32_t text_base, uint32_t text_size, uint32_t data_base,
                   uint32_t data_size);
    SyntheticImage(const SyntheticImage&) = delete;
    SyntheticImage& operator=(const SyntheticImage&) = delete;

    std::string name, file;
    uint32_t text_base, text_size, text_file_offset;
    uint32_t data_base, data_size, data_file_offset;
    uint32_t bss_base = 0, bss_size = 0;
    std::vector<uint8_t> bytes;  // the whole file
    std::vector<GuestImageFixup> text_fixups, data_fixups;

    // Descriptor for the current fields, with the size and digest of bytes.
    // It stays valid until the next call or the image's end.
    const GuestImageDescriptor& descriptor();
    // The byte of the text at text offset off (in the file).
    uint8_t& text_byte(uint32_t off) { return bytes[text_file_offset + off]; }
    uint8_t& data_byte(uint32_t off) { return bytes[data_file_offset + off]; }
    // Writes the file below root/file.
    std::filesystem::path write_to(const TempDir& root) const;

private:
    GuestImageDescriptor desc_{};
};

}  // namespace tessel::testbed
