#include "launcher/starter.h"

#include "launcher/process.h"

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

}  // namespace tessel::launcher
