// One XML-RPC call to the grid's currency helper.
#include "bridge/http/xmlrpc_call.hpp"

#include "bridge/http/http.hpp"
#include "bridge/session/state.hpp"
#include "codec/xmlrpc.hpp"
#include "options.hpp"

namespace zoph {

// Builds the request in one coroutine and sends it in the other, which turns a transport failure
// or a non-2xx status into error text and leaves any other reply to the XML-RPC parser.
boost::asio::awaitable<HttpRequest> xmlrpc_post(const AppState& app, std::string url, std::string body,
                                                std::chrono::seconds timeout, bool secret) {
    HttpRequest req;
    req.method = "POST";
    // Must come before the move below, which would leave the check without the address.
    req.pin = co_await check_outbound_target(url);
    req.url = std::move(url);
    req.body = std::move(body);
    req.content_type = "text/xml";
    req.timeout = timeout;
    req.user_agent = app.user_agent;
    req.secret_body = secret;
    req.block_private_targets = !allow_private_hosts();
    co_return req;
}

boost::asio::awaitable<XmlRpcReply> xmlrpc_call(std::shared_ptr<AppState> app, std::string url, std::string method,
                                                std::string members, bool secret) {
    std::string body = xmlrpc_request_body(method, members);
    // The body is already built from this text, so this copy need not outlive the wait for the
    // reply.
    wipe_text(members);
    auto res = co_await execute_http_request(co_await xmlrpc_post(*app, url, std::move(body), std::chrono::seconds(60), secret));
    XmlRpcReply out;
    if (!res) {
        out.error = "Currency service error: " + res.error;
        co_return out;
    }
    // A 204 goes on to the parser, while a 500 gives "Currency service HTTP 500" and its body is
    // not read.
    if (res->status < 200 || res->status > 299) {
        out.error = "Currency service HTTP " + std::to_string(res->status);
        co_return out;
    }
    co_return parse_xmlrpc_response(res->body);
}

}  // namespace zoph
