/*
 * Converts between an argument list and a single command line, in both directions, so that
 * splitting a joined line gives the same arguments back. Both directions count a run of
 * backslashes before writing it, because its meaning depends on whether a quote follows.
 */
#include "launcher/process.h"

namespace tessel::platform {

namespace {

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool needs_quotes(const std::u16string& a) {
    // Without quotes an empty argument would vanish among the blanks when the line is split.
    if (a.empty()) return true;
    for (char16_t c : a)
        if (blank(c) || c == u'"' || c == u'\n' || c == u'\v') return true;
    return false;
}

}  // namespace

std::u16string join_command_line(const std::vector<std::u16string>& args) {
    std::u16string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) line.push_back(u' ');
        const std::u16string& a = args[i];
        if (!needs_quotes(a)) {
            line += a;
            continue;
        }
        line.push_back(u'"');
        // Holds the run not yet written. For x\"y the run is 1 at the quote, so 2 * 1 + 1 = 3
        // backslashes go out before it.
        size_t backslashes = 0;
        for (char16_t c : a) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped;
            // before anything else they stand as they are.
            line.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
            backslashes = 0;
            line.push_back(c);
        }
        line.append(2 * backslashes, u'\\');  // before the closing quote
        line.push_back(u'"');
    }
    return line;
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        // A quote toggles this without ending the argument: a" "b reads as one argument, a b, and
        // "" as an empty one. An unclosed quote runs to the end of the line.
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                arg.append(backslashes / 2, u'\\');
                if (backslashes % 2) {
                    arg.push_back(u'"');
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(backslashes, u'\\');
            // The backslash run may have stopped at the end of the line or at a separating blank,
            // so both are tested again before a character is taken.
            if (i < line.size() && (quoted || !blank(line[i]))) arg.push_back(line[i++]);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace tessel::platform
