/*
 * Carries out one start from beginning to end: find the launcher beside the stub, start it, and
 * turn the outcome into an exit code. Each failure shows one error box and returns 1 at once. The
 * Windows variant leaves path and command line to plan_launch, while the other builds a byte path
 * and an argument list itself.
 */
#include "launcher/starter.h"

#include "launcher/process.h"

#if !defined(_WIN32)
#include <climits>
#endif

namespace tessel::launcher {

const LauncherLayout& platform_layout() {
#if defined(_WIN32)
    static const LauncherLayout layout{
        u"bin\\tesselrun.exe", u'\\',
        u"Cannot start bin\\tesselrun.exe. Make sure the whole package was extracted."};
#else
    static const LauncherLayout layout{u"bin/tesselrun", u'/',
                                       u"Cannot start bin/tesselrun. Make sure the whole package was extracted."};
#endif
    return layout;
}

#if defined(_WIN32)
int run_starter(std::u16string_view own_path, std::u16string_view command_line) {
    const LauncherLayout& layout = platform_layout();
    const LaunchPlan plan = plan_launch(own_path, command_line, layout);
    if (!plan.ok) {
        platform::show_error_box(kErrorTitle, plan.error);
        return 1;
    }
    if (!platform::start_process_detached(plan.launcher, plan.command_line)) {
        platform::show_error_box(kErrorTitle, layout.start_failure);
        return 1;
    }
    return 0;
}
#else
int run_starter(std::string_view own_path, const std::vector<std::string>& args) {
    // The byte form of the layout's relative_path; the two must change together.
    const std::string_view relative = "bin/tesselrun";
    const size_t slash = own_path.rfind('/');
    // An empty path is how process_executable_path reports failure.
    if (own_path.empty() || slash == std::string_view::npos) {
        platform::show_error_box(kErrorTitle, kNoFolder);
        return 1;
    }
    // /opt/pkg/starter becomes /opt/pkg/bin/tesselrun.
    const std::string launcher = std::string(own_path.substr(0, slash + 1)) + std::string(relative);
    // PATH_MAX includes the terminating NUL, so the longest path accepted is PATH_MAX - 1 bytes.
    if (launcher.size() >= PATH_MAX) {
        platform::show_error_box(kErrorTitle, kFolderTooLong);
        return 1;
    }
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(launcher);
    argv.insert(argv.end(), args.begin(), args.end());
    if (!platform::start_process_detached(launcher, argv)) {
        platform::show_error_box(kErrorTitle, platform_layout().start_failure);
        return 1;
    }
    // Reports only that the start succeeded; the launcher's own exit code is not waited for.
    return 0;
}
#endif

}  // namespace tessel::launcher
