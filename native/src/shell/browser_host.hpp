#pragma once
// The browser host: the page and its command channel served on 127.0.0.1 only, for a browser on
// this machine. The page's files carry no secret and are served to any request whose Host (and
// Origin, when sent) names this listener. The command channel, the WebSocket at /ipc, needs the
// random token of the printed address: the page keeps it from its address and offers it as a
// WebSocket subprotocol. No cookie is used, since cookies are shared by every port of a host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "shell/web_content.hpp"

namespace zoph {

// Connections that have not shown the token: how many may be open at once (past that the oldest
// is closed), how long one may wait between requests, and how long a new one may take to send
// its first request (at most the former).
struct BrowserHostLimits {
    std::size_t max_unauthenticated = 64;
    std::chrono::milliseconds unauthenticated_idle{5000};
    std::chrono::milliseconds first_request{2000};
};

class BrowserHost {
public:
    explicit BrowserHost(AssetSource assets = embedded_assets(), BrowserHostLimits limits = {});
    ~BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and serves on the runtime. Returns an error text
    // or the empty text.
    std::string start(std::uint16_t port);
    // Stops accepting and closes the open page channels.
    void stop();

    std::uint16_t port() const;
    const std::string& token() const;
    // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string url() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The bytes queued for every page channel now, not yet written, and how many channels were let go
// for not reading (for tests).
struct PageChannelCounts {
    std::uint64_t queued_bytes = 0;
    std::uint64_t let_go = 0;
};
PageChannelCounts page_channel_counts();

// How long the accept loop waits after a failed accept, given its previous pause: nothing for a
// failure of one connection, a pause growing from 50 ms to a second while the process is out of
// descriptors or memory (the waiting connection then stays queued and the listener readable).
std::chrono::milliseconds browser_host_accept_pause(const boost::system::error_code& ec, std::chrono::milliseconds previous);

// `zoph-client --serve`: starts the host, prints "serving <url>" on stdout and serves until
// SIGINT, SIGTERM or the page's exit request. Returns the process exit code.
int run_browser_host(std::uint16_t port);

}  // namespace zoph
