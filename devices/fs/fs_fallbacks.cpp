// Link-time defaults for services the filesystem uses from other
// subsystems, so that a build without them still links. The real
// definitions replace these.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "runtime/ppc_context.h"

namespace tessel::platform {

// Default memory-card folder: "zolt-pitlane/card" in the temporary folder.
__attribute__((weak)) std::filesystem::path default_microcard_dir() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp.clear();
    return tmp / "zolt-pitlane" / "card";
}

// Default screenshot folder: "screenshots" beside the memory-card folder.
__attribute__((weak)) std::filesystem::path default_screenshot_dir() {
    return default_microcard_dir().parent_path() / "screenshots";
}

}  // namespace tessel::platform

struct M2Kernel;

// No kernel bound: every caller uses the shared current directory.
extern "C" __attribute__((weak)) M2Kernel* m2_guest_kernel_context() { return nullptr; }
extern "C" __attribute__((weak)) uint32_t m2k_current_task_item(M2Kernel*) { return 0; }

// No boot guest context: redirected screenshot writes fail.
extern "C" __attribute__((weak)) PPCContext* m2_recomp_context() { return nullptr; }

// No graphics bridge: a frame buffer cannot be read.
extern "C" __attribute__((weak)) int m2_guest_graphics_read_framebuffer_c(uint32_t, void*, uint32_t) { return -1; }
