#include "bridge/session_hooks.hpp"

// Stand-ins until the event queue and the capability requests are built: a session goes live
// without them.
namespace zoph {

void start_event_queue(std::shared_ptr<AppState>, std::shared_ptr<Circuit>, std::string, std::string, std::string) {}

void report_caps_status(std::shared_ptr<AppState>, const std::unordered_map<std::string, std::string>&, std::string) {}

boost::asio::awaitable<void> interest_list_task(std::shared_ptr<AppState>, std::shared_ptr<Circuit>) { co_return; }

}  // namespace zoph
