#pragma once
// The command line: --enablelogfiles, --serve [--port N], --allow-private-hosts,
// --statistics-feed URL, --events-calendar URL, --automation, --help, nothing else.
#include <cstdint>
#include <string>

namespace zoph {

struct Options {
    bool enable_log_files = false;
    bool serve = false;
    std::uint16_t port = 0;  // 0: any free port
    bool allow_private_hosts = false;
    std::string statistics_feed;  // an http(s) address, or "" for the grid's own setting
    std::string events_calendar;  // an http(s) address, or "" for the main grid's calendar
    // The window lets a WebDriver session (WebKitWebDriver) drive its page: for tests only, and
    // never on unless named on the command line.
    bool automation = false;
    bool help = false;            // --help or -h: print the usage and start nothing
};

// What the client takes on its command line, for --help and after a mistake.
extern const char* const kUsage;

// Returns false with an error text for anything else on the command line.
bool parse_options(int argc, const char* const* argv, Options& out, std::string& error);

// Process-wide: lifts the refusal of loopback and private targets. Set once at start-up from
// the command line; the page cannot change it.
bool allow_private_hosts();
void set_allow_private_hosts(bool on);

// Process-wide: the statistics feed named on the command line ("" when none was), and its
// "scheme://host[:port]" origin for the page's content policy. Set once at start-up.
std::string statistics_feed_setting();
std::string statistics_feed_setting_origin();
void set_statistics_feed_setting(std::string url);

// Process-wide: the events calendar page named on the command line ("" when none was), and its
// origin for the page's content policy (frame-src). Set once at start-up.
std::string events_calendar_setting();
std::string events_calendar_setting_origin();
void set_events_calendar_setting(std::string url);

}  // namespace zoph
