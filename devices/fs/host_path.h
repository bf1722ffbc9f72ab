// Guest path strings to host paths on the two volumes: absolutisation with
// the calling task's current directory, the volume rules (read-only disc,
// writable "card"), the case-insensitive walk, path kinds and the screenshot
// redirection rule.
//
// No guest path resolves outside the game-data folder or the card folder:
// every component is matched against the host listing of the folder it is
// looked up in (which never holds "." or ".."), and a new card file name
// must be a plain name from a safe character set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" {
// Makes a guest path absolute with the calling task's current directory.
// 0 on success, -1 on failure (null arguments, cap 0, result does not fit).
int m2_guest_resolve_file_path(const char* in, char* out, uint32_t cap);
// 0 nothing usable, 1 regular file, 2 directory.
int m2_host_path_kind(const char* guest_path);
}

namespace tessel {

// Longest name a new card file may have (a directory listing record holds
// 47 characters).
constexpr size_t kCardNameMax = 47;

// The volume rules. `out` is written only on success.
bool resolve_host_path(const char* guest_path, bool write, std::filesystem::path& out);
// Walks `rel` below `base`, matching each component without regard to ASCII
// letter case; the names as stored on disk go into `out` (only on success).
bool resolve_under(const std::filesystem::path& base, const char* rel, std::filesystem::path& out);

// True for a new card file name made only of letters, digits, '_', '-',
// '.' and inner spaces, not starting with '.', at most kCardNameMax long.
bool card_name_allowed(std::string_view leaf);

// Appends the components of a guest path to `w` (an absolute guest path or
// empty for the root), dropping empty and "." components and letting ".."
// remove the last component (never above the root). False when the result
// would need `cap` bytes or more with its terminating zero.
bool join_guest_path(std::string& w, std::string_view rest, size_t cap);

// True when the string is exactly "screenshot." followed by decimal digits.
bool is_screenshot_name(const char* path);
// The redirected target of a screenshot name: refused when the screenshot
// folder is the data root or lies inside it; creates the screenshot folder.
bool screenshot_target(const char* name, std::filesystem::path& out);

}  // namespace tessel
