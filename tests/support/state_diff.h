// Where two save-state files differ, said in the state's own terms: the
// registers, the guest memory (which pages, the first differing address of
// each and its bytes), the extra block's records by name (which task slot,
// port, message, IO request) and the heap records, and the pictures after
// them. Whole-game save tests print it when a loaded run goes on otherwise
// than the run it was saved from, so the failure names the state that
// differs rather than a pixel.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tessel::testbed {

// One line a difference (registers, extra block, pictures, then memory,
// the count of differing pages first), at most max_lines (then "..."); ""
// when the two files hold the same state, pictures included. A file that
// is no state (unreadable, too short, no extra block where the other has
// one) says so.
std::string state_difference(const std::filesystem::path& a, const std::filesystem::path& b,
                             size_t max_lines = 24);

// A state file's pictures section: what follows its extra block ("" when
// the file has none, or is no state).
std::string state_pictures_section(const std::filesystem::path& state);

}  // namespace tessel::testbed
