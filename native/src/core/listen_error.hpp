#pragma once
// The words for a port that cannot be listened on, printed at start-up by the browser host and the
// test grid: what a person can do about it, never the library's own text and source location.
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace zoph {

// `option` is the command-line option that chooses the port ("--port").
inline std::string listen_failure_text(std::uint16_t port, const boost::system::error_code& ec, std::string_view option) {
    const std::string p = std::to_string(port);
    if (ec == boost::asio::error::address_in_use)
        return "Port " + p + " is already in use; choose another with " + std::string(option) + " or leave it out.";
    if (ec == boost::asio::error::access_denied)
        return "Port " + p + " needs rights this user does not have; choose another with " + std::string(option) +
               " or leave it out.";
    return "Cannot listen on 127.0.0.1:" + p + ": " + ec.message() + ".";
}

}  // namespace zoph
