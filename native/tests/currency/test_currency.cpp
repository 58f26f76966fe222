// Buying L$: the struct members of both calls, the reading of quote replies, the helper base of
// a login, and the commands against the test grid's currency helper.
#include <gtest/gtest.h>

#include "support/grid_session_fixture.hpp"
#include "support/local_http_server.hpp"

#include <condition_variable>
#include <mutex>

#include "bridge/currency/currency.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "bridge/session/login_reply.hpp"
#include "codec/xmlrpc.hpp"
#include "core/events.hpp"
#include "login_service.hpp"

namespace zoph {
namespace {

using namespace std::chrono_literals;

// Both the code under test and the expected text use this context, so the ids match by
// construction.
const CurrencyCallContext kContext{"7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f", "secure-1", "https://h/currency.php"};

// Writes the expected members in the order the helper call sends them. The build number travels as
// a string, while the other version numbers are ints. Values are inserted without escaping, so
// callers must pass text with no markup characters.
std::string common_members(const std::string& channel, long long major, long long minor, long long patch,
                           const std::string& build) {
    auto str = [](const char* n, const std::string& v) {
        return "<member><name>" + std::string(n) + "</name><value><string>" + v + "</string></value></member>";
    };
    auto num = [](const char* n, long long v) {
        return "<member><name>" + std::string(n) + "</name><value><int>" + std::to_string(v) + "</int></value></member>";
    };
    return str("agentId", kContext.agent_id) + str("secureSessionId", "secure-1") + str("language", "en") +
           num("currencyBuy", 1000) + str("viewerChannel", channel) + num("viewerMajorVersion", major) +
           num("viewerMinorVersion", minor) + num("viewerPatchVersion", patch) + str("viewerBuildVersion", build);
}

// A version member of the wrong type falls back to its default instead of failing the call. In the
// second case the channel 7 becomes empty, 1.5 becomes 0, the patch is too large for a signed
// 64-bit number and becomes 0, and a build given as a string becomes "0". Negative integers are
// kept, and a version that is not an object gives all the defaults.
TEST(CurrencyMembers, VersionMembers) {
    struct Case {
        Json version;
        std::string expected;
    } cases[] = {
        {{{"channel", "Zoph Client"}, {"major", 0}, {"minor", 12}, {"patch", 3}, {"build", 4567}},
         common_members("Zoph Client", 0, 12, 3, "4567")},
        {{{"channel", 7}, {"minor", 1.5}, {"patch", 18446744073709551615ULL}, {"build", "4567"}},
         common_members("", 0, 0, 0, "0")},
        {{{"major", -2}, {"build", -9}}, common_members("", -2, 0, 0, "-9")},
        {Json("0.12.3"), common_members("", 0, 0, 0, "0")},
    };
    for (const auto& c : cases) EXPECT_EQ(currency_struct_members(c.version, kContext, 1000), c.expected) << c.version;
}

// An absent optional leaves its member out. An estimated cost of 0 is still sent, but an empty
// local cost or password is left out like an absent one. The confirm member is written even when
// it is empty.
TEST(CurrencyMembers, PurchaseMembersByTheirConditions) {
    auto str = [](const char* n, const std::string& v) {
        return "<member><name>" + std::string(n) + "</name><value><string>" + v + "</string></value></member>";
    };
    const std::string cost0 = "<member><name>estimatedCost</name><value><int>0</int></value></member>";
    struct Case {
        CurrencyPurchase purchase;
        std::string expected;
    } cases[] = {
        {{"", std::nullopt, std::nullopt, std::nullopt}, str("confirm", "")},
        {{"password", 0, "", ""}, str("confirm", "password") + cost0},
        {{"plain", std::nullopt, "EUR 9.20", std::nullopt}, str("confirm", "plain") + str("estimatedLocalCost", "EUR 9.20")},
        {{"password", std::nullopt, std::nullopt, "a&b<c>\"d'e"},
         str("confirm", "password") + str("password", "a&amp;b&lt;c&gt;&quot;d&apos;e")},
    };
    for (const auto& c : cases) EXPECT_EQ(currency_purchase_members(c.purchase), c.expected);
    // The escaped password reads back as it was typed.
    const std::string body = xmlrpc_request_body("buyCurrency", currency_purchase_members(cases[3].purchase));
    auto read = parse_xmlrpc_response(body);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value["password"], "a&b<c>\"d'e");
}

// Success is the integer 1, the string "1", the word true in either case, or a real boolean true.
// The floating-point 1.0 and the word "yes" do not count, and neither does a missing member.
TEST(CurrencyQuote, SuccessMember) {
    const Json currency{{"estimatedCost", 1000}, {"currencyBuy", 1000}};
    struct Case {
        // JSON null marks the row whose reply has no success member at all.
        Json success;  // null: missing
        bool ok;
    } cases[] = {{1, true}, {"1", true}, {"TRUE", true}, {"true", true}, {true, true},  {"yes", false},
                 {0, false}, {1.0, false}, {false, false}, {nullptr, false}, {"", false}};
    for (const auto& c : cases) {
        Json reply{{"currency", currency}};
        if (!c.success.is_null()) reply["success"] = c.success;
        const Json answer = currency_quote_answer(reply, 1000);
        EXPECT_EQ(answer["ok"], c.ok) << c.success;
        if (!c.ok) {
            // A refusal with no message of its own gets this general text, and none of the figures
            // are passed on.
            EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "The billing service is unavailable right now."}}));
        }
    }
}

