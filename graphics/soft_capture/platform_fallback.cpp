// Weak stand-ins for the host shell's platform file services; the host's own
// definitions replace them at link time.
#include "graphics/soft_capture/platform_fallback.h"

namespace tessel::platform {

__attribute__((weak)) std::FILE* fopen(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

__attribute__((weak)) std::string path_to_utf8(const std::filesystem::path& path) {
    return path.string();
}

}  // namespace tessel::platform
