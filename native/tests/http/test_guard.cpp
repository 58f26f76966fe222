/*
 * Tests the checks an outgoing request passes: which addresses count as private, which URLs and
 * resolved names are refused, how capability URLs are tidied and pinned to an address, and what a
 * redirect may carry along. Coroutines are run to completion on the shared runtime, and name
 * lookups are answered from a table, so the addresses a test sees are its own choice. The
 * private-host switch, the resolver and the list of own interface addresses are global state set
 * through free functions. A test that changes one of them puts it back at its end, because later
 * tests count on private targets being refused.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <map>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/guard.hpp"
#include "bridge/http/http.hpp"
#include "support/local_http_server.hpp"
#include "options.hpp"
#include "core/runtime.hpp"

namespace zoph {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

// Spawns the coroutine on the shared runtime and blocks on its future, so a test can use the
// result in a plain expression. An exception thrown inside is rethrown by get(). Call it from the
// test thread: on a runtime thread get() would block the very thread that may have to resume the
// coroutine.
template <class T>
T run(asio::awaitable<T> a) {
    // Done on each call, so no test depends on an earlier one having started the runtime.
    start_runtime();
    return asio::co_spawn(runtime(), std::move(a), asio::use_future).get();
}

// Scripted name resolution: host -> addresses; unknown hosts fail.
struct FakeDns {
    // Replaces the global resolver from construction on, so the object has to exist before the
    // first lookup. The table is copied into the closure and the port argument is ignored. The
    // coroutine reads the table through that closure, so the resolver has to stay installed until
    // the lookup is finished.
    explicit FakeDns(std::map<std::string, std::vector<std::string>> table) {
        set_resolver_for_tests([table](std::string host, std::uint16_t) -> asio::awaitable<ResolveAnswer> {
            ResolveAnswer a;
            auto it = table.find(host);
            // A missing host is an error, while a host listed with no addresses is a successful
            // but empty answer; ResolvedTargets expects different words for the two.
            if (it == table.end()) {
                a.error = "no such host";
                co_return a;
            }
            // Keeps the table's order, which matters where the first suitable address is picked.
            // make_address throws on malformed text, so a typo in a table shows up as an exception
            // from run().
            for (const auto& s : it->second) a.addresses.push_back(make_address(s));
            co_return a;
        });
    }
    // Clears the resolver rather than restoring a previous one, so two of these must not overlap
    // in time.
    ~FakeDns() { set_resolver_for_tests(nullptr); }
};

TEST(AddressGuard, ClassifiesAddresses) {
    struct Case {
        const char* ip;
        // Wider than the private ranges proper: also true for loopback, link-local, unspecified,
        // multicast and broadcast addresses.
        bool is_private;
    } cases[] = {
        {"0.0.0.0", true},          {"10.1.2.3", true},          {"100.63.255.255", false},
        {"100.64.0.0", true},       {"100.127.255.255", true},   {"100.128.0.0", false},
        {"127.0.0.1", true},        {"169.254.1.1", true},       {"172.15.255.255", false},
        {"172.16.0.1", true},       {"172.31.255.255", true},    {"172.32.0.0", false},
        {"192.168.0.1", true},      {"255.255.255.255", true},   {"224.0.0.1", true},
        {"8.8.8.8", false},         {"::", true},                {"::1", true},
        {"fe80::1", true},          {"febf::1", true},           {"fec0::1", false},
        {"fc00::1", true},          {"fdff::1", true},           {"::ffff:192.168.1.1", true},
        {"::ffff:8.8.8.8", false},  {"::10.0.0.1", true},        {"64:ff9b::a00:1", true},
        {"64:ff9b::808:808", false}, {"2002:808:808::1", false}, {"2002:c0a8:101::1", true},
        {"2001:0:ffff:ffff::f5ff:fefe", true},                   {"2001:4860::8888", false},
        {"223.255.255.255", false}, {"239.255.255.250", true},   {"240.0.0.1", true},
        {"ff02::1", true},          {"ff0e::101", true},         {"::ffff:224.0.0.251", true},
        // Special-purpose ranges that are not globally reachable, their edges, and the registry's
        // reachable entries inside them.
        {"192.0.0.0", true},        {"192.0.0.8", true},         {"192.0.0.9", false},
        {"192.0.0.10", false},      {"192.0.0.170", true},       {"192.0.0.255", true},
        {"192.0.1.0", false},       {"192.0.2.1", true},         {"192.0.3.0", false},
        {"198.17.255.255", false},  {"198.18.0.0", true},        {"198.19.255.255", true},
        {"198.20.0.0", false},      {"198.51.100.7", true},      {"198.51.101.0", false},
        {"203.0.113.200", true},    {"203.0.114.0", false},      {"192.88.99.1", false},
        {"::ffff:192.0.2.1", true}, {"::ffff:198.18.5.5", true}, {"::ffff:203.0.113.9", true},
        {"::ffff:192.0.0.9", false}, {"64:ff9b::c633:6401", true}, {"2002:cb00:7101::1", true},
        {"2001:db8::1", true},      {"2001:db8:ffff::1", true},  {"2001:db9::1", false},
        {"100::1", true},           {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::1", true},
        {"100:0:0:2::1", false},    {"64:ff9b:1::1", true},      {"64:ff9b:1:ffff::1", true},
        {"64:ff9b:2::1", false},    {"2001::1", true},           {"2001:1::1", false},
        {"2001:1::2", false},       {"2001:1::4", true},         {"2001:2::1", true},
        {"2001:3::1", false},       {"2001:4:112::1", false},    {"2001:4:113::1", true},
        {"2001:10::1", true},       {"2001:20::1", false},       {"2001:2f:ffff::1", false},
        {"2001:30::1", false},      {"2001:1ff::1", true},       {"2001:200::1", false},
        {"3fff::1", true},          {"3fff:fff::1", true},       {"3fff:1000::1", false},
        {"5f00::1", true},          {"2606:4700::1111", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_address(make_address(c.ip)), c.is_private) << c.ip;
}

// One list for both roads out: the URL guard and the simulator address check refuse the same
// addresses with their usual words, before anything is sent, and the switch lifts both.
TEST(AddressGuard, SpecialPurposeAndOwnAddressesAreRefusedForHttpAndCircuits) {
    // A public address standing in for an address of this machine's own interfaces.
    set_own_interface_addresses_for_tests({make_address("127.0.0.1"), make_address("198.50.1.7"),
                                           make_address("2606:4700::7")});
    // Two spellings are needed because a URL puts an IPv6 address in brackets, while the complaint
    // and make_address use it without them.
    struct Case {
        const char* host;  // as written in a URL
        const char* ip;
    } refused[] = {
        {"192.0.0.1", "192.0.0.1"},       {"192.0.2.1", "192.0.2.1"},       {"198.18.0.1", "198.18.0.1"},
        {"198.19.200.1", "198.19.200.1"}, {"198.51.100.1", "198.51.100.1"}, {"203.0.113.1", "203.0.113.1"},
        {"10.9.9.9", "10.9.9.9"},         {"198.50.1.7", "198.50.1.7"},     {"[::ffff:198.50.1.7]", "::ffff:198.50.1.7"},
        {"[::ffff:203.0.113.1]", "::ffff:203.0.113.1"}, {"[2001:db8::5]", "2001:db8::5"}, {"[100::5]", "100::5"},
        {"[64:ff9b:1::5]", "64:ff9b:1::5"}, {"[2606:4700::7]", "2606:4700::7"},
    };
    // Set explicitly, so the refusals below do not depend on what ran before.
    set_allow_private_hosts(false);
    for (const auto& c : refused) {
        const std::string url = std::string("http://") + c.host + ":9000/cap";
        // No complaint becomes an empty string here, so an address let through by mistake shows as
        // a text mismatch.
        EXPECT_EQ(reject_private_target(url).value_or(""), std::string("target is a private/loopback address: ") + c.ip);
        const auto a = make_address(c.ip);
        // The simulator check is tried on the IPv4 rows; the mapped and native IPv6 rows are
        // covered by the URL guard alone.
        if (a.is_v4()) { EXPECT_FALSE(sim_target_allowed({a, 13000})) << c.ip; }
    }
    for (const char* ip : {"192.0.0.9", "198.50.1.8", "8.8.8.8"}) {
        EXPECT_FALSE(reject_private_target(std::string("http://") + ip + "/")) << ip;
        EXPECT_TRUE(sim_target_allowed({make_address(ip), 13000})) << ip;
    }
    // The names themselves look harmless, so these refusals can come only from the addresses
    // behind them.
    FakeDns dns({{"own.test", {"198.50.1.7"}}, {"doc.test", {"2001:db8::9"}}});
    EXPECT_EQ(run(check_redirect_target("https://own.test/")).error, "target resolves to a private/loopback address: 198.50.1.7");
    EXPECT_EQ(run(check_redirect_target("https://doc.test/")).error, "target resolves to a private/loopback address: 2001:db8::9");
    // The outbound check yields an empty result where the redirect check gives a reason.
    EXPECT_FALSE(run(check_outbound_target("https://own.test/")));

    set_allow_private_hosts(true);
    for (const auto& c : refused) {
        EXPECT_FALSE(reject_private_target(std::string("http://") + c.host + "/")) << c.host;
        const auto a = make_address(c.ip);
        if (a.is_v4()) { EXPECT_TRUE(sim_target_allowed({a, 13000})) << c.ip; }
    }
    EXPECT_TRUE(run(check_redirect_target("https://own.test/")));
    // Never a unicast host, whatever the switch says.
    EXPECT_FALSE(sim_target_allowed({make_address("255.255.255.255"), 13000}));
    // The next test expects the machine's real interface list, so the made-up one must not linger,
    // nor the lifted switch.
    set_allow_private_hosts(false);
    set_own_interface_addresses_for_tests({});
}

// Looks for loopback alone, since the other interface addresses differ from machine to machine.
TEST(AddressGuard, OwnInterfacesAreReadFromTheSystem) {
    const auto own = own_interface_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), make_address("127.0.0.1")), own.end());
}

TEST(AddressGuard, RejectsUrlsAsWritten) {
    struct Case {
        const char* url;
        const char* complaint;  // empty: pass
    } cases[] = {
        {"http://127.0.0.1/x", "target is a private/loopback address: 127.0.0.1"},
        {"http://[::1]:8080/x", "target is a private/loopback address: ::1"},
        {"http://2130706433/", "target is a private/loopback address: 127.0.0.1"},
        {"http://0x7f.1/", "target is a private/loopback address: 127.0.0.1"},
        {"https://[::ffff:10.0.0.1]/", "target is a private/loopback address: ::ffff:10.0.0.1"},
        {"ftp://example.com/file", "scheme not allowed: ftp"},
        {"file:///etc/passwd", "scheme not allowed: file"},
        {"http://LOCALHOST:9000/", "target resolves to localhost"},
        {"http://app.localhost/", "target resolves to localhost"},
        {"http://localhost./", "target resolves to localhost"},
        {"https://example.com/cap/1", ""},
        {"http://8.8.8.8/", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reject_private_target(c.url).value_or(""), c.complaint) << c.url;
    // The switch lifts the address rule but not the scheme rule, which is why ftp is still
    // refused.
    set_allow_private_hosts(true);
    EXPECT_FALSE(reject_private_target("http://127.0.0.1/x"));
    EXPECT_EQ(reject_private_target("ftp://127.0.0.1/x").value_or(""), "scheme not allowed: ftp");
    set_allow_private_hosts(false);
}

// Compares the two checks on the same names. The strict one, for redirects, refuses a host as soon
// as one of its addresses is private; the lenient one drops the private addresses and goes on with
// a public one.
TEST(AddressGuard, ResolvedTargets) {
    FakeDns dns({{"mixed.test", {"93.184.216.34", "10.0.0.5"}},
                 {"v6only.test", {"2606:2800::1", "2606:2800::2"}},
                 {"both.test", {"2606:2800::1", "93.184.216.34"}},
                 {"private.test", {"192.168.1.4"}},
                 {"empty.test", {}}});
    auto strict = [](std::string url) { return run(check_redirect_target(std::move(url))); };
    auto lenient = [](std::string url) { return run(check_outbound_target(std::move(url))); };

    // The public address comes first in the table, so the refusal shows that the whole answer is
    // examined.
    EXPECT_EQ(strict("https://mixed.test/").error, "target resolves to a private/loopback address: 10.0.0.5");
    auto mixed = lenient("https://mixed.test/");
    ASSERT_TRUE(mixed);
    // Port 443 comes from the https scheme, as the URL names none.
    EXPECT_EQ(mixed->address, asio::ip::tcp::endpoint(make_address("93.184.216.34"), 443));

    // The strict result has two layers: the outer one says whether the target is allowed, the
    // inner one holds the pinned address if there is one. Hence the double dereference below.
    auto v6 = strict("http://v6only.test:8080/");
    ASSERT_TRUE(v6) << v6.error;
    EXPECT_EQ((*v6)->address, asio::ip::tcp::endpoint(make_address("2606:2800::1"), 8080));
    auto both = strict("http://both.test/");
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)->address.address(), make_address("93.184.216.34"));  // IPv4 preferred
    // The name is kept beside the address, so pinning does not lose the host that was asked for.
    EXPECT_EQ((*both)->host, "both.test");

    // With its single address dropped, nothing is left to connect to, so even the lenient check
    // fails.
    EXPECT_FALSE(lenient("https://private.test/"));
    EXPECT_EQ(strict("https://nowhere.test/").error, "could not resolve target host nowhere.test: no such host");
    EXPECT_EQ(strict("https://empty.test/").error, "target host empty.test resolved to no addresses");
    auto literal = strict("https://8.8.8.8/");
    ASSERT_TRUE(literal);
    EXPECT_FALSE(*literal);  // IP literals are judged as written, not pinned
}

// Pointer equality stands for "the same cached client". The vector keeps a reference to all nine,
// so an evicted client stays alive and its memory cannot be reused by a new one, which would make
// two different clients compare equal.
TEST(AddressGuard, ClientCacheKeepsEightMostRecent) {
    // Starts from an empty cache, since clients left by other tests would upset the count and the
    // order.
    clear_http_client_cache_for_tests();
    auto pin = [](int i, std::uint16_t port = 443) {
        return PinnedTarget{"simhost-" + std::to_string(i), {make_address("8.8.8." + std::to_string(i)), port}};
    };
    std::vector<std::shared_ptr<const HttpClient>> clients;
    // Nine clients for eight places. simhost-i ends up at index i - 1, so clients[1] belongs to
    // simhost-2, the oldest one left once simhost-1 is pushed out.
    for (int i = 1; i <= 9; ++i) clients.push_back(*cached_http_client("UA", pin(i)));
    auto cache = http_client_cache_snapshot();
    ASSERT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.front(), clients[1]);  // the first was evicted
    EXPECT_EQ(*cached_http_client("UA", pin(2)), clients[1]);  // a hit moves it to the end
    EXPECT_EQ(http_client_cache_snapshot().back(), clients[1]);
    EXPECT_NE(*cached_http_client("UA", pin(2, 8443)), clients[1]);  // another port, another client
    // A line break would end the header line early, so the agent string is refused with an error
    // instead of a client.
    EXPECT_EQ(cached_http_client("bad\nagent", std::nullopt).error, "invalid User-Agent header value");
    clear_http_client_cache_for_tests();
}

// Some simulator URLs arrive with a slash inside the host name. The halves are joined, so
// simhost-0123 and 4567abcd become simhost-01234567abcd, and a port written after the first half
// moves behind the whole host. The row with xyz, which is not hexadecimal, stays untouched.
// Simulator URLs are raised from http to https, while the loopback URL keeps its http.
TEST(CapUrls, NormalizesAndRecognisesSimulatorHosts) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"  //example.com/cap/abc ", "https://example.com/cap/abc"},
        {"example.com:12043/cap/x", "example.com:12043/cap/x"},  // a host and port read as a scheme
        {"http://simhost-0123/4567abcd.agni.secondlife.io:12043/cap/f00",
         "https://simhost-01234567abcd.agni.secondlife.io:12043/cap/f00"},
        {"https://simhost-0123:8000/4567abcd.agni.secondlife.io/cap/f00?x=1",
         "https://simhost-01234567abcd.agni.secondlife.io:8000/cap/f00?x=1"},
        {"https://simhost-0123/4567abcd.agni.secondlife.io", "https://simhost-01234567abcd.agni.secondlife.io"},
        {"https://simhost-0123/xyz.agni.secondlife.io/cap/f00", "https://simhost-0123/xyz.agni.secondlife.io/cap/f00"},
        {"http://127.0.0.1:9000/cap/1", "http://127.0.0.1:9000/cap/1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_cap_url(c.in), c.out) << c.in;
    // Both the simhost- prefix and the secondlife.io domain are required, and case is ignored.
    EXPECT_TRUE(is_simulator_host("SIMHOST-0a.secondlife.io"));
    EXPECT_FALSE(is_simulator_host("simhost-0a.example.com"));
    EXPECT_FALSE(is_simulator_host("www.secondlife.io"));
}

TEST(CapUrls, PinsSimulatorHosts) {
    FakeDns dns({{"simhost-0a.agni.secondlife.io", {"2606:2800::1", "10.1.1.1", "93.184.216.34"}}});
    auto pinned = [](std::string url, std::string sim_ip) { return run(resolve_pinned_address(url, sim_ip)); };
    auto [none, none_ip] = pinned("https://example.com/cap/1", "8.8.8.8");
    EXPECT_FALSE(none);
    EXPECT_EQ(none_ip, "");
    auto [given, given_ip] = pinned("http://simhost-0a.agni.secondlife.io:12046/cap/1", "8.8.4.4");
    ASSERT_TRUE(given);
    // The port is taken from the URL, the address from the caller.
    EXPECT_EQ(given->address, asio::ip::tcp::endpoint(make_address("8.8.4.4"), 12046));
    EXPECT_EQ(given_ip, "8.8.4.4");
    auto [fallback, fallback_ip] = pinned("https://simhost-0a.agni.secondlife.io/cap/1", "10.0.0.9");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback_ip, "93.184.216.34");  // first public IPv4 answer
    EXPECT_EQ(fallback->address.port(), 443);
}

// Redirect rules against a local server reached under other names.
void serve_redirects(const testing::Request& req, asio::ip::tcp::socket& s) {
    using testing::respond;
    using testing::simple_response;
    const std::string target(req.target());
    auto it = req.find("X-SecondLife-Session-ID");
    // Echoed in the body, so the client side can tell whether the header survived the redirect;
    // "none" stands for a request without it.
    const std::string session = it == req.end() ? "none" : std::string(it->value());
    // The server's port is known only at run time, and the redirects must lead back to this same
    // server under another name.
    const std::string port = std::to_string(s.local_endpoint().port());
    if (target == "/to-web") return respond(s, simple_response(302, "", "Location: http://www.example.test:" + port + "/ok\r\n"));
    if (target == "/to-sim")
        return respond(s, simple_response(302, "", "Location: http://simhost-ff.agni.secondlife.io:" + port + "/ok\r\n"));
    // A relative Location keeps the host, the case in which the session header may stay.
    if (target == "/same") return respond(s, simple_response(307, "", "Location: /ok\r\n"));
    respond(s, simple_response(200, "session=" + session));
}

// Every name leads to one local server, so the differences in outcome come from the host names
// alone.
TEST(HttpRedirects, KeepSimulatorRequestsAndCredentialsInPlace) {
    set_allow_private_hosts(true);
    FakeDns dns({{"simhost-aa.agni.secondlife.io", {"127.0.0.1"}},
                 {"simhost-ff.agni.secondlife.io", {"127.0.0.1"}},
                 {"www.example.test", {"127.0.0.1"}}});
    testing::LocalHttpServer server(serve_redirects);
    const std::string port = std::to_string(server.port());
    auto get = [&](std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        r.user_agent = "ZophTest/1.0";
        r.headers = {{"X-SecondLife-Session-ID", "s3cr3t"}};
        return run(execute_http_request(r));
    };
    // A request that starts at a simulator may not be led to an ordinary host; it fails instead of
    // returning the page.
    auto left = get("http://simhost-aa.agni.secondlife.io:" + port + "/to-web");
    EXPECT_EQ(left.error, "simhost redirect left the sim (simhost-aa.agni.secondlife.io -> www.example.test)");
    auto between = get("http://simhost-aa.agni.secondlife.io:" + port + "/to-sim");
    ASSERT_TRUE(between) << between.error;
    EXPECT_EQ(between->body, "session=none");  // another host does not get the session id
    auto same = get("http://www.example.test:" + port + "/same");
    ASSERT_TRUE(same) << same.error;
    EXPECT_EQ(same->body, "session=s3cr3t");
    EXPECT_EQ(same->redirects, 1u);
    // Leaving the first host is allowed here because it is not a simulator, but the session header
    // is still dropped.
    auto web = get("http://127.0.0.1:" + port + "/to-web");
    ASSERT_TRUE(web) << web.error;
    EXPECT_EQ(web->body, "session=none");
    set_allow_private_hosts(false);
}

}  // namespace
}  // namespace zoph
