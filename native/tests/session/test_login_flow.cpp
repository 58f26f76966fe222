// The login flow against the test grid's login service on loopback.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge/session/logout.hpp"
#include "bridge/http/xmlrpc_call.hpp"
#include "bridge/session/state.hpp"
#include "commands/dispatch.hpp"
#include "diaglog.hpp"
#include "login_service.hpp"
#include "options.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

using namespace zoph;
using namespace zoph::testgrid;

namespace {

// Runs each test against its own LoginService, which answers on a background thread while the test
// thread blocks in call. The service's io_context and the runtime that executes commands are
// separate, so waiting in the test body stalls neither. AppState is fresh for every test, but the
// registry and the private-host setting are process-wide, so SetUp and TearDown both reset them.
class LoginFlow : public ::testing::Test {
protected:
    void SetUp() override {
        start_runtime();
        // The service listens on loopback, so private addresses have to be allowed before the
        // first login; TearDown withdraws this again.
        set_allow_private_hosts(true);
        StateRegistry::instance().clear_for_tests();
        app = std::make_shared<AppState>();
        app->user_agent = "SecondLife/0.12.0 (Test; ZOPH Client)";
        app->credential_vault.draw_key();
        StateRegistry::instance().manage(app);
        LoginServiceConfig cfg;
        cfg.accounts = load_accounts(ZOPH_GRID_ACCOUNTS);
        cfg.sim_port = 13001;
        // The hook is looked up at every login, not copied here, so a test can set during_login
        // after SetUp. It runs on the service's thread.
        cfg.on_login = [this](const LoginGrant&) {
            if (during_login) during_login();
        };
        service = std::make_unique<LoginService>(io, cfg);
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The order matters: the service goes while its io_context still exists, then the work
        // guard and stop let run() return, and only then can join finish. A std::thread destroyed
        // while still joinable would end the process.
        service.reset();
        work.reset();
        io.stop();
        thread.join();
        set_allow_private_hosts(false);
        StateRegistry::instance().clear_for_tests();
    }

