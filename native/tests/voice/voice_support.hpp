#pragma once
// What the voice media tests share: a plain HTTP POST to the test grid, and a provisioning body.
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "codec/llsd.hpp"

namespace zoph::voice_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Reply {
    int status = 0;
    Json body;
};

inline Reply post(const std::string& url, const std::string& body) {
    const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
    const std::string port = rest.substr(0, rest.find('/'));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))});
    http::request<http::string_body> req{http::verb::post, rest.substr(rest.find('/')), 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/llsd+xml");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    Reply out{static_cast<int>(res.result_int()), Json()};
    if (!res.body().empty()) {
        auto decoded = decode_response_body(res.body(), "application/llsd+xml");
        if (decoded.ok) out.body = decoded.value;
    }
    return out;
}

inline std::string offer_body(const std::string& sdp, const std::string& extra = "<key>channel_type</key><string>local</string>") {
    return "<?xml version=\"1.0\"?><llsd><map><key>jsep</key><map><key>type</key><string>offer</string><key>sdp</key><string>" +
           llsd_escape(sdp) + "</string></map>" + extra + "<key>voice_server_type</key><string>webrtc</string></map></llsd>";
}

}  // namespace zoph::voice_test
