#pragma once
// The browser host: the page and its command channel served on 127.0.0.1 only, for a browser on
// this machine. The first request carries the random token printed at start-up and trades it
// for a same-site, HTTP-only cookie; every later request and the WebSocket at /ipc need that
// cookie, and Host and Origin must name this listener.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/web_content.hpp"

namespace zoph {

class BrowserHost {
public:
    explicit BrowserHost(AssetSource assets = embedded_assets());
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
    std::string cookie_name() const;
    // "http://127.0.0.1:PORT/?token=TOKEN"
    std::string url() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// `zoph-client --serve`: starts the host, prints "serving <url>" on stdout and serves until
// SIGINT, SIGTERM or the page's exit request. Returns the process exit code.
int run_browser_host(std::uint16_t port);

}  // namespace zoph
