/*
 * Checks the test grid's login service by handing request bodies straight to its handlers and
 * reading the replies with the bridge's own login code. A login must be accepted before a seed
 * request can work, because the seed address in the reply carries the id that handle_seed looks
 * up. The last test takes ports first and then expects the login service and the simulator to
 * explain in words why they can't start.
 */
#include <gtest/gtest.h>

#include "bridge/session/login.hpp"
#include "codec/xmlrpc.hpp"
#include "login_service.hpp"
#include "simulator.hpp"

using namespace zoph;
using namespace zoph::testgrid;

namespace {

// The request is built and the reply parsed by the bridge's own functions, so a disagreement
// between the two sides shows up here. An unreadable reply is recorded as a failure, but the value
// is still returned and the test goes on.
Json login_reply(LoginService& svc, Json payload) {
    auto body = write_login_xml(build_login_request(Json::object(), payload));
    auto r = parse_xmlrpc_response(svc.handle_login_body(body));
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
}

}  // namespace

TEST(GridLoginService, RoundsAndFailures) {
    boost::asio::io_context io;
    LoginServiceConfig cfg;
    cfg.accounts = load_accounts(ZOPH_GRID_ACCOUNTS);
    cfg.sim_port = 13000;
    LoginService svc(io, cfg);
    // Each condition is tried unmet and then met: Terms Tester gets "tos" until agreeToTos is
    // sent, and Critical Tester gets "critical" until readCritical is sent. A missing code and a
    // wrong code both answer "mfa", so a mistyped code leads to the same prompt again.
    struct Row {
        Json payload;
        const char* type;  // null: accepted
    } rows[] = {
        {Json{{"username", "Test Resident"}, {"password", "test-password"}}, nullptr},
        {Json{{"username", "test"}, {"password", "test-password"}}, nullptr},  // last name defaults to Resident
        {Json{{"username", "Test Resident"}, {"password", "wrong"}}, "error"},
        {Json{{"username", "Nobody Here"}, {"password", "test-password"}}, "error"},
        {Json{{"username", "Terms Tester"}, {"password", "test-password"}}, "tos"},
        {Json{{"username", "Terms Tester"}, {"password", "test-password"}, {"agreeToTos", true}}, nullptr},
        {Json{{"username", "Critical Tester"}, {"password", "test-password"}}, "critical"},
        {Json{{"username", "Critical Tester"}, {"password", "test-password"}, {"readCritical", true}}, nullptr},
        {Json{{"username", "Mfa Tester"}, {"password", "test-password"}}, "mfa"},
        {Json{{"username", "Mfa Tester"}, {"password", "test-password"}, {"token", "000000"}}, "mfa"},
    };
    for (const auto& row : rows) {
        auto reply = login_reply(svc, row.payload);
        auto c = classify_login_reply(reply);
        if (!row.type) {
            EXPECT_EQ(c["ok"], true) << row.payload.dump();
            EXPECT_EQ(reply["sim_port"], 13000);
            continue;
        }
        EXPECT_EQ(c["type"], row.type) << row.payload.dump();
    }
    // The right code is accepted and yields a hash that stands in for the code next time.
    auto ok = login_reply(svc, Json{{"username", "Mfa Tester"}, {"password", "test-password"}, {"token", "123456"}});
    // Stops the test on a refusal, since the next line needs the hash that an accepted login
    // returns.
    ASSERT_TRUE(login_accepted(ok));
    std::string hash = ok["mfa_hash"].get<std::string>();
    EXPECT_TRUE(login_accepted(
        login_reply(svc, Json{{"username", "Mfa Tester"}, {"password", "test-password"}, {"mfaHash", hash}})));
    // A call with another method name must not come back as a successful login; a reply without a
    // login field reads as an empty string here.
    EXPECT_FALSE(parse_xmlrpc_response(svc.handle_login_body("<methodCall><methodName>other</methodName></methodCall>"))
                     .value.value("login", std::string()) == "true");
}

TEST(GridLoginService, SeedGrantsRequestedNames) {
    boost::asio::io_context io;
    LoginServiceConfig cfg;
    // The account has no last name, and the login below as plain "A" still finds it.
    cfg.accounts = parse_accounts(Json{{"accounts", Json::array({Json{{"first", "A"}, {"password", "p"}}})}});
    LoginService svc(io, cfg);
    auto body = write_login_xml(build_login_request(Json::object(), Json{{"username", "A"}, {"password", "p"}}));
    auto reply = parse_xmlrpc_response(svc.handle_login_body(body)).value;
    std::string seed = reply["seed_capability"].get<std::string>();
    // The seed address ends in "/seed/", the id and a slash. Adding 6 skips "/seed/", and the
    // pop_back below drops the closing slash, without which the lookup would use the wrong id.
    std::string id = seed.substr(seed.find("/seed/") + 6);
    id.pop_back();
    int status = 0;
    // The second name holds an escaped ampersand, so it has to be decoded on reading and escaped
    // again in the reply, or the answer would not be valid XML.
    auto caps = svc.handle_seed(id, "<llsd><array><string>EventQueueGet</string><string>X&amp;Y</string></array></llsd>", status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(caps.find("<key>EventQueueGet</key>"), std::string::npos);
    EXPECT_NE(caps.find("<key>X&amp;Y</key>"), std::string::npos);
    // status is set by the call, so the 200 from before must be replaced even when the id is
    // unknown.
    svc.handle_seed("unknown", "<llsd><array/></llsd>", status);
    EXPECT_EQ(status, 404);
    EXPECT_THROW(parse_accounts(Json{{"accounts", 3}}), std::runtime_error);
}

// The test grid started on ports that are taken says so in words (the line it prints is the text).
TEST(GridLoginService, PortsInUseAreSaidInWords) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, and the acceptor stays in scope to keep it taken.
    // The final false turns address reuse off.
    boost::asio::ip::tcp::acceptor tcp_held(io, {boost::asio::ip::make_address("127.0.0.1"), 0}, false);
    const auto login_port = tcp_held.local_endpoint().port();
    LoginServiceConfig cfg;
    try {
        // Listening begins in the constructor, so a taken port appears as an exception and no
        // service object exists afterwards.
        LoginService svc(io, cfg, login_port);
        ADD_FAILURE() << "listened on a port in use";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Port " + std::to_string(login_port) + " is already in use; choose another with --login-port or leave it out.");
    }
    boost::asio::ip::udp::socket udp_held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto sim_port = udp_held.local_endpoint().port();
    grid::SimulatorOptions options;
    options.port = sim_port;
    grid::Simulator sim(io, options);
    std::string error;
    // The simulator binds its UDP port in start, not in its constructor, and reports failure by
    // returning false and filling the string rather than by throwing.
    EXPECT_FALSE(sim.start(error));
    EXPECT_EQ(error, "Port " + std::to_string(sim_port) + " is already in use; choose another with --sim-port or leave it out.");
}