// The requested amount is 500 throughout, and an integer currencyBuy in the reply replaces it, as
// 2000 does; 1.5 is ignored. An integer cost is in cents, so 1099 becomes "US$ 10.99" and 5
// becomes "US$ 0.05". A cost of another type gives an empty estimate and null cents.
TEST(CurrencyQuote, Figures) {
    struct Case {
        // A local cost that is not empty takes the place of the dollar estimate, while usdCents
        // still reports the cents. An empty one lets the dollar text through but is handed on as
        // "" and not as null.
        Json currency;  // null: no struct
        Json expected;  // amount, estimate, usdCents, localCost
    } cases[] = {
        {{{"estimatedCost", 1099}}, {{"amount", 500}, {"estimate", "US$ 10.99"}, {"usdCents", 1099}, {"localCost", nullptr}}},
        {{{"estimatedCost", 5}}, {{"amount", 500}, {"estimate", "US$ 0.05"}, {"usdCents", 5}, {"localCost", nullptr}}},
        {{{"estimatedCost", -250}}, {{"amount", 500}, {"estimate", "US$ -2.50"}, {"usdCents", -250}, {"localCost", nullptr}}},
        {{{"estimatedCost", 123456789012LL}},
         {{"amount", 500}, {"estimate", "US$ 1234567890.12"}, {"usdCents", 123456789012LL}, {"localCost", nullptr}}},
        {{{"estimatedCost", 10.5}}, {{"amount", 500}, {"estimate", ""}, {"usdCents", nullptr}, {"localCost", nullptr}}},
        {{{"estimatedCost", "1099"}}, {{"amount", 500}, {"estimate", ""}, {"usdCents", nullptr}, {"localCost", nullptr}}},
        {{{"estimatedCost", 1099}, {"estimatedLocalCost", "EUR 10.11"}},
         {{"amount", 500}, {"estimate", "EUR 10.11"}, {"usdCents", 1099}, {"localCost", "EUR 10.11"}}},
        {{{"estimatedCost", 1099}, {"estimatedLocalCost", ""}},
         {{"amount", 500}, {"estimate", "US$ 10.99"}, {"usdCents", 1099}, {"localCost", ""}}},
        {{{"estimatedCost", 2000}, {"currencyBuy", 2000}},
         {{"amount", 2000}, {"estimate", "US$ 20.00"}, {"usdCents", 2000}, {"localCost", nullptr}}},
        {{{"currencyBuy", 1.5}}, {{"amount", 500}, {"estimate", ""}, {"usdCents", nullptr}, {"localCost", nullptr}}},
        {nullptr, {{"amount", 500}, {"estimate", ""}, {"usdCents", nullptr}, {"localCost", nullptr}}},
        {Json("not a struct"), {{"amount", 500}, {"estimate", ""}, {"usdCents", nullptr}, {"localCost", nullptr}}},
    };
    for (const auto& c : cases) {
        Json reply{{"success", true}, {"confirm", "password"}};
        if (!c.currency.is_null()) reply["currency"] = c.currency;
        // The table holds just the figures; the members that are the same in each row are added
        // here.
        Json expected = c.expected;
        expected["ok"] = true;
        expected["confirm"] = "password";
        EXPECT_EQ(currency_quote_answer(reply, 500), expected) << c.currency;
    }
    // A confirm value that is a number is turned into text, and a missing one becomes empty, so
    // the page gets a string in both cases.
    EXPECT_EQ(currency_quote_answer(Json{{"success", 1}, {"confirm", 5}}, 5)["confirm"], "5");
    EXPECT_EQ(currency_quote_answer(Json{{"success", 1}}, 5)["confirm"], "");
}

