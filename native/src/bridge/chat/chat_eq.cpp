// The chat room's event-queue handlers (nearby chat, instant messages, chat sessions and conferences).
// Rows go into a `constexpr EqEntry kEq[]` here; the event-queue frame joins this list.
#include "bridge/arm.hpp"

namespace zoph {

std::span<const EqEntry> chat_eq() { return {}; }

}  // namespace zoph
