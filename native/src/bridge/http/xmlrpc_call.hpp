#pragma once
// One XML-RPC call (the currency helper's): posts the method with the given struct members and
// reads the reply's struct.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "bridge/http/http.hpp"
#include "codec/xmlrpc.hpp"

namespace zoph {

struct AppState;

// The POST of an XML-RPC body: text/xml, our user agent, the outbound guard's check and pin.
// `secret` keeps the body from any redirect to another origin or down to http.
boost::asio::awaitable<HttpRequest> xmlrpc_post(const AppState& app, std::string url, std::string body,
                                                std::chrono::seconds timeout, bool secret);

// `members` is the already-formed member text (xmlrpc_*_member). Set `secret` when the body
// carries a password, so that no redirect takes it to another origin. Errors: "Currency
// service error: {error}", "Currency service HTTP {status}", or the reader's error text.
boost::asio::awaitable<XmlRpcReply> xmlrpc_call(std::shared_ptr<AppState> app, std::string url, std::string method,
                                                std::string members, bool secret = false);

}  // namespace zoph