// A fault reply has no success member, so its faultString serves as the error. When a refusal
// holds both texts, errorMessage goes before faultString.
TEST(CurrencyQuote, Refusals) {
    EXPECT_EQ(currency_quote_answer(Json{{"faultCode", 4}, {"faultString", "Too many requests"}}, 5),
              (Json{{"ok", false}, {"error", "Too many requests"}}));
    EXPECT_EQ(currency_quote_answer(Json{{"success", false}, {"errorMessage", "Card declined"}, {"faultString", "x"}}, 5),
              (Json{{"ok", false}, {"error", "Card declined"}}));
}

// The file name is joined with exactly one slash, whether or not the base ends in one.
TEST(CurrencyHelper, Endpoint) {
    EXPECT_EQ(currency_endpoint("https://h/app/currency/"), "https://h/app/currency/currency.php");
    EXPECT_EQ(currency_endpoint("https://h/app/currency"), "https://h/app/currency/currency.php");
}

// On the main and beta grids the built-in helper is used and the login reply's helper_uri has no
// say, as the first row shows. Elsewhere the address comes from the reply, trimmed, and an empty
// result means that the grid offers no usable helper.
TEST(CurrencyHelper, BaseOfALogin) {
    const std::string main_url(kMainGridLoginUrl), beta_url(kBetaGridLoginUrl);
    // After an https login an http helper is refused even with private hosts allowed, so the
    // helper is never less protected than the login. After a login over http to a loopback
    // address, an http helper on a private host is accepted only while private hosts are allowed.
    // A value that is not a string, or has another scheme such as ftp, gives an empty base.
    struct Case {
        std::string grid, login_url;
        Json helper;  // null: missing
        bool allow_private;
        std::string expected;
    } cases[] = {
        {"agni", main_url, "https://elsewhere.example/", false, std::string(kMainGridHelperUri)},
        {"", main_url, nullptr, false, std::string(kMainGridHelperUri)},
        {"aditi", beta_url, nullptr, false, std::string(kBetaGridHelperUri)},
        {"", "https://grid.example/login", " https://grid.example/helper/ ", false, "https://grid.example/helper/"},
        {"", "https://grid.example/login", "http://grid.example/helper/", true, ""},
        {"", "https://grid.example/login", nullptr, false, ""},
        {"", "https://grid.example/login", 5, false, ""},
        {"", "https://grid.example/login", "ftp://grid.example/", false, ""},
        {"", "http://127.0.0.1:9000/login", "http://127.0.0.1:9000/currency/", true, "http://127.0.0.1:9000/currency/"},
        {"", "http://127.0.0.1:9000/login", "http://127.0.0.1:9000/currency/", false, ""},
        {"", "http://127.0.0.1:9000/login", "http://10.1.2.3/currency/", true, "http://10.1.2.3/currency/"},
    };
    for (const auto& c : cases) {
        set_allow_private_hosts(c.allow_private);
        Json reply = Json::object();
        if (!c.helper.is_null()) reply["helper_uri"] = c.helper;
        EXPECT_EQ(currency_helper_base(c.grid, c.login_url, reply), c.expected) << c.login_url << " " << c.helper;
    }
    // The permission is global to the process, so it is put back for the tests that follow.
    set_allow_private_hosts(false);
}

