#pragma once
// What a session start hands to the capabilities and event-queue side once the simulator has
// answered: the region's event queue, the capability status report and the interest-list request.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <unordered_map>

namespace zoph {

struct AppState;
class Circuit;

void start_event_queue(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit, std::string user_agent,
                       std::string url, std::string session_id);
void report_caps_status(std::shared_ptr<AppState> app, const std::unordered_map<std::string, std::string>& caps,
                        std::string source);
boost::asio::awaitable<void> interest_list_task(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit);

}  // namespace zoph
