/*
 * Checks the SHA-256 functions against known digests, from memory and from files, and then the
 * UTF-8 file opening and widening helpers. A digest is made by init, one or more updates and
 * final, in that order, and the in-memory helper can split its input so that the same data must
 * hash alike however it is fed. File tests write generated byte patterns into a temporary folder
 * that is removed when the test's scope ends. Failure cases preload the outputs with marker values
 * to show that nothing was written.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/utf8_path.h"

namespace fs = std::filesystem;

namespace {

std::string hex(const uint8_t d[32]) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

// A chunk of 0 feeds the data in a single update; otherwise it goes in pieces of chunk bytes, the
// last one cut to what remains.
std::string digest_of(const std::vector<uint8_t>& data, std::size_t chunk = 0) {
    Sha256Context ctx;
    m2_sha256_init(&ctx);
    if (chunk == 0) {
        m2_sha256_update(&ctx, data.data(), data.size());
    } else {
        for (std::size_t i = 0; i < data.size(); i += chunk)
            m2_sha256_update(&ctx, data.data() + i, std::min(chunk, data.size() - i));
    }
    uint8_t d[32];
    m2_sha256_final(&ctx, d);
    return hex(d);
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Values wrap modulo 256: with mul 7 and add 3 the bytes run 3, 10, 17, and index 37 gives 262,
// stored as 6.
std::vector<uint8_t> pattern(std::size_t n, unsigned mul, unsigned add) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * mul + add);
    return v;
}

// mkdtemp overwrites the X's in place, so the template must be a writable string. Removal takes an
// error_code because an exception leaving a destructor would end the program.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessel-sha-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// ASSERT_NE returns from this helper only, so the calling test carries on after a failed open; it
// also requires the helper to return void. Empty data still creates the file, since opening with
// "wb" does that.
void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

}  // namespace

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(digest_of({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::vector<uint8_t> million(1000000, 'a');
    EXPECT_EQ(digest_of(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // 997 doesn't divide the length: 1003 full pieces make 999991 bytes and a last update brings
    // 9, so pieces keep straddling the 64-byte blocks.
    EXPECT_EQ(digest_of(million, 997), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding boundary (55 fits one block, 56 needs two) and
// block multiples, fed whole and in odd chunks.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        std::size_t n;
        const char* want;
    };
    // Padding adds at least one marker byte and an 8-byte length: 55 + 9 = 64 fills a block
    // exactly, 56 spills into a second, and 119 + 9 = 128 fills two.
    const Case cases[] = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
    };
    for (const Case& c : cases) {
        auto data = pattern(c.n, 7, 3);
        EXPECT_EQ(digest_of(data), c.want) << c.n;
        EXPECT_EQ(digest_of(data, 1), c.want) << c.n;
        EXPECT_EQ(digest_of(data, 13), c.want) << c.n;
    }
}

TEST(Sha256, Files) {
    TempDir dir;
    // More than two 32 KB chunks, not a multiple of either chunk or block.
    write_file(dir.path / "big.bin", pattern(70000, 31, 1));
    write_file(dir.path / "empty.bin", {});
    write_file(dir.path / "b64.bin", pattern(64, 7, 3));

    uint8_t d[32];
    // Starting at 99 shows that the call really stores the count, above all the 0 for the empty
    // file.
    uint64_t count = 99;
    ASSERT_EQ(m2_sha256_file((dir.path / "big.bin").c_str(), d, &count), 0);
    EXPECT_EQ(hex(d), "6f02f3d8bc7f1693a65ef0dc6e09a43004aacf4df3bf4938c91096a4fa8a799d");
    EXPECT_EQ(count, 70000u);

    ASSERT_EQ(m2_sha256_file((dir.path / "empty.bin").c_str(), d, &count), 0);
    EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(count, 0u);

    // The byte count is optional, so null is accepted. The content equals the 64-byte pattern case
    // above, hence the same digest.
    ASSERT_EQ(m2_sha256_file((dir.path / "b64.bin").c_str(), d, nullptr), 0);
    EXPECT_EQ(hex(d), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241");

    // A missing file and a folder leave the outputs untouched.
    uint8_t untouched[32];
    std::fill(std::begin(untouched), std::end(untouched), 0xAB);
    count = 77;
    EXPECT_EQ(m2_sha256_file((dir.path / "missing.bin").c_str(), untouched, &count), -1);
    // On POSIX systems opening a folder for reading may succeed and only the read fail, so this
    // can reach a different error path than the missing file.
    EXPECT_EQ(m2_sha256_file(dir.path.c_str(), untouched, &count), -1);
    EXPECT_EQ(m2_sha256_file(nullptr, untouched, &count), -1);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(count, 77u);
}

TEST(Utf8Open, NamesAndConversion) {
    TempDir dir;
    const std::string name = (dir.path / "b\xC3\xA4ren-\xE6\x97\xA5\xF0\x9F\x98\x80.bin").string();
    write_file(name, bytes("abc"));
    std::FILE* f = m2_fopen_utf8(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Zeroed with one byte to spare, so the three bytes read end up as a terminated string.
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
    EXPECT_STREQ(buf, "abc");
    std::fclose(f);
    EXPECT_EQ(m2_fopen_utf8(name.c_str(), nullptr), nullptr);
    EXPECT_EQ(m2_fopen_utf8(nullptr, "rb"), nullptr);
    EXPECT_EQ(m2_fopen_utf8((dir.path / "nope").c_str(), "rb"), nullptr);

    // The caller owns the returned buffer and releases it with free; null input gives null.
    EXPECT_EQ(utf8_to_wide(nullptr), nullptr);
    char16_t* w = utf8_to_wide("a\xC3\xA4\xF0\x9F\x98\x80");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), std::u16string(u"a\u00e4\U0001F600"));
    std::free(w);
    // Not UTF-8: read in the narrow code page instead of failing.
    w = utf8_to_wide("x\xFFy");
    ASSERT_NE(w, nullptr);
    // One bad byte changes how the whole string is read: FF becomes U+00FF, not a replacement
    // character.
    EXPECT_EQ(std::u16string(w), std::u16string(u"x\u00ffy"));
    std::free(w);
}
