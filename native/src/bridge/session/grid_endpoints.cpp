/*
 * Keeps the picture service's base address behind a mutex, so that a login can replace it while
 * others read; readers get their own copy.
 */
#include "bridge/session/grid_endpoints.hpp"

#include <mutex>

namespace zoph {

namespace {
std::mutex g_mutex;
std::string g_image_service = ZOPH_PROFILE_IMAGE_BASE;
}  // namespace

std::string grid_image_service() {
    std::lock_guard lock(g_mutex);
    return g_image_service;
}

void set_grid_image_service_from_login(std::string_view grid) {
    std::lock_guard lock(g_mutex);
    // An empty grid name counts as the main grid.
    g_image_service = grid.empty() || grid == "agni" ? std::string(ZOPH_PROFILE_IMAGE_BASE) : std::string();
    while (!g_image_service.empty() && g_image_service.back() == '/') g_image_service.pop_back();
}

}  // namespace zoph
