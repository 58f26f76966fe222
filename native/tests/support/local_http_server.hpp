#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each request is handed to a function that
// writes the raw response bytes itself (so tests can send odd heads, stall or close).
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace zoph::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Handler = std::function<void(const Request&, asio::ip::tcp::socket&)>;

inline void write_raw(asio::ip::tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
}

inline std::string simple_response(int status, const std::string& body, const std::string& extra_headers = {},
                                   const std::string& content_type = "text/plain") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers +
           "\r\n" + body;
}

class LocalHttpServer {
public:
    explicit LocalHttpServer(Handler handler)
        : handler_(std::move(handler)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~LocalHttpServer() {
        stopping_ = true;
        boost::system::error_code ec;
        {
            // Wake the blocking accept.
            asio::ip::tcp::socket poke(io_);
            poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        thread_.join();
        acceptor_.close(ec);
        // Each worker owns its socket: only a shutdown, on the server's own duplicate of the
        // descriptor, wakes the ones still blocked in a read. Closing their sockets from here
        // would race with their own close (the descriptor freed twice, or a reused one closed).
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            for (int fd : wake_fds_)
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();  // without the lock: a worker may still record a request
        for (int fd : wake_fds_)
            if (fd >= 0) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*sock, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mutex_);
            const std::size_t slot = wake_fds_.size();
            wake_fds_.push_back(::dup(sock->native_handle()));
            workers_.emplace_back([this, sock, slot] {
                serve(*sock);
                // The connection ends with the worker: the duplicate would keep it open.
                std::lock_guard lock(mutex_);
                if (wake_fds_[slot] >= 0) ::close(wake_fds_[slot]);
                wake_fds_[slot] = -1;
            });
        }
    }
    void serve(asio::ip::tcp::socket& sock) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            Request req;
            boost::system::error_code ec;
            http::read(sock, buffer, req, ec);
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            handler_(req, sock);
            if (!sock.is_open()) return;
        }
    }

    Handler handler_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<int> wake_fds_;  // a duplicate of each connection's descriptor, -1 once it ended
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

}  // namespace zoph::testing

namespace zoph::testing {
// Writes the bytes and closes the connection.
inline void respond(asio::ip::tcp::socket& s, const std::string& bytes) {
    write_raw(s, bytes);
    boost::system::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s.close(ec);
}
// Blocks until the peer closes the connection.
inline void wait_for_close(asio::ip::tcp::socket& s) {
    char c;
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(&c, 1), ec);
    s.close(ec);
}
}  // namespace zoph::testing
