// The page's proxied HTTP requests: the executor's guard, pinning and session headers, with the
// event-queue requests of one queue and agent session run one at a time.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/http/picture_fetch.hpp"
#include "bridge/session/state.hpp"
#include "codec/llsd.hpp"
#include "commands/proxy.hpp"
#include "core/runtime.hpp"

namespace zoph::commands {

namespace asio = boost::asio;

namespace {

// A lock that can be awaited: a channel with room for one token.
using AsyncLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Guards the map alone. It is released before anyone waits on a lock taken from the map, so a long
// wait never blocks other keys.
std::mutex g_done_locks_mutex;
std::map<std::string, std::shared_ptr<AsyncLock>> g_done_locks;  // entries are never removed

// Gives the same lock for the same key: the first call inserts an empty pointer and fills it,
// later calls share it. The channel runs on the runtime's executor, not on that of the calling
// request.
std::shared_ptr<AsyncLock> done_lock(const std::string& key) {
    std::lock_guard lock(g_done_locks_mutex);
    auto& slot = g_done_locks[key];
    if (!slot) slot = std::make_shared<AsyncLock>(runtime().get_executor(), 1);
    return slot;
}

// Releases the held lock on every way out of the call, cancellation included.
struct LockHold {
    // Empty until the token is really in the channel, so a call that ends while still waiting does
    // not take out another holder's token.
    std::shared_ptr<AsyncLock> lock;
    ~LockHold() {
        // Taking the token out makes room, which lets the next waiting send complete.
        if (lock) lock->try_receive([](boost::system::error_code) {});
    }
};

// The pointer leads into `params` and is valid only as long as that is. Null means the key is
// missing or params is not an object; a key holding JSON null still gives a pointer.
const Json* member(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// A string gives its text, a number its decimal text, anything else the empty text.
std::string text_of(const Json& params, const char* key) {
    const Json* v = member(params, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return v->dump();
    return {};
}

// 45 gives 45; -1, 45.0 and "45" give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& params, const char* key) {
    const Json* v = member(params, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const std::int64_t i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

// Only JSON true counts; 1 and "true" do not.
bool is_true(const Json& params, const char* key) {
    const Json* v = member(params, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Changes ASCII letters only and so does not depend on the locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// Runs one HTTP request for the page: read the parameters, check the target, choose port and
// address from them or from the circuit, pin, wait for a turn if needed, then send.
asio::awaitable<CommandResult> bridge_proxy(Args args) {
    const Json params = args.opt_json("params").value_or(Json::object());
    auto app = args.app();

    std::string method = upper(text_of(params, "method"));
    if (method.empty()) method = "POST";
    const std::string raw_url = text_of(params, "url");
    if (raw_url.empty()) co_return CommandResult::fail("url required");
    const std::string url = normalize_cap_url(raw_url);
    // Comes before any name is resolved or lock taken. The request also carries
    // block_private_targets for the executor.
    if (auto complaint = reject_private_target(url)) co_return CommandResult::fail("Proxy target refused: " + *complaint);

    // Other methods get an empty body whatever was passed, and so never take the lock below, which
    // depends on the body.
    const std::string body = method == "POST" ? text_of(params, "body") : std::string();
    std::string content_type = text_of(params, "contentType");
    if (content_type.empty()) content_type = "application/llsd+xml";
    const std::string session_key = text_of(params, "sessionId");
    const bool pre_circuit = is_true(params, "preCircuit");
    const std::uint16_t udp_port = static_cast<std::uint16_t>(non_negative_integer(params, "udpListenPort").value_or(0) & 0xFFFF);
    const Json* pin_flag = member(params, "pinSimIp");
    // Pinning is on unless the flag is JSON false; a missing flag or the text "false" leaves it
    // on.
    const bool pin_sim_ip = !(pin_flag && pin_flag->is_boolean() && !pin_flag->get<bool>());
    const std::string sim_ip_param = text_of(params, "simIp");
    const std::string agent_session_id = trim(text_of(params, "agentSessionId"));
    const bool parse_llsd = is_true(params, "parseLlsd");
    std::uint64_t timeout_sec = 45;
    // Without a whole number it stays 45 seconds; 5 becomes 10 and 300 becomes 95.
    if (auto t = non_negative_integer(params, "timeoutSec")) timeout_sec = std::clamp<std::uint64_t>(*t, 10, 95);

    std::shared_ptr<Circuit> circuit;
    if (!session_key.empty() && app) circuit = app->circuit_by_session(session_key);
    std::uint16_t effective_port = 0;
    // Before a circuit the port is 0 even if one was given. Otherwise a given port wins over the
    // circuit's own, and 0 means the port header is left out.
    if (!pre_circuit) effective_port = udp_port != 0 ? udp_port : (circuit ? circuit->local_port() : 0);
    std::string sim_ip;
    // A given address wins over that of the session's circuit; with neither, the text stays empty.
    if (!sim_ip_param.empty()) sim_ip = json_to_ip_string(Json(sim_ip_param));
    else if (circuit) sim_ip = circuit->sim_address().address().to_string();

    std::vector<std::pair<std::string, std::string>> headers;
    if (!agent_session_id.empty()) headers.emplace_back("X-SecondLife-Session-ID", agent_session_id);
    if (effective_port != 0) headers.emplace_back("X-SecondLife-UDP-Listen-Port", std::to_string(effective_port));

    std::string pin_ip = pin_sim_ip ? sim_ip : std::string();
    auto pinned = co_await resolve_pinned_address(url, std::move(pin_ip));

    // Declared outside the branch so that the lock is held through the request and the building of
    // the answer, until the call ends.
    LockHold hold;
    if (body.find("<key>done</key>") != std::string::npos) {
        // The agent session is part of the key, so requests to one URL from different sessions do
        // not wait for each other.
        auto lock = done_lock(normalize_cap_url(url) + "|" + agent_session_id);
        // Completes at once when the channel is empty; a second request with the same key waits
        // here until the first one's LockHold takes its token out.
        co_await lock->async_send(boost::system::error_code{}, asio::use_awaitable);
        hold.lock = std::move(lock);
    }

    HttpRequest req;
    req.pin = pinned.first;
    req.timeout = std::chrono::seconds(timeout_sec);
    req.user_agent = app ? app->user_agent : std::string();
    req.method = method;
    req.url = url;
    req.body = body;
    req.content_type = content_type;
    req.headers = std::move(headers);
    req.block_private_targets = true;
    auto outcome = co_await execute_http_request(std::move(req));
    // Only a request without a response fails here. An HTTP error status is a normal answer, for
    // the page to judge by "status".
    if (!outcome) co_return CommandResult::fail(outcome.error);

    Json answer{{"status", outcome->status},
                {"contentType", outcome->content_type},
                {"body", outcome->body},
                {"effectiveUrl", outcome->url},
                {"redirectCount", outcome->redirects},
                {"requestBytes", body.size()},
                {"responseBytes", outcome->body.size()},
                {"udpListenPort", effective_port},
                {"simPinnedIp", pinned.second}};
    if (parse_llsd) {
        auto decoded = decode_response_body(outcome->body, outcome->content_type);
        // "parsed" is null when decoding fails and missing when it was not asked for; the raw body
        // is in the answer in both cases.
        answer["parsed"] = decoded.ok ? std::move(decoded.value) : Json();
    }
    co_return answer;
}

// A picture the page shows from outside, fetched through the guard: {contentType, url}, the page
// taking its bytes at `url` of its own origin.
asio::awaitable<CommandResult> bridge_picture(Args args) {
    auto picture = co_await fetch_picture(args.app()->user_agent, args.text("url"));
    if (!picture) co_return CommandResult::fail(picture.error);
    co_return std::move(*picture);
}

std::span<const CommandEntry> proxy_commands() {
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_proxy", bridge_proxy),
        async_command("bridge_picture", bridge_picture),
    };
    return kRows;
}

}  // namespace zoph::commands
