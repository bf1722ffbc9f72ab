// The launcher stub's process services: its own command line and executable
// path, a start of another program that does not wait for it, and an error
// box. On Windows the command line is one UTF-16 string and each service is
// native. Elsewhere arguments are byte strings: the path and the arguments
// pass through as bytes, untouched (never re-encoded, never joined into one
// line and split again), and the error box is one line on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::platform {

#if defined(_WIN32)
// The process's command line as one string.
std::u16string process_command_line();

// The process's executable path; empty when it cannot be found.
std::u16string process_executable_path();

// Starts the program at `app` with the command line and returns at once
// (nothing waits for it). True when the process exists.
bool start_process_detached(const std::u16string& app, const std::u16string& command_line);
#else
// The process's executable path as the system gives it; empty when it
// cannot be found.
std::string process_executable_path();

// Starts the program at `path` with argv (argv[0] first) exactly as given,
// without a shell, and returns at once. True when the process exists.
bool start_process_detached(const std::string& path, const std::vector<std::string>& argv);
#endif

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
