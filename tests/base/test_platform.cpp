/*
 * Checks the platform layer's environment, path, argument and text-conversion helpers on a POSIX
 * host, where setenv and getpid serve as independent references. Text is UTF-8 on the narrow side
 * and UTF-16 on the wide side, and the cases use characters of two, three and four bytes so that
 * surrogate pairs are covered. Strict conversions refuse malformed input, while the lenient one
 * puts U+FFFD in its place. Wide arguments and the growing name query are driven with supplied
 * data and a lambda, so no wide system call is needed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/platform.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
namespace pf = tessel::platform;

TEST(Platform, Environment) {
    const char* name = "TESSEL_PLATFORM_TEST_VAR";
    ::unsetenv(name);
    // get_env gives an empty string both for a missing variable and for one set to nothing, so
    // callers can't tell the two apart.
    EXPECT_EQ(pf::get_env(name), "");
    EXPECT_EQ(pf::get_env_path(name), fs::path());
    ::setenv(name, "", 1);
    EXPECT_EQ(pf::get_env(name), "");
    EXPECT_EQ(pf::get_env_path(name), fs::path());

    const std::string folder = "/tmp/caf\xC3\xA9-\xE6\x97\xA5\xF0\x9F\x98\x80";
    pf::set_env(name, folder.c_str());
    EXPECT_EQ(pf::get_env(name), folder);
    fs::path p = pf::get_env_path(name);
    EXPECT_EQ(p, fs::path(folder));
    EXPECT_EQ(pf::path_to_utf8(p), folder);

    // From here std::getenv is asked directly, because only its null result proves the variable is
    // gone and not merely empty.
    pf::unset_env(name);
    EXPECT_EQ(std::getenv(name), nullptr);
    EXPECT_EQ(pf::get_env(name), "");
    pf::set_env(name, "x");
    pf::set_env(name, "");  // an empty value removes the variable
    EXPECT_EQ(std::getenv(name), nullptr);
}

TEST(Platform, ProcessServices) {
    EXPECT_EQ(pf::process_id(), static_cast<long>(::getpid()));
    pf::enable_fine_timer_resolution();
    EXPECT_EQ(pf::path_to_utf8(fs::path()), "");
    EXPECT_EQ(pf::path_from_utf8(""), fs::path());
    EXPECT_EQ(pf::fopen("/", nullptr), nullptr);
    // The test binary lives in the build's tests folder.
    std::error_code ec;
    // equivalent compares the folders themselves, so a different spelling or a symlink still
    // matches; with ec, a path that doesn't exist yields false and a message, not an exception.
    EXPECT_TRUE(fs::equivalent(pf::executable_dir(), fs::path(tessel::testbed::test_binary_dir()) / "tests", ec)) << ec.message();

    char a0[] = "prog", a1[] = "b\xC3\xA4r";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(pf::utf8_args(2, argv), (std::vector<std::string>{"prog", "b\xC3\xA4r"}));
}

TEST(Platform, StrictConversions) {
    struct Bad {
        const char* what;
        std::string bytes;
    };
    // Each entry breaks one rule of well-formed UTF-8: ED A0 80, for example, has a valid byte
    // layout but would decode to U+D800, a surrogate.
    const Bad bad[] = {
        {"0xFF", "a\xFF"},          {"lone continuation", "\x80"},   {"overlong 2", "\xC0\x80"},
        {"overlong 3", "\xE0\x80\xAF"}, {"surrogate", "\xED\xA0\x80"}, {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"truncated", "\xE6\x97"},   {"truncated 4", "x\xF0\x9F\x98"},
    };
    std::u16string w;
    for (const Bad& b : bad) EXPECT_FALSE(pf::utf8_to_utf16_strict(b.bytes, w)) << b.what;

    // Covers each sequence length from one to four bytes and ends at U+10FFFF, the highest code
    // point, one below the refused F4 90 80 80.
    ASSERT_TRUE(pf::utf8_to_utf16_strict("a\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", w));
    EXPECT_EQ(w, std::u16string(u"a\u00e4\u65e5\U0001F600\U0010FFFF"));
    std::string back;
    ASSERT_TRUE(pf::utf16_to_utf8_strict(w, back));
    EXPECT_EQ(back, "a\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");

    // The unpaired surrogates are a high one at the end, a low one with no high before it, and a
    // high one followed by an ordinary letter.
    EXPECT_FALSE(pf::utf16_to_utf8_strict(std::u16string(1, char16_t(0xD800)), back));
    EXPECT_FALSE(pf::utf16_to_utf8_strict(std::u16string{char16_t(0xDC00), u'a'}, back));
    EXPECT_FALSE(pf::utf16_to_utf8_strict(std::u16string{char16_t(0xD83D), u'a'}, back));
    // w still holds the earlier text here, so an empty result shows that the output is replaced,
    // not appended to.
    ASSERT_TRUE(pf::utf8_to_utf16_strict("", w));
    EXPECT_TRUE(w.empty());

    auto err = pf::conversion_error("path_from_utf8");
    EXPECT_EQ(err.code(), std::make_error_code(std::errc::illegal_byte_sequence));
}

TEST(Platform, LenientWidening) {
    EXPECT_EQ(pf::widen(nullptr), u"");
    EXPECT_EQ(pf::widen(""), u"");
    EXPECT_EQ(pf::widen("rb"), u"rb");
    // The literal is split because a hex escape takes every hex digit that follows, and "b" would
    // be read as part of it.
    EXPECT_EQ(pf::widen("a\xFF" "b"), std::u16string(u"a\uFFFDb"));
    // One replacement per ill-formed subpart.
    EXPECT_EQ(pf::widen("\xE6\x97" "x"), std::u16string(u"\uFFFDx"));
    EXPECT_EQ(pf::widen("x\xF0\x9F\x98"), std::u16string(u"x\uFFFD"));
    // C0 can't begin any valid sequence, so it and the stray 80 are replaced separately, unlike a
    // truncated sequence, whose valid beginning counts as one.
    EXPECT_EQ(pf::widen("\xC0\x80"), std::u16string(u"\uFFFD\uFFFD"));
    EXPECT_EQ(pf::widen("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
}

TEST(Platform, WideArgumentMerge) {
    char a0[] = "tessel", a1[] = "--root", a2[] = "x";
    char* argv[] = {a0, a1, a2, nullptr};
    const std::vector<std::string> narrow = {"tessel", "--root", "x"};

    std::vector<std::u16string> split = {u"tessel", u"--root", u"D:\\sp\u00e4\U0001F600"};
    EXPECT_EQ(pf::merge_wide_args(3, argv, split),
              (std::vector<std::string>{"tessel", "--root", "D:\\sp\xC3\xA4\xF0\x9F\x98\x80"}));
    // A split that fails or disagrees on the count leaves argv as it was.
    EXPECT_EQ(pf::merge_wide_args(3, argv, std::nullopt), narrow);
    split.pop_back();
    EXPECT_EQ(pf::merge_wide_args(3, argv, split), narrow);
    EXPECT_TRUE(pf::merge_wide_args(0, argv, std::vector<std::u16string>{}).empty());
    // An argument that is not well-formed UTF-16 keeps its narrow text.
    std::vector<std::u16string> broken = {u"tessel", std::u16string(1, char16_t(0xD800)), u"y"};
    // The fallback is per argument: the middle one comes from argv, yet the last is the wide "y"
    // and not argv's "x".
    EXPECT_EQ(pf::merge_wide_args(3, argv, broken), (std::vector<std::string>{"tessel", "--root", "y"}));
}

// The executable-name query grows its buffer while the name fills it.
TEST(Platform, GrowingNameQuery) {
    for (std::size_t len : {5u, 259u, 260u, 261u, 600u, 1040u, 3000u}) {
        const std::u16string full(len, u'p');
        int calls = 0;
        auto got = pf::query_growing_name<char16_t>([&](char16_t* buf, std::size_t cap) -> long {
            // A name exactly as long as the buffer returns cap, just as a cut one does, so the
            // query must retry with more room before it can trust the result.
            ++calls;
            // Like the platform: a cut name fills the buffer and reports its size.
            std::size_t n = std::min(len, cap);
            std::memcpy(buf, full.data(), n * sizeof(char16_t));
            return static_cast<long>(n);
        });
        ASSERT_TRUE(got.has_value()) << len;
        EXPECT_EQ(*got, full) << len;
        EXPECT_GE(calls, 1);
    }
    // A returned length of 0 means failure and gives no value, not an empty name.
    auto failed = pf::query_growing_name<char>([](char*, std::size_t) -> long { return 0; });
    EXPECT_FALSE(failed.has_value());
}
