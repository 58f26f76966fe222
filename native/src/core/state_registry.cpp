/*
 * Holds the one process-wide registry, built when instance() is first called.
 */
#include "core/state_registry.hpp"

namespace zoph {
StateRegistry& StateRegistry::instance() {
    static StateRegistry registry;
    return registry;
}
}  // namespace zoph
