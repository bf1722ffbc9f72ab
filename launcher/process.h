// The launcher stub's process services: its own command line and executable
// path, a start of another program that does not wait for it, and an error
// box. Windows has each of them natively; elsewhere the command line is
// rebuilt from the arguments by the one-string quoting convention, the start
// splits it back by the same convention and spawns without a shell, and the
// error box is one line on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::platform {

// The process's command line as one string (argc/argv are used where the
// platform keeps no such string).
std::u16string process_command_line(int argc, char** argv);

// The process's executable path; empty when it cannot be found.
std::u16string process_executable_path();

// Starts the program at `app` with the command line and returns at once
// (nothing waits for it). True when the process exists.
bool start_process_detached(const std::u16string& app, const std::u16string& command_line);

// Shows the error with its title.
void show_error_box(std::u16string_view title, std::u16string_view message);

// The one-string quoting convention. Joining quotes an argument that is
// empty or holds a space, tab or quote: inside the quotes a quote is escaped
// with a backslash, and so are the backslashes just before a quote or before
// the closing quote. Splitting reads that form back: blanks outside quotes
// separate arguments, 2n backslashes before a quote give n and the quote
// opens or closes, 2n+1 give n and a literal quote, other backslashes are
// literal.
std::u16string join_command_line(const std::vector<std::u16string>& args);
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace tessel::platform