// The balances the page is told, in order.
class Balances {
public:
    // The sink may be called on another thread than the waiting one, so the list is guarded by the
    // mutex and each new balance wakes the waiter. Events with other names are skipped before
    // their payload is parsed.
    Balances() {
        id_ = add_event_sink([this](const std::string& name, const std::string& payload) {
            if (name != std::string(kEventPrefix) + "money-balance") return;
            std::lock_guard lock(mutex_);
            seen_.push_back(Json::parse(payload)["balance"].get<std::int64_t>());
            cv_.notify_all();
        });
    }
    // Removal waits for a call in progress to end, so the sink cannot touch the mutex or the list
    // once they are destroyed.
    ~Balances() { remove_event_sink(id_); }
    // Looks at the latest balance only, so an earlier match that has since been replaced does not
    // count. A balance that has already arrived satisfies the wait at once; otherwise it gives up
    // after five seconds and returns false.
    bool wait_for(std::int64_t balance) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return !seen_.empty() && seen_.back() == balance; });
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::int64_t> seen_;
};

class CurrencyCommands : public GridSessionTest {
protected:
    // The base class must be set up first, because the login service is configured with the port
    // of its simulator. The accounts come from the grid's account file, and no capability
    // addresses are handed out.
    void SetUp() override {
        GridSessionTest::SetUp();
        testgrid::LoginServiceConfig cfg;
        cfg.accounts = testgrid::load_accounts(ZOPH_GRID_ACCOUNTS);
        cfg.sim_port = sim->port();
        cfg.cap_url = [](const testgrid::LoginGrant&, const std::string&) { return std::string(); };
        login_service = std::make_unique<testgrid::LoginService>(runtime(), cfg);
    }
    void TearDown() override {
        // Undoes any failure mode a test has switched on, while the simulator still exists. The
        // login service goes next, before the base class takes down the rest.
        sim->control("currency ok");
        login_service.reset();
        GridSessionTest::TearDown();
    }

    // Logs in through the grid's login URL and starts the session.
    void log_in(const std::string& username) {
        auto login = call("bridge_login", Json{{"payload", Json{{"loginUrl", login_service->login_url()},
                                                                {"username", username},
                                                                {"password", "test-password"}}}});
        ASSERT_TRUE(login.ok) << login.error;
        // A reference into the login result, which therefore has to outlive the building of the
        // parameters. The whole parsed reply is passed on as "connected", next to the single
        // values that the session needs to reach the simulator.
        const Json& parsed = login.value["parsed"];
        Json params{{"agentId", parsed["agent"]["id"]},   {"sessionId", parsed["sessionId"]},
                    {"circuitCode", parsed["circuitCode"]}, {"simIp", parsed["simIp"]},
                    {"simPort", parsed["simPort"]},         {"caps", Json::object()},
                    {"connected", parsed}};
        ASSERT_TRUE(call("sl_start_session", Json{{"params", params}}).ok);
    }

    // A session of its own without a login: the currency context is set by hand.
    void start_bare_session(std::optional<std::string> helper) {
        // The three kinds of helper lead to three outcomes: no value leaves the session without a
        // currency context, an empty string means a grid without a helper, and an address is where
        // the calls go.
        const Json connected{{"agent", {{"id", kContext.agent_id}}}};
        ASSERT_TRUE(start_session_of(kContext.agent_id, Json::object(), 4242, connected).ok);
        // The currency session is shared with the running commands, so it is written under its
        // mutex.
        std::lock_guard lock(app->currency_mutex);
        if (helper) app->currency_session = CurrencySession{kContext.agent_id, "secure-1", *helper, true};
    }

    std::unique_ptr<testgrid::LoginService> login_service;
};

