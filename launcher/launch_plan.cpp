/*
 * Builds the launch from strings alone, without a system call, so the same inputs give the same
 * plan. The user's tail is cut off first, then the folder is taken from the stub's own path, and
 * each length is checked before the text it limits is used. A failed check leaves through refuse,
 * where ok keeps its default false.
 */
#include "launcher/launch_plan.h"

namespace tessel::launcher {

namespace {

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

LaunchPlan refuse(std::u16string_view message) {
    LaunchPlan p;
    p.error = message;
    return p;
}

}  // namespace

std::u16string_view command_line_tail(std::u16string_view line) {
    size_t i = 0;
    if (!line.empty() && line[0] == u'"') {
        const size_t close = line.find(u'"', 1);
        if (close == std::u16string_view::npos) return {};
        i = close + 1;
    } else {
        while (i < line.size() && !blank(line[i])) ++i;
    }
    while (i < line.size() && blank(line[i])) ++i;
    return line.substr(i);
}

LaunchPlan plan_launch(std::u16string_view own_path, std::u16string_view command_line, const LauncherLayout& layout) {
    const std::u16string_view tail = command_line_tail(command_line);
    // The platform reports at most kMaxPathUnits; the path must name a folder.
    const size_t sep = own_path.rfind(layout.separator);
    if (own_path.empty() || own_path.size() > kMaxPathUnits || sep == std::u16string_view::npos)
        return refuse(kNoFolder);
    // Keeps the separator, so the relative path can follow directly: C:\pkg\starter.exe gives
    // C:\pkg\.
    const std::u16string_view folder = own_path.substr(0, sep + 1);
    if (folder.size() + layout.relative_path.size() > kMaxPathUnits) return refuse(kFolderTooLong);
    LaunchPlan p;
    p.launcher.reserve(folder.size() + layout.relative_path.size());
    p.launcher.append(folder).append(layout.relative_path);
    // The 4 covers two quotes, a space and the terminating NUL: a 20-unit path with a 32744-unit
    // tail just passes and yields 32767 units.
    if (p.launcher.size() + tail.size() + 4 > kMaxCommandLineUnits) return refuse(kCommandLineTooLong);
    p.command_line.reserve(p.launcher.size() + tail.size() + 3);
    p.command_line.append(u"\"").append(p.launcher).append(u"\" ").append(tail);
    p.ok = true;
    return p;
}

}  // namespace tessel::launcher