    // Turns the callback form of dispatch_command into a blocking call. The callback must run
    // exactly once: a promise takes one value, and get() waits until it has it. Capturing the
    // local promise by reference works because this frame stays until the result is set.
    CommandResult call(const char* name, Json args = Json::object()) {
        std::promise<CommandResult> p;
        EXPECT_TRUE(dispatch_command(name, std::move(args), [&](const CommandResult& r) { p.set_value(r); }));
        return p.get_future().get();
    }
    // Entries in extra replace defaults of the same key, so {"password", "wrong"} overrides
    // "test-password", while a new key such as "token" is added.
    Json payload(const char* username, Json extra = Json::object()) {
        Json p{{"loginUrl", service->login_url()}, {"username", username}, {"password", "test-password"}, {"grid", "TestGrid"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        return p;
    }
    CommandResult login(const char* username, Json extra = Json::object()) {
        return call("bridge_login", Json{{"payload", payload(username, std::move(extra))}});
    }

    boost::asio::io_context io;
    // Keeps io.run() from returning whenever the service has nothing pending. It is declared after
    // io, so it is destroyed before the context it refers to.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::unique_ptr<LoginService> service;
    std::shared_ptr<AppState> app;
    std::function<void()> during_login;
};

}  // namespace

TEST_F(LoginFlow, AcceptedLoginStoresTheSession) {
    auto r = login("Test Resident", Json{{"start", "home"}});
    ASSERT_TRUE(r.ok) << r.error;
    const Json& res = r.value;
    EXPECT_EQ(res["classified"], (Json{{"ok", true}}));
    // No circuit is started by these logins, which is why sl_logout later answers "No active
    // session" even after a successful one.
    EXPECT_EQ(res["circuit"], nullptr);
    EXPECT_EQ(res["parsed"]["agent"]["id"], "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
    EXPECT_EQ(res["parsed"]["agent"]["first"], "Test");
    EXPECT_EQ(res["parsed"]["simPort"], 13001);
    EXPECT_EQ(res["login"]["start_location"], "home");
    // The secure session id is kept out of the reply handed to the caller.
    EXPECT_FALSE(res["login"].contains("secure_session_id"));
    EXPECT_EQ(res["seedCaps"]["ok"], true);
    EXPECT_TRUE(res["seedCaps"]["caps"].contains("EventQueueGet"));
    EXPECT_EQ(res["seedCaps"]["capKeys"].size(), 36u);
    EXPECT_EQ(res["mfaSealed"], nullptr);
    EXPECT_EQ(res["mfaStoredUsed"], false);
    EXPECT_FALSE(app->credential_vault.empty());
    // The grid name is stored in lower case: "TestGrid" was sent.
    EXPECT_EQ(app->grid, "testgrid");
    ASSERT_TRUE(app->currency_session);
    // A grid reached through its own login URL keeps its own currency helper (never the main grid's).
    const std::string login_url = service->login_url();
    // Cutting six characters, the length of "/login", leaves the service's base address.
    EXPECT_EQ(app->currency_session->helper_uri, login_url.substr(0, login_url.size() - 6) + "/currency/");
    EXPECT_FALSE(app->inventory_folders.current_outfit.get().empty());
    // The stored payload: consent set, no one-time code; relogin goes to the last location.
    auto stored = app->credential_vault.open();
    ASSERT_TRUE(stored);
    // The payload sent no agreeToTos, so the stored copy gains it; a relogin then need not stop at
    // the terms prompt.
    EXPECT_EQ((*stored)["agreeToTos"], true);
    EXPECT_EQ((*stored)["token"], "");
    auto again = call("bridge_relogin");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["classified"]["ok"], true);
    // The first login asked for "home"; the relogin replaces that start.
    EXPECT_EQ(again.value["login"]["start_location"], "last");
}

// A refusal by the grid is still a completed command: r.ok stays true and the reason is in
// classified. A null type marks a row that must be accepted, so each prompt is followed by the
// same account answering it.
TEST_F(LoginFlow, PromptRoundsAndRefusals) {
    struct Row {
        const char* user;
        Json extra;
        const char* type;
    } rows[] = {
        {"Terms Tester", Json::object(), "tos"},
        {"Terms Tester", Json{{"agreeToTos", true}}, nullptr},
        {"Critical Tester", Json::object(), "critical"},
        {"Critical Tester", Json{{"readCritical", true}}, nullptr},
        {"Test Resident", Json{{"password", "wrong"}}, "error"},
        {"No Such", Json::object(), "error"},
    };
    for (const auto& row : rows) {
        auto r = login(row.user, row.extra);
        ASSERT_TRUE(r.ok) << r.error;
        if (!row.type) {
            EXPECT_EQ(r.value["classified"]["ok"], true) << row.user;
            continue;
        }
        EXPECT_EQ(r.value["classified"]["type"], row.type) << row.user;
        EXPECT_EQ(r.value["parsed"], nullptr);
        EXPECT_EQ(r.value["seedCaps"], (Json{{"ok", false}}));
    }
}

TEST_F(LoginFlow, MultiFactorRecordStandsInForTheCode) {
    auto challenge = login("Mfa Tester");
    ASSERT_TRUE(challenge.ok);
    EXPECT_EQ(challenge.value["classified"]["type"], "mfa");
    auto coded = login("Mfa Tester", Json{{"token", "123456"}});
    ASSERT_TRUE(coded.ok);
    ASSERT_TRUE(coded.value["mfaSealed"].is_string());
    // No code is sent here. The sealed record from the coded login is used even though a stale
    // mfaHash comes with it, and mfaStoredUsed reports that.
    auto remembered = login("Mfa Tester", Json{{"mfaSealed", coded.value["mfaSealed"]}, {"mfaHash", "stale"}});
    ASSERT_TRUE(remembered.ok);
    EXPECT_EQ(remembered.value["classified"]["ok"], true);
    EXPECT_EQ(remembered.value["mfaStoredUsed"], true);
    // The record does not open with another password: the grid asks for a code again.
    auto other = login("Mfa Tester", Json{{"mfaSealed", coded.value["mfaSealed"]}, {"password", "nope"}});
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.value["mfaStoredUsed"], false);
    EXPECT_EQ(other.value["classified"]["ok"], false);
}

// Unlike a refusal by the grid, these failures make the command itself fail, with the text in
// r.error.
TEST_F(LoginFlow, TransportAndUrlErrors) {
    std::string base = service->login_url().substr(0, service->login_url().size() - 6);
    struct Row {
        std::string url;
        const char* error;
    } rows[] = {
        {base + "/elsewhere", "Login HTTP status 404"},
        {"http://login.example.org/", "The login URL must use https"},
        {"not a url", "Invalid login URL"},
    };
    for (const auto& row : rows) {
        auto r = call("bridge_login", Json{{"payload", Json{{"loginUrl", row.url}, {"username", "Test"}}}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, row.error) << row.url;
    }
    // Nothing listens on port 1: the refusal names the service, in plain words.
    auto r = call("bridge_login", Json{{"payload", Json{{"loginUrl", "http://127.0.0.1:1/login"}, {"username", "Test"}}}});
    EXPECT_FALSE(r.ok);
    // Comparing rfind at position 0 with 0 tests for a prefix; what follows the parenthesis is
    // left open.
    EXPECT_EQ(r.error.rfind("Could not reach the grid's login service at 127.0.0.1:1 (", 0), 0u) << r.error;
    EXPECT_EQ(r.error.find("Proxy"), std::string::npos) << r.error;
    // None of the failed attempts may leave credentials behind for a relogin.
    EXPECT_TRUE(app->credential_vault.empty());
    EXPECT_FALSE(call("bridge_login", Json::object()).ok);  // missing payload
}

TEST_F(LoginFlow, LogoutForgetsTheLogin) {
    ASSERT_TRUE(login("Test Resident").ok);
    auto out = call("sl_logout");
    EXPECT_EQ(out.error, "No active session");  // no circuit was started
    // The command reports an error, yet the stored login is gone all the same.
    EXPECT_TRUE(app->credential_vault.empty());
    EXPECT_FALSE(app->currency_session);
    EXPECT_EQ(call("bridge_relogin").error, "No stored session to reconnect");
    EXPECT_EQ(call("sl_logout").error, "No active session");
    // Both sl_logout calls count, including the second, which had no login left to forget.
    EXPECT_EQ(app->logout_generation.load(), 2u);
    EXPECT_EQ(call("sl_network_changed").value, (Json{{"ok", false}, {"reason", "no session"}}));
    // Without a session the setting is still accepted, but reported as not applied.
    EXPECT_EQ(call("sl_set_data_saver", Json{{"enabled", true}}).value,
              (Json{{"ok", true}, {"dataSaver", true}, {"applied", false}}));
    call("sl_set_data_saver", Json{{"enabled", false}});
}

TEST_F(LoginFlow, LogoutDuringReloginKeepsNothing) {
    ASSERT_TRUE(login("Test Resident").ok);
    // Set only after the first login, so the hook fires for the relogin alone.
    during_login = [this] { forget_login(*app); };  // the resident logs out while the request runs
    auto r = call("bridge_relogin");
    // The service grants this login, but the logout that came in between wins: the result is
    // dropped and nothing is stored again.
    EXPECT_EQ(r.error, "Logged out during reconnect");
    EXPECT_TRUE(app->credential_vault.empty());
    EXPECT_FALSE(app->currency_session);
}

TEST_F(LoginFlow, SecretsStayOutOfTheDiagnosticLog) {
    // The process id keeps test processes running side by side out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("zoph-login-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(diaglog_start(dir));
    auto r = login("Mfa Tester", Json{{"token", "123456"}});
    ASSERT_TRUE(r.ok);
    auto again = login("Mfa Tester", Json{{"mfaSealed", r.value["mfaSealed"]}});
    ASSERT_TRUE(again.ok);
    ASSERT_TRUE(call("bridge_relogin").ok);
    call("sl_logout");
    // Flushed before reading, so that the lines of all the commands above are in the file.
    diaglog_flush();
    std::ifstream in(diaglog_path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string log = ss.str();
    diaglog_reset_for_tests();
    std::filesystem::remove_all(dir);
    // Guards the search below: an empty or unread log would hold no secrets either.
    EXPECT_NE(log.find("login ok=true"), std::string::npos);
    std::vector<std::string> secrets = {"test-password", "123456", r.value["mfaSealed"].get<std::string>(),
                                        again.value["login"]["session_id"].get<std::string>(),
                                        again.value["login"]["seed_capability"].get<std::string>()};
    // The grants add what the replies above do not give: the secure session ids, and the ids of
    // the relogin, whose reply is not kept.
    for (const auto& g : service->grants()) {
        secrets.push_back(g.session_id);
        secrets.push_back(g.secure_session_id);
    }
    // An entry must not be empty, since find would match it at position 0 and fail the check.
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s;
}

TEST_F(LoginFlow, XmlRpcCallReadsFaultsAndErrors) {
    auto run = [&](std::string url) {
        // The coroutine runs on the shared runtime while the test thread waits on the future.
        return boost::asio::co_spawn(runtime(), xmlrpc_call(app, std::move(url), "getCurrencyQuote", xmlrpc_int_member("n", 1)),
                                     boost::asio::use_future)
            .get();
    };
    auto fault = run(service->login_url());
    // An XML-RPC fault arrives in a successful HTTP reply, so the call is ok and
    // currency_fault_result turns the fault into an error. An HTTP status such as 404 or a failed
    // connection fails the call itself.
    ASSERT_TRUE(fault.ok) << fault.error;
    EXPECT_EQ(currency_fault_result(fault.value), (Json{{"ok", false}, {"error", "unknown method"}}));
    std::string base = service->login_url().substr(0, service->login_url().size() - 6);
    EXPECT_EQ(run(base + "/nothing").error, "Currency service HTTP 404");
    EXPECT_EQ(run("http://127.0.0.1:1/").error.rfind("Currency service error: ", 0), 0u);
}