// Argument types are checked first, then the range of the amount, then the session, and last the
// currency session. Each block below passes the earlier checks and fails at the next one. Quote
// and buy share the amount and session checks.
TEST_F(CurrencyCommands, ChecksComeInTheirOrder) {
    for (const char* command : {"sl_currency_quote", "sl_currency_buy"}) {
        for (std::int64_t amount : {0, -5})
            EXPECT_EQ(call(command, Json{{"amount", amount}, {"confirm", ""}}).error, "Amount must be a positive number");
        // The first value is one past the largest signed 32-bit integer, the highest amount
        // allowed. That highest amount itself gets through to the session check below.
        for (std::int64_t amount : {std::int64_t{2147483648}, std::int64_t{9007199254740991}})
            EXPECT_EQ(call(command, Json{{"amount", amount}, {"confirm", ""}}).error, "Amount is too large (at most L$2147483647)");
        EXPECT_EQ(call(command, Json{{"amount", 2147483647}, {"confirm", ""}}).error, "No active session");
        EXPECT_EQ(call(command, Json{{"amount", 5}, {"confirm", ""}}).error, "No active session");
    }
    for (const Json& args : {Json{{"amount", 12.5}}, Json{{"amount", "12"}}, Json::object()})
        EXPECT_EQ(call("sl_currency_quote", args).error.rfind("invalid args `", 0), 0u) << args;
    // Confirm is required for a buy, even if empty. The cents, the password and the local cost may
    // be missing, but a wrong type is refused.
    for (const Json& args : {Json{{"amount", 5}}, Json{{"amount", 5}, {"confirm", 1}},
                             Json{{"amount", 5}, {"confirm", ""}, {"usdCents", "5"}},
                             Json{{"amount", 5}, {"confirm", ""}, {"password", 5}},
                             Json{{"amount", 5}, {"confirm", ""}, {"localCost", false}}})
        EXPECT_EQ(call("sl_currency_buy", args).error.rfind("invalid args `", 0), 0u) << args;
    // There is a live session now, so the remaining error can only come from the missing currency
    // context.
    start_bare_session(std::nullopt);
    EXPECT_EQ(call("sl_currency_quote", Json{{"amount", 5}}).error, "No currency session");
}

