// Cels whose pixels the caller writes in place: the image goes straight into
// the cel's storage (a freed large cel's, when one is kept), with no staging
// buffer copied in after it.
#include "graphics/soft/soft_capture_backend.h"
#include "graphics/soft/soft_capture_diag.h"

namespace tessel {

unsigned SoftCaptureBackend::cel_upload_rgba_filled(int w, int h, bool repeat, void (*fill)(uint32_t*, void*),
                                                    void* arg) {
    if (w < 1 || h < 1 || !fill) return 0;
    Cel cel;
    cel.w = w;
    cel.h = h;
    cel.repeat = repeat;
    const size_t words = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (auto it = m_spare_pixels.begin(); it != m_spare_pixels.end(); ++it) {
        if (it->capacity() < words) continue;
        cel.pixels = std::move(*it);
        m_spare_pixels.erase(it);
        break;
    }
    cel.pixels.resize(words);
    fill(cel.pixels.data(), arg);
    const uint32_t id = ++m_next_cel_id;
    soft_capture::cel_dump_if_matched(w, h, cel.pixels.data(), id);
    m_cels.emplace(id, std::move(cel));
    return id;
}

}  // namespace tessel
