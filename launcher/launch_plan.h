// The launcher stub's pure core: from its own command line and its own
// executable path, the launcher program's path and the command line to start
// it with, or the error to show. Text is UTF-16 and every length is counted
// in UTF-16 code units, as the platform's own limits are.
#pragma once

#include <string>
#include <string_view>

namespace tessel::launcher {

// Longest path and command line the platform accepts (code units).
constexpr size_t kMaxPathUnits = 32767;
constexpr size_t kMaxCommandLineUnits = 32768;

// The title of every error box.
inline constexpr char16_t kErrorTitle[] = u"Zolt Pitlane";
inline constexpr char16_t kNoFolder[] = u"Cannot locate this program's folder.";
inline constexpr char16_t kFolderTooLong[] = u"The folder path is too long.";
inline constexpr char16_t kCommandLineTooLong[] = u"The command line is too long.";

// Where the launcher lies below the stub's folder, and the folder separator.
struct LauncherLayout {
    std::u16string_view relative_path;  // "bin\tesselrun.exe" or "bin/tesselrun"
    char16_t separator;                 // '\\' or '/'
    std::u16string_view start_failure;  // the message when it cannot be started
};

// The user's arguments: the command line after the program's own name,
// verbatim. A quoted name ends at its closing quote (no closing quote: no
// arguments); an unquoted one at the first space or tab. The spaces and tabs
// that follow the name are dropped.
std::u16string_view command_line_tail(std::u16string_view command_line);

struct LaunchPlan {
    bool ok = false;
    std::u16string error;         // the message to show when !ok
    std::u16string launcher;      // the launcher's full path
    std::u16string command_line;  // quote, path, quote, space, tail
};

// Builds the start of the launcher for the stub at own_path (as the
// platform reports it: empty when it could not).
LaunchPlan plan_launch(std::u16string_view own_path, std::u16string_view command_line, const LauncherLayout& layout);

}  // namespace tessel::launcher
