// The parcel music stream's address, judged in the core before the page may play it: this
// machine and its networks are refused (as written and as names resolve), unless private hosts
// are allowed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "bridge/http/guard.hpp"
#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "options.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;

CommandResult check(const std::string& url) {
    start_runtime();
    std::promise<CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch_command("sl_parcel_music_check", Json{{"url", url}}, [&p](const CommandResult& r) { p.set_value(r); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << url;
    return f.get();
}

struct MusicStream : ::testing::Test {
    void SetUp() override {
        const std::map<std::string, std::vector<std::string>> dns{{"radio.example", {"93.184.216.40"}},
                                                                  {"lan-radio.example", {"93.184.216.41", "192.168.1.9"}},
                                                                  {"nas.example", {"10.0.0.7"}},
                                                                  {"localhost", {"127.0.0.1"}}};
        set_resolver_for_tests([dns](std::string host, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
            ResolveAnswer a;
            auto it = dns.find(host);
            if (it == dns.end()) a.error = "no such host";
            else
                for (const auto& s : it->second) a.addresses.push_back(asio::ip::make_address(s));
            co_return a;
        });
    }
    void TearDown() override {
        set_resolver_for_tests(nullptr);
        set_allow_private_hosts(false);
    }
};

TEST_F(MusicStream, PrivateAddressesAreRefusedUnlessAllowed) {
    const struct {
        const char* url;
        bool plays;
        bool plays_when_allowed;
    } rows[] = {
        {" http://radio.example:8000/stream ", true, true},
        {"https://93.184.216.5/live.mp3", true, true},
        {"http://[2606:2800::5]/live", true, true},
        {"https://203.0.113.5/live.mp3", false, true},  // documentation ranges reach no one
        {"http://[2001:db8::5]/live", false, true},
        {"http://10.1.2.3/music.mp3", false, true},
        {"http://127.0.0.1:8000/music.mp3", false, true},
        {"http://192.168.0.10/music.mp3", false, true},
        {"http://169.254.169.254/latest", false, true},
        {"http://[::1]/music.mp3", false, true},
        {"http://[::ffff:10.0.0.1]/music.mp3", false, true},
        {"http://2130706433/music.mp3", false, true},
        {"http://localhost:8000/music.mp3", false, true},
        {"http://nas.example/music.mp3", false, true},
        {"http://lan-radio.example/music.mp3", false, true},
        {"http://unknown.example/music.mp3", false, false},
        {"ftp://radio.example/music.mp3", false, false},
        {"file:///etc/passwd", false, false},
        {"", false, false},
        {"not a url", false, false},
    };
    for (bool allowed : {false, true}) {
        set_allow_private_hosts(allowed);
        for (const auto& row : rows) {
            const auto r = check(row.url);
            EXPECT_EQ(r.ok, allowed ? row.plays_when_allowed : row.plays) << row.url << (allowed ? " (allowed)" : "");
            if (r.ok) {
                std::string trimmed = row.url;
                trimmed.erase(0, trimmed.find_first_not_of(' '));
                trimmed.erase(trimmed.find_last_not_of(' ') + 1);
                EXPECT_EQ(r.value["url"], trimmed);
            } else {
                EXPECT_FALSE(r.error.empty()) << row.url;
            }
        }
    }
}

}  // namespace
}  // namespace zoph
