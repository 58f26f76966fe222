#include "bridge/session/session_hooks.hpp"

// Stand-in until the interest-list request is built: a session goes live without it.
namespace zoph {

boost::asio::awaitable<void> interest_list_task(std::shared_ptr<AppState>, std::shared_ptr<Circuit>) { co_return; }

}  // namespace zoph
