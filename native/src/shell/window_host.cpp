#include "shell/window_host.hpp"

namespace zoph {
bool window_host_available(int*, char***) { return false; }
int run_window_host(const AppContext&, WindowHostOptions) { return 1; }
}  // namespace zoph
