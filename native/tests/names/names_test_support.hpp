#pragma once
// Helpers of the names tests: the events emitted since a mark, and what the stand-in simulator
// of a LiveSession received.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "codec/mod.hpp"
#include "support/eq_test_support.hpp"

namespace zoph::testing {

// The events emitted from `from` on.
inline std::vector<std::pair<std::string, Json>> since(EventLog& log, std::size_t from) {
    auto all = log.all();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Every message the stand-in simulator received until nothing came for 200 ms.
inline std::vector<Json> drain(LiveSession& s) {
    std::vector<Json> out;
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
        pollfd pfd{s.sim_socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) return out;
        boost::system::error_code ec;
        asio::ip::udp::endpoint from;
        std::size_t n = s.sim_socket.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return out;
        if (auto m = decode_message(*s.circuit->message_template(), std::span<const std::uint8_t>(buf.data(), n)))
            out.push_back(*m);
    }
}

// The bytes of a received Variable field, NUL included.
inline std::string raw(const Json& v) {
    auto bytes = json_to_bytes(&v);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace zoph::testing
