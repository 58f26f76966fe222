// The inventory room's event-queue handlers (the folder walk, transfers, notecards, giving and offers).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"
#include "bridge/inventory/inventory.hpp"

namespace zoph {

namespace {

constexpr EqEntry kEq[] = {
    {"BulkUpdateInventory", arm_bulk_update_inventory},
};

}  // namespace

std::span<const EqEntry> inventory_eq() { return kEq; }

}  // namespace zoph