TEST_F(CurrencyCommands, NoHelperIsNotSupportedWithoutTraffic) {
    testing::LocalHttpServer server([](const testing::Request&, boost::asio::ip::tcp::socket& s) {
        testing::write_raw(s, testing::simple_response(200, ""));
    });
    start_bare_session("");
    // The command itself succeeds and the refusal lies inside its value, so the page can tell an
    // unsupported grid from a failed call by the "unsupported" member.
    const Json unsupported{{"ok", false}, {"unsupported", true}, {"error", "Buying currency is not available on this grid."}};
    auto quote = call("sl_currency_quote", Json{{"amount", 5}});
    ASSERT_TRUE(quote.ok) << quote.error;
    EXPECT_EQ(quote.value, unsupported);
    auto buy = call("sl_currency_buy", Json{{"amount", 5}, {"confirm", ""}, {"password", "pw"}});
    ASSERT_TRUE(buy.ok) << buy.error;
    EXPECT_EQ(buy.value, unsupported);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurrencyCommands, ThePasswordGoesOnlyInTheBuyBody) {
    testing::LocalHttpServer server([](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        // One handler serves both calls and tells them apart by the method name in the body. Only
        // the quote reply carries a confirm member.
        const bool buy = req.body().find("buyCurrency") != std::string::npos;
        testing::write_raw(s, testing::simple_response(
                                  200, "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
                                       "<member><name>success</name><value><boolean>1</boolean></value></member>" +
                                           std::string(buy ? "" : "<member><name>confirm</name><value><string>password</string></value></member>") +
                                           "</struct></value></param></params></methodResponse>",
                                  "", "text/xml"));
    });
    start_bare_session(server.url("/helper"));
    auto quote = call("sl_currency_quote", Json{{"amount", 250}});
    ASSERT_TRUE(quote.ok) << quote.error;
    EXPECT_EQ(quote.value["confirm"], "password");
    // Null cents and a null local cost count as absent, so neither turns into a member of the
    // request. The search for estimatedCost further down relies on this.
    auto buy = call("sl_currency_buy", Json{{"amount", 250}, {"confirm", "password"}, {"usdCents", nullptr},
                                            {"localCost", nullptr}, {"password", "p&w"}});
    ASSERT_TRUE(buy.ok) << buy.error;
    EXPECT_EQ(buy.value, (Json{{"ok", true}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target(), "/helper/currency.php");
    // The search is for the end of a member name, so that it finds a password member whatever its
    // value would be.
    EXPECT_EQ(requests[0].body().find("password</name>"), std::string::npos);
    // The password is escaped on its way into the XML, so "p&w" has to appear as "p&amp;w".
    EXPECT_NE(requests[1].body().find("<member><name>password</name><value><string>p&amp;w</string></value></member>"),
              std::string::npos);
    EXPECT_EQ(requests[1].body().find("estimatedCost"), std::string::npos);
}

TEST_F(CurrencyCommands, BuyingFromTheGridsHelper) {
    // Listening starts before the login, so no balance sent early in the session is missed.
    Balances balances;
    log_in("Test Resident");
    auto quote = call("sl_currency_quote", Json{{"amount", 1000}});
    ASSERT_TRUE(quote.ok) << quote.error;
    // This account gets no local cost, so the estimate is the dollar text made from the 1000
    // cents, and the buy must be confirmed with the password.
    EXPECT_EQ(quote.value, (Json{{"ok", true},
                                 {"amount", 1000},
                                 {"estimate", "US$ 10.00"},
                                 {"usdCents", 1000},
                                 {"localCost", nullptr},
                                 {"confirm", "password"}}));
    // A wrong password is a refusal by the helper, not a failed command, so the message comes in
    // the value. The same purchase then goes through once the password is corrected.
    Json buy{{"amount", 1000}, {"confirm", "password"}, {"usdCents", 1000}, {"password", "wrong"}};
    EXPECT_EQ(call("sl_currency_buy", buy).value, (Json{{"ok", false}, {"error", "The password you entered is not correct."}}));
    buy["password"] = "test-password";
    EXPECT_EQ(call("sl_currency_buy", buy).value, (Json{{"ok", true}}));
    // The new balance is not part of the buy reply; it has to be asked for and arrives later as an
    // event.
    ASSERT_TRUE(call("sl_request_balance", Json::object()).ok);
    EXPECT_TRUE(balances.wait_for(2000));

    // What the control lines make the helper answer.
    struct Case {
        // The expected results differ in kind. An HTTP error fails the command, while a fault from
        // the helper is a successful command whose value holds the helper's own message.
        std::string line;
        CommandResult expected;
    } cases[] = {
        {"currency http 500", CommandResult::fail("Currency service HTTP 500")},
        {"currency fault Busy right now", Json{{"ok", false}, {"error", "Busy right now"}}},
    };
    for (const auto& c : cases) {
        // Each row starts from the normal state, so one failure mode cannot carry over into the
        // next.
        sim->control("currency ok");
        ASSERT_TRUE(sim->control(c.line));
        auto r = call("sl_currency_quote", Json{{"amount", 5}});
        EXPECT_EQ(r.ok, c.expected.ok) << c.line;
        EXPECT_EQ(r.error, c.expected.error) << c.line;
        EXPECT_EQ(r.value, c.expected.value) << c.line;
    }
}

// The helper's answer depends on the account: this one is given a local cost, which becomes the
// estimate word for word, and the "plain" kind of confirmation instead of the password.
TEST_F(CurrencyCommands, ALocalCostForAnotherResident) {
    log_in("Second Tester");
    auto quote = call("sl_currency_quote", Json{{"amount", 1000}});
    ASSERT_TRUE(quote.ok) << quote.error;
    EXPECT_EQ(quote.value["estimate"], "EUR 9.20");
    EXPECT_EQ(quote.value["localCost"], "EUR 9.20");
    EXPECT_EQ(quote.value["confirm"], "plain");
}

}  // namespace
}  // namespace zoph
