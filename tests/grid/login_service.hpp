#pragma once
// The test grid's login service: XML-RPC "login_to_simulator" on loopback with accounts from a
// JSON file, the terms-of-service, critical-message and multi-factor rounds on demand, and a
// seed capability that grants the names it is asked for.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zoph::testgrid {

struct Account {
    std::string first;
    std::string last;
    std::string password;
    std::string agent_id;
    bool tos = false;       // asks for the terms of service until agreed
    bool critical = false;  // asks to read a critical message until read
    std::string mfa_code;   // non-empty: asks for this authenticator code
};

// Reads the accounts file: {"accounts": [{"first", "last", "password", "agentId", "tos",
// "critical", "mfaCode"}]}. Throws std::runtime_error with a clear text on a bad file.
std::vector<Account> load_accounts(const std::string& path);
std::vector<Account> parse_accounts(const Json& doc);

// What an accepted login hands to the simulator so that it accepts the circuit.
struct LoginGrant {
    std::string agent_id;
    std::string session_id;
    std::string secure_session_id;
    std::uint32_t circuit_code = 0;
    std::string first;
    std::string last;
};

struct LoginServiceConfig {
    std::vector<Account> accounts;
    std::string sim_ip = "127.0.0.1";
    std::uint16_t sim_port = 0;
    std::string region_name = "Test Region";
    std::uint32_t region_x = 256000;
    std::uint32_t region_y = 256000;
    // The capability URL granted for a name, or empty to leave it out; null grants every name
    // at this service's own placeholder URLs.
    std::function<std::string(const LoginGrant&, const std::string& name)> cap_url;
    // The seed capability the reply names; empty: this service's own seed capability.
    std::string seed_url;
    // When set, the seed capability of each login (the capability service's per-agent seed).
    std::function<std::string(const LoginGrant&)> seed_url_for;
    // Called for every accepted login before the reply is sent.
    std::function<void(const LoginGrant&)> on_login;
    // The grid's other web pages on this origin (news feeds, the destination guide): a GET's
    // whole raw response, none for "not found", empty to hold the request without an answer.
    std::function<std::optional<std::string>(const std::string& target, const std::map<std::string, std::string>& headers)>
        web_page;
};

class LoginService {
public:
    // Listens on 127.0.0.1:port (0: any free port).
    LoginService(boost::asio::io_context& io, LoginServiceConfig config, std::uint16_t port = 0);
    ~LoginService();
    std::uint16_t port() const;
    std::string login_url() const;  // http://127.0.0.1:PORT/login

    // Answers one XML-RPC request body (exposed for tests).
    std::string handle_login_body(const std::string& body);
    // Answers one seed-capability request.
    std::string handle_seed(const std::string& session_id, const std::string& body, int& status);

    // Sessions granted so far, in order.
    std::vector<LoginGrant> grants() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zoph::testgrid
