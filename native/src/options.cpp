/*
 * Turns the command line into an Options value and holds the few settings that are read later
 * across the process. parse_options writes only to the struct and error text it is given; its
 * caller hands accepted values on through the setters. The private-hosts flag is an atomic, while
 * the two addresses share one mutex and are handed out as copies. Their origins are worked out
 * from the stored address on each call.
 */
#include "options.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "bridge/http/guard.hpp"

namespace zoph {

namespace {
std::atomic<bool> g_allow_private{false};
std::mutex g_feed_mutex;
std::string g_feed;      // guarded by g_feed_mutex
std::string g_calendar;  // guarded by g_feed_mutex

// "scheme://host[:port]" of an http or https address with a host; "" for anything else.
std::string web_origin(std::string_view url) {
    // An empty result doubles as the validity test in parse_options. Only scheme, host and an
    // explicit port go into the result, so a path or query in the address is dropped.
    auto p = parse_url(url);
    if (!p || p->host.empty() || (p->scheme != "http" && p->scheme != "https")) return {};
    std::string origin = p->scheme + "://" + p->host;
    if (p->port) origin += ":" + std::to_string(*p->port);
    return origin;
}
}  // namespace

const char* const kUsage =
    "usage: zoph-client [--enablelogfiles] [--serve [--port N]] [--allow-private-hosts] [--statistics-feed URL]\n"
    "                   [--events-calendar URL] [--automation]\n"
    "\n"
    "  --serve                serve the client to a browser on 127.0.0.1 instead of opening a window;\n"
    "                         prints the address to open\n"
    "  --port N               the port for --serve (0, the default, takes any free port)\n"
    "  --allow-private-hosts  allow grids on this machine or the local network\n"
    "  --statistics-feed URL  where the world map reads the number of residents online\n"
    "  --events-calendar URL  the events calendar page the News view shows, on every grid\n"
    "  --enablelogfiles       keep the diagnostic log in a file\n"
    "  --automation           let a WebDriver session drive the window (for tests)\n"
    "  --help, -h             show this help\n";

// Relaxed order is enough because no other data is published through this flag.
bool allow_private_hosts() { return g_allow_private.load(std::memory_order_relaxed); }
void set_allow_private_hosts(bool on) { g_allow_private.store(on); }

std::string statistics_feed_setting() {
    // The copy is made under the lock, so a caller never holds a reference to a string that a
    // setter may replace.
    std::lock_guard lock(g_feed_mutex);
    return g_feed;
}
std::string statistics_feed_setting_origin() { return web_origin(statistics_feed_setting()); }
void set_statistics_feed_setting(std::string url) {
    std::lock_guard lock(g_feed_mutex);
    g_feed = std::move(url);
}

std::string events_calendar_setting() {
    std::lock_guard lock(g_feed_mutex);
    return g_calendar;
}
std::string events_calendar_setting_origin() { return web_origin(events_calendar_setting()); }
void set_events_calendar_setting(std::string url) {
    std::lock_guard lock(g_feed_mutex);
    g_calendar = std::move(url);
}

// Stops at the first mistake, leaving in out whatever was set before it. A repeated option takes
// its last value, and --help does not end the scan, so a bad argument after it still fails.
bool parse_options(int argc, const char* const* argv, Options& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i] ? argv[i] : "";
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--enablelogfiles") {
            out.enable_log_files = true;
        } else if (a == "--serve") {
            out.serve = true;
        } else if (a == "--allow-private-hosts") {
            out.allow_private_hosts = true;
        } else if (a == "--automation") {
            out.automation = true;
        } else if (a == "--statistics-feed" || a == "--events-calendar") {
            // The value is checked before ++i consumes it, so a missing or unusable address is
            // reported under the option's own name.
            if (i + 1 >= argc || web_origin(argv[i + 1] ? argv[i + 1] : "").empty()) {
                error = std::string(a) + " needs an http or https address";
                return false;
            }
            (a == "--statistics-feed" ? out.statistics_feed : out.events_calendar) = argv[++i];
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            std::string_view v;
            if (a == "--port") {
                if (i + 1 >= argc) {
                    error = "--port needs a number";
                    return false;
                }
                v = argv[++i];
            } else {
                // Skips the seven characters of "--port=", so "--port=8080" leaves "8080".
                v = a.substr(7);
            }
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            // The whole text must be digits: "80x" stops before its end, and an empty value or
            // "-1" does not parse. The range check keeps the cast below from cutting the number,
            // as 65536 would become 0.
            if (ec != std::errc() || p != v.data() + v.size() || port > 65535) {
                error = "--port needs a number from 0 to 65535";
                return false;
            }
            out.port = static_cast<std::uint16_t>(port);
        } else {
            error = "unknown argument: " + std::string(a);
            return false;
        }
    }
    // Checked after the loop so that the order of the options does not matter. An explicit "--port
    // 0" passes without --serve, since it equals the default.
    if (out.port != 0 && !out.serve) {
        error = "--port goes with --serve";
        return false;
    }
    if (out.automation && out.serve) {
        error = "--automation goes with the window, not with --serve";
        return false;
    }
    return true;
}

}  // namespace zoph
