// Shared set-up for the IFF folio tests: a guest memory bound as the guest
// OS, a disc volume over a temporary folder, IFF file builders and a helper
// that calls the folio's ordinals the way the selector router does.
#pragma once

#include <memory>

#include "kernel/sched/guest_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/fs/filesystem_shim.h"
#include "devices/iff/iff_folio.h"
#include "devices/fs/raw_files.h"
#include "support/guest_testbed.h"

namespace iff_test {

using Bytes = std::vector<uint8_t>;

enum Ordinal : uint32_t {
    kDelete = 1,
    kParse = 2,
    kRead = 3,
    kRegisterProps = 7,
    kFindProp = 10,
    kCurrentContext = 13,
    kAllocInfo = 15,
    kFreeInfo = 16,
    kFindInfo = 17,
    kStoreInfo = 18,
    kEntryHandler = 20,
    kExitHandler = 21,
    kSeek = 22,
    kOffset = 23,
    kCreate = 24,
    kRemoveInfo = 25,
};

inline uint32_t id4(const char* s) { return tessel::iff_make_id(s[0], s[1], s[2], s[3]); }

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
}

// A chunk: identifier, size, data and the pad byte for odd sizes.
inline Bytes chunk(const char* id, const Bytes& data) {
    Bytes b;
    put32(b, id4(id));
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A container (FORM, LIST, CAT, PROP) of a type and children.
inline Bytes group(const char* id, const char* type, std::initializer_list<Bytes> children) {
    Bytes data;
    put32(data, id4(type));
    for (const Bytes& c : children) data.insert(data.end(), c.begin(), c.end());
    return chunk(id, data);
}

class IffTest : public ::testing::Test {
protected:
    static constexpr uint32_t kPathAddr = 0x10000;
    static constexpr uint32_t kOutAddr = 0x10100;
    static constexpr uint32_t kBufAddr = 0x20000;

    tessel::testbed::TestGuest guest;
    tessel::testbed::TempDir root;
    tessel::FilesystemShim shim;
    std::unique_ptr<M2Kernel> kernel = std::make_unique<M2Kernel>();

    void SetUp() override {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        shim.init(root.path());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        m2k_init(kernel.get());
        ASSERT_EQ(m2_guest_kernel_bind(kernel.get(), ctx()), 0);
    }

    void TearDown() override {
        for (auto& s : tessel::g_iff_states)
            if (s.in_use) call(kDelete, {s.parser});
        for (auto& r : tessel::g_iff_infos)
            if (r.in_use) gk_iff_free_info(r.block);
        tessel::g_iff_stream_io = tessel::iff_default_stream_io();
        m2_guest_kernel_unbind();
        m2k_destroy(kernel.get());
        shim.shutdown();
    }

    PPCContext* ctx() { return guest.ctx(); }

    // Calls an ordinal with arguments in r3 upwards; returns r3.
    uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
        uint32_t reg = 3;
        for (uint32_t a : args) ctx()->r[reg++] = a;
        EXPECT_EQ(recomp_call_iff_dispatch(ctx(), ordinal, 0), 1) << "ordinal " << ordinal;
        return ctx()->r[3];
    }

    void write(const std::string& name, const Bytes& bytes) { root.write_file(name, bytes); }

    // Creates a parser over a disc file; returns the result code and the
    // parser through `parser`.
    uint32_t create(const std::string& guest_path, uint32_t* parser) {
        guest.poke_string(kPathAddr, guest_path);
        guest.poke32(kOutAddr, 0);
        const uint32_t r = call(kCreate, {kOutAddr, 0, 10, kPathAddr, 0});
        if (parser) *parser = guest.peek32(kOutAddr);
        return r;
    }
    uint32_t open(const std::string& name, const Bytes& bytes) {
        write(name, bytes);
        uint32_t p = 0;
        EXPECT_EQ(create("/" + name, &p), 0u);
        return p;
    }

    uint32_t parse(uint32_t parser, uint32_t mode) { return call(kParse, {parser, mode}); }

    // Results of step mode until the end of the file or an error (bounded).
    std::vector<uint32_t> step_all(uint32_t parser, uint32_t mode = 1) {
        std::vector<uint32_t> out;
        for (int i = 0; i < 200; ++i) {
            const uint32_t r = parse(parser, mode);
            out.push_back(r);
            if (r != 0 && r != tessel::kIffEndOfContext) break;
        }
        return out;
    }

    // The guest node of the current chunk: type, id, size, position.
    struct Node {
        uint32_t type, id;
        uint64_t size, position;
    };
    Node node_of(uint32_t parser) {
        const uint32_t n = call(kCurrentContext, {parser});
        EXPECT_NE(n, 0u);
        return Node{guest.peek32(n + 8), guest.peek32(n + 12),
                    (uint64_t(guest.peek32(n + 16)) << 32) | guest.peek32(n + 20),
                    (uint64_t(guest.peek32(n + 24)) << 32) | guest.peek32(n + 28)};
    }

    uint64_t offset_of(uint32_t parser) {
        const uint32_t hi = call(kOffset, {parser});
        return (uint64_t(hi) << 32) | ctx()->r[4];
    }
};

}  // namespace iff_test
