// The launcher stub's core over UTF-16 text: the user's arguments taken
// verbatim from the command line, the launcher's path and the command line
// built for it, with the platform's limits counted in code units; and the
// one-string quoting convention its process layer uses off Windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launch_plan.h"
#include "launcher/process.h"

using namespace tessel::launcher;
using tessel::platform::join_command_line;
using tessel::platform::split_command_line;

namespace {

const LauncherLayout kWindows{u"bin\\tesselrun.exe", u'\\',
                              u"Cannot start bin\\tesselrun.exe. Make sure the whole package was extracted."};

std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

TEST(LaunchPlan, TailAndCommandLine) {
    struct Case {
        const char* name;
        std::u16string command_line;
        std::u16string launched;  // the command line the launcher gets
    } cases[] = {
        {"quoted name, quoted arguments kept as they are",
         u"\"C:\\Zolt Pitlane\\starter.exe\" --mode \"two words\" x\\\"y",
         u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" --mode \"two words\" x\\\"y"},
        {"unquoted name, then tabs and spaces", u"starter.exe\t  \t a  b\t",
         u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" a  b\t"},
        {"unclosed quote: no arguments", u"\"C:\\Zolt Pitlane\\starter.exe --mode",
         u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" "},
        {"nothing after the name", u"\"C:\\Zolt Pitlane\\starter.exe\"", u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" "},
        {"empty command line", u"", u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" "},
    };
    for (const Case& c : cases) {
        const LaunchPlan p = plan_launch(u"C:\\Zolt Pitlane\\starter.exe", c.command_line, kWindows);
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(p.launcher, u"C:\\Zolt Pitlane\\bin\\tesselrun.exe") << c.name;
        EXPECT_EQ(p.command_line, c.launched) << c.name << ": " << narrow(p.command_line);
    }
    // The command line is a view: blanks after its end are not its own.
    const std::u16string longer = u"starter.exe   x";
    const std::u16string_view line = std::u16string_view(longer).substr(0, 12);
    EXPECT_EQ(command_line_tail(line), u"");
    EXPECT_EQ(command_line_tail(std::u16string_view(longer).substr(0, 13)), u"");
    const LaunchPlan p = plan_launch(u"C:\\Zolt Pitlane\\starter.exe", line, kWindows);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.command_line, u"\"C:\\Zolt Pitlane\\bin\\tesselrun.exe\" ");
}

TEST(LaunchPlan, PathAndLengthLimits) {
    const std::u16string rel = u"bin\\tesselrun.exe";
    // A folder (with its separator) that, with the relative path, is exactly
    // the longest path; one unit more is too long.
    const std::u16string fits = u"C:\\" + std::u16string(kMaxPathUnits - rel.size() - 4, u'a') + u"\\";
    ASSERT_EQ(fits.size() + rel.size(), kMaxPathUnits);
    // (Such a path passes the folder check; the command line built from it
    // then exceeds its own limit by the quotes, the space and the end.)
    EXPECT_EQ(plan_launch(fits + u"s", u"s", kWindows).error, kCommandLineTooLong);
    const std::u16string over = u"C:\\" + std::u16string(kMaxPathUnits - rel.size() - 3, u'a') + u"\\";
    EXPECT_EQ(plan_launch(over + u"s", u"s", kWindows).error, kFolderTooLong);

    struct Case {
        const char* name;
        std::u16string own_path;
        std::u16string error;
    } refused[] = {
        {"no separator", u"starter.exe", kNoFolder},
        {"no path", u"", kNoFolder},
        {"path longer than the platform reports", u"C:\\" + std::u16string(kMaxPathUnits, u'a'), kNoFolder},
    };
    // The longest own path the platform reports is taken as a path (its
    // folder is then too long); one unit more is not a path at all.
    const std::u16string longest_own = u"C:\\" + std::u16string(kMaxPathUnits - 5, u'a') + u"\\s";
    ASSERT_EQ(longest_own.size(), kMaxPathUnits);
    EXPECT_EQ(plan_launch(longest_own, u"s", kWindows).error, kFolderTooLong);
    EXPECT_EQ(plan_launch(longest_own + u"s", u"s", kWindows).error, kNoFolder);
    for (const Case& c : refused) {
        const LaunchPlan p = plan_launch(c.own_path, u"starter.exe", kWindows);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.error, c.error) << c.name;
    }

    // The command line: path + tail + 4 (two quotes, a space, the end) may
    // reach 32,768 units, not more.
    const std::u16string own = u"C:\\Z\\starter.exe";
    const size_t path_units = std::u16string(u"C:\\Z\\bin\\tesselrun.exe").size();
    const std::u16string longest_tail(kMaxCommandLineUnits - 4 - path_units, u'x');
    const LaunchPlan longest = plan_launch(own, u"s " + longest_tail, kWindows);
    ASSERT_TRUE(longest.ok);
    EXPECT_EQ(longest.command_line.size() + 1, kMaxCommandLineUnits);
    EXPECT_EQ(plan_launch(own, u"s " + longest_tail + u"x", kWindows).error, kCommandLineTooLong);
}

TEST(ProcessQuoting, JoinThenSplitRoundTrips) {
    const std::vector<std::vector<std::u16string>> lists = {
        {u"prog"},
        {u"prog", u"a b", u"c\td"},
        {u"prog", u"say \"hi\"", u"\""},
        {u"prog", u"back\\slash", u"trail\\", u"two\\\\", u"q\\\"q", u"\\\\\"", u"a b\\"},
        {u"prog", u"", u"x", u""},
        {u"/opt/zolt pitlane/bin/tesselrun", u"--game-data", u"/data/z \u00e9t\u00e9"},
    };
    for (const auto& args : lists) {
        const std::u16string line = join_command_line(args);
        EXPECT_EQ(split_command_line(line), args) << narrow(line);
    }
    // Unquoted arguments are left as they are; the rest are quoted.
    EXPECT_EQ(join_command_line({u"a\\b", u"c d", u""}), u"a\\b \"c d\" \"\"");
    EXPECT_EQ(join_command_line({u"x\\\"y", u"e f\\"}), u"\"x\\\\\\\"y\" \"e f\\\\\"");
    // Line breaks and vertical tabs are quoted too.
    EXPECT_EQ(join_command_line({u"a\nb", u"c\vd"}), u"\"a\nb\" \"c\vd\"");
    // The line is a view: a quote just past its end is not its own, so the
    // backslashes that end it stay backslashes.
    const std::u16string longer = u"a\\\\\" b";
    EXPECT_EQ(split_command_line(std::u16string_view(longer).substr(0, 3)), (std::vector<std::u16string>{u"a\\\\"}));
    // Splitting a hand-written line: blanks between arguments collapse.
    EXPECT_EQ(split_command_line(u"  a\t\"b c\"d  \\\\\"e\" "), (std::vector<std::u16string>{u"a", u"b cd", u"\\e"}));
}
