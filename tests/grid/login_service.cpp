/*
 * Runs a small HTTP server on loopback that answers XML-RPC logins, seed capability requests,
 * currency helper calls and GETs for web pages. An accept loop starts one coroutine per
 * connection, which picks a handler by method and path. A login body is parsed into Json, judged
 * against the configured accounts and turned back into XML. An accepted login leaves a grant and a
 * seed id behind, and later seed and currency requests are looked up in these, so the login has to
 * come first. One mutex guards that shared state, because the public methods can also be called
 * directly, without going through the socket.
 */
#include "login_service.hpp"

#include "parts/inventory_store.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "codec/xmlrpc.hpp"
#include "core/listen_error.hpp"
#include "parts/currency.hpp"
#include "parts/people.hpp"
#include "platform/machine_id.hpp"

namespace zoph::testgrid {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The currency helper's endpoint: the replies' helper_uri followed by "currency.php".
constexpr std::string_view kCurrencyHelperPath = "/currency/currency.php";

// Names keep the case the client sent, so lookups in the map are case-sensitive. When a header
// occurs twice, the later value replaces the earlier one.
std::map<std::string, std::string> header_map(const http::request<http::string_body>& req) {
    std::map<std::string, std::string> out;
    for (const auto& field : req) out[std::string(field.name_string())] = std::string(field.value());
    return out;
}

// Each byte gives two digits, high half first: 0xA7 becomes "a7", so 20 bytes make 40 characters.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Cuts 32 random digits into groups of 8, 4, 4, 4 and 12. The digits are all random, including
// those a standard UUID uses for its version and variant.
std::string random_uuid() {
    std::string h = random_hex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Turns a Json value into XML-RPC by recursion, so nested arrays and objects work: [1, true]
// becomes an array holding an i4 of 1 and a boolean of 1. Null has no case of its own and comes
// out as an empty string.
std::string xmlrpc_value(const Json& v) {
    if (v.is_string()) return "<value><string>" + xml_escape(v.get<std::string>()) + "</string></value>";
    if (v.is_boolean()) return std::string("<value><boolean>") + (v.get<bool>() ? "1" : "0") + "</boolean></value>";
    // Has to stand before the is_number test, which is also true for integers and would send them
    // as doubles. The number is written without a range check, so callers keep it within the 32
    // bits of an i4.
    if (v.is_number_integer()) return "<value><i4>" + v.dump() + "</i4></value>";
    if (v.is_number()) return "<value><double>" + v.dump() + "</double></value>";
    if (v.is_array()) {
        std::string out = "<value><array><data>";
        for (const auto& e : v) out += xmlrpc_value(e);
        return out + "</data></array></value>";
    }
    if (v.is_object()) {
        std::string out = "<value><struct>";
        for (auto it = v.begin(); it != v.end(); ++it)
            out += "<member><name>" + xml_escape(it.key()) + "</name>" + xmlrpc_value(it.value()) + "</member>";
        return out + "</struct></value>";
    }
    return "<value><string></string></value>";
}

// The whole object becomes the single struct parameter of the response.
std::string method_response(const Json& members) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><methodResponse><params><param>" + xmlrpc_value(members) +
           "</param></params></methodResponse>";
}

// Code 1 is used for an unknown method and for a fault set on the currency helper, code 2 for a
// body that did not parse or a currency call that was turned down.
std::string fault_response(int code, const std::string& text) {
    return "<?xml version=\"1.0\"?><methodResponse><fault>" +
           xmlrpc_value(Json{{"faultCode", code}, {"faultString", text}}) + "</fault></methodResponse>";
}

// A refused login is an ordinary method response rather than a fault. "login" is the text "false",
// not a boolean, just as an accepted reply carries the text "true".
Json refusal(const std::string& reason, const std::string& message) {
    return Json{{"login", "false"}, {"reason", reason}, {"message", message}};
}

// A missing key and a value that is not text both give an empty string, so callers need not check
// the request's shape first.
std::string text_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && json_truthy(*it);
}

}  // namespace

// One bad entry rejects the whole document. Only "first" and "password" are required: {"first":
// "Ada", "password": "x"} becomes Ada Resident with no extra login rounds.
std::vector<Account> parse_accounts(const Json& doc) {
    if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array())
        throw std::runtime_error("accounts file: expected an object with an \"accounts\" array");
    std::vector<Account> out;
    for (const auto& a : doc["accounts"]) {
        if (!a.is_object() || !a.contains("first") || !a["first"].is_string() || !a.contains("password") ||
            !a["password"].is_string())
            throw std::runtime_error("accounts file: every account needs text \"first\" and \"password\"");
        Account acc;
        acc.first = a["first"].get<std::string>();
        acc.last = a.value("last", std::string("Resident"));
        acc.password = a["password"].get<std::string>();
        // An account without "agentId" gets a new random id at each load, so anything tied to the
        // id lasts only as long as this list of accounts.
        acc.agent_id = a.value("agentId", random_uuid());
        acc.tos = a.value("tos", false);
        acc.critical = a.value("critical", false);
        acc.mfa_code = a.value("mfaCode", std::string());
        out.push_back(std::move(acc));
    }
    return out;
}

std::vector<Account> load_accounts(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("accounts file: cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    // The false argument makes the parser return a discarded value instead of throwing, so that
    // the error below can name the file.
    Json doc = Json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("accounts file: " + path + " is not JSON");
    return parse_accounts(doc);
}

// Held by shared_ptr so that the accept loop can keep it alive after the LoginService that owns it
// is gone.
struct LoginService::Impl : std::enable_shared_from_this<LoginService::Impl> {
    Impl(asio::io_context& io, LoginServiceConfig c, std::uint16_t port) : config(std::move(c)), acceptor(io) {
        const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        boost::system::error_code ec;
        acceptor.open(ep.protocol(), ec);
        // Each step runs only if the one before it succeeded, so ec still holds the first failure
        // when it is reported. The option must be set before bind to have an effect on it.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw std::runtime_error(listen_failure_text(port, ec, "--login-port"));
    }

    LoginServiceConfig config;
    tcp::acceptor acceptor;
    // Guards grants, seeds and mfa_hashes. It is not recursive, so the on_login and cap_url
    // callbacks are called with it released.
    mutable std::mutex mutex;
    // Grows by one for each accepted login and is never trimmed, so an earlier session of the same
    // agent still counts for the currency helper.
    std::vector<LoginGrant> grants;
    std::map<std::string, LoginGrant> seeds;          // seed id -> session
    std::map<std::string, std::string> mfa_hashes;    // account key -> hash issued

    // Asks the bound socket for the port, so the address is right even when port 0 let the system
    // choose one.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

    // Checks run in a fixed order: name and password, terms of service, critical message,
    // authenticator code. The first that fails decides the refusal, and the client sends the login
    // again with the missing answer. No session exists until all have passed.
    Json login(const Json& req) {
        std::string first = lower(text_of(req, "first"));
        std::string last = lower(text_of(req, "last"));
        const Account* acc = nullptr;
        // Names are compared without regard to case. The loop runs to the end, so if two accounts
        // share a name the later one is used.
        for (const auto& a : config.accounts) {
            if (lower(a.first) == first && lower(a.last) == last) acc = &a;
        }
        const char* bad = "Sorry! We couldn't log you in. Please check to make sure you entered the right username and password.";
        if (!acc) return refusal("key", bad);
        // The request carries "$1$" and the MD5 hex of the password, not the password itself. The
        // refusal is the same as for an unknown name, so the reply does not tell which was wrong.
        if (text_of(req, "passwd") != "$1$" + platform::md5_hex(acc->password)) return refusal("key", bad);
        if (acc->tos && !flag_of(req, "agree_to_tos"))
            return refusal("tos", "Please read and agree to the Terms of Service to continue.");
        if (acc->critical && !flag_of(req, "read_critical"))
            return refusal("critical", "A critical message is waiting: the grid will restart tonight.");
        std::string key = first + " " + last;
        std::string mfa_hash;
        if (!acc->mfa_code.empty()) {
            std::lock_guard lock(mutex);
            auto issued = mfa_hashes.find(key);
            std::string sent_hash = text_of(req, "mfa_hash");
            std::string token = text_of(req, "token");
            // A hash issued earlier stands in for the code, so a client that kept it is not asked
            // again. The test for an empty hash sends a first login on to the token checks.
            if (issued != mfa_hashes.end() && !sent_hash.empty() && sent_hash == issued->second) {
                mfa_hash = issued->second;
            } else if (token.empty()) {
                return refusal("mfa_challenge", "Enter the code from your authenticator app.");
            } else if (token != acc->mfa_code) {
                return refusal("mfa_challenge", "That authenticator code is not valid. Try again.");
            } else {
                // A correct code issues a new hash and replaces the account's old one, so only the
                // latest hash is accepted.
                mfa_hash = random_hex(20);
                mfa_hashes[key] = mfa_hash;
            }
        }
        LoginGrant g;
        g.agent_id = acc->agent_id;
        g.session_id = random_uuid();
        g.secure_session_id = random_uuid();
        randombytes_buf(&g.circuit_code, sizeof g.circuit_code);
        // Brings the random value into 100000000 to 999999999, which is always nine digits and
        // fits a signed i4. For example 4294967295 leaves 694967295 after the remainder and ends
        // as 794967295.
        g.circuit_code = (g.circuit_code % 900000000u) + 100000000u;
        g.first = acc->first;
        g.last = acc->last;
        std::string seed_id = random_uuid();
        {
            // Grant and seed are stored before the reply is built, so a client that has the reply
            // can use both at once. The block ends here to release the lock before on_login, which
            // may then call grants() without a deadlock.
            std::lock_guard lock(mutex);
            grants.push_back(g);
            seeds[seed_id] = g;
        }
        if (config.on_login) config.on_login(g);
        // Each account's inventory has fixed folder ids (the inventory part's store).
        const Json inventory = zoph::grid::InventoryStore::instance().login_fields(g.agent_id);
        // The seed address comes from seed_url_for if set, then from seed_url if not empty, and
        // otherwise from this service with the new seed id. The first name is sent inside its own
        // quotation marks. The inventory is const, so login_fields must supply both keys read
        // here.
        Json reply{{"login", "true"},
                   {"agent_id", g.agent_id},
                   {"session_id", g.session_id},
                   {"secure_session_id", g.secure_session_id},
                   {"circuit_code", static_cast<std::int64_t>(g.circuit_code)},
                   {"first_name", "\"" + acc->first + "\""},
                   {"last_name", acc->last},
                   {"sim_ip", config.sim_ip},
                   {"sim_port", config.sim_port},
                   {"region_x", config.region_x},
                   {"region_y", config.region_y},
                   {"sim_name", config.region_name},
                   {"seed_capability", config.seed_url_for ? config.seed_url_for(g)
                                       : config.seed_url.empty() ? base_url() + "/seed/" + seed_id + "/" : config.seed_url},
                   {"look_at", "[r0.9,r0.1,r0]"},
                   {"map-server-url", base_url() + "/"},
                   {"agent_access", "M"},
                   {"start_location", text_of(req, "start")},
                   {"message", "Welcome to the test grid."},
                   {"buddy-list", grid::people_buddy_list(g.agent_id)},
                   {"inventory-root", inventory["inventory-root"]},
                   {"inventory-skeleton", inventory["inventory-skeleton"]},
                   {"helper_uri", base_url() + "/currency/"}};
        // Present only for accounts with an authenticator code. The client returns it in its next
        // login to skip the challenge.
        if (!mfa_hash.empty()) reply["mfa_hash"] = mfa_hash;
        return reply;
    }

    // Returns the body and sets status on every path: 404 for an unknown id, 400 for a body
    // without an LLSD array, 200 otherwise. The grant is copied out under the lock so that cap_url
    // runs without it.
    std::string seed(const std::string& seed_id, const std::string& body, int& status) {
        LoginGrant g;
        {
            std::lock_guard lock(mutex);
            auto it = seeds.find(seed_id);
            if (it == seeds.end()) {
                status = 404;
                return "unknown capability";
            }
            g = it->second;
        }
        pugi::xml_document doc;
        // A missing node gives a null node in pugixml, so the chained lookups need no check in
        // between.
        if (!doc.load_buffer(body.data(), body.size()) || !doc.child("llsd").child("array")) {
            status = 400;
            return "expected an LLSD array of capability names";
        }
        std::string out = "<llsd><map>";
        for (auto s : doc.child("llsd").child("array").children("string")) {
            std::string name = s.text().get();
            std::string url = config.cap_url ? config.cap_url(g, name) : base_url() + "/cap/" + seed_id + "/" + name;
            // An empty URL leaves the name out of the map, which is how cap_url withholds a
            // capability while the request still succeeds.
            if (url.empty()) continue;
            out += "<key>" + xml_escape(name) + "</key><string>" + xml_escape(url) + "</string>";
        }
        out += "</map></llsd>";
        status = 200;
        return out;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next round then needs.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request<http::string_body> req;
                // A parser handles one message only, so each round makes a new one. A body over
                // 1048576 bytes makes the read throw, which ends the connection without a reply.
                http::request_parser<http::string_body> parser;
                parser.body_limit(1 << 20);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                req = parser.release();
                http::response<http::string_body> res;
                res.version(req.version());
                res.keep_alive(req.keep_alive());
                std::string target(req.target());
                if (req.method() == http::verb::post && target == "/login") {
                    res.result(http::status::ok);
                    res.set(http::field::content_type, "text/xml");
                    res.body() = handle_body(req.body());
                } else if (req.method() == http::verb::post && target.rfind("/seed/", 0) == 0) {
                    std::string id = target.substr(6);
                    // The seed address given out in login ends with a slash: "/seed/abc/" is cut
                    // to "abc/" and then to "abc", the key used in seeds.
                    if (!id.empty() && id.back() == '/') id.pop_back();
                    int status = 200;
                    res.body() = seed(id, req.body(), status);
                    res.result(static_cast<http::status>(status));
                    res.set(http::field::content_type, status == 200 ? "application/llsd+xml" : "text/plain");
                } else if (req.method() == http::verb::post && target == kCurrencyHelperPath) {
                    co_await answer_currency_helper(stream, req.body(), res);
                } else if (auto page = req.method() == http::verb::get && config.web_page
                                           ? config.web_page(target, header_map(req))
                                           : std::nullopt) {
                    // A page is a complete raw response and is written as it is, so the shared
                    // sending code below is skipped and the connection closes afterwards. An empty
                    // page keeps the client waiting 60 seconds and then closes without an answer.
                    if (page->empty()) {
                        asio::steady_timer hold(stream.get_executor(), std::chrono::seconds(60));
                        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
                    } else {
                        co_await asio::async_write(stream, asio::buffer(*page), asio::use_awaitable);
                    }
                    break;
                } else {
                    res.result(http::status::not_found);
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "not found";
                }
                // Sets the length header from the body, so it must come after the body is filled
                // in.
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception&) {
        }
        // Also reached when the client simply closes, since the read then throws. Errors from the
        // shutdown are ignored because the peer may already be gone.
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    // The currency helper below the replies' helper_uri: calls from a logged-in account only.
    asio::awaitable<void> answer_currency_helper(beast::tcp_stream& stream, const std::string& body,
                                                 http::response<http::string_body>& res) {
        // The settings are read once per call. The delay applies to every outcome; after it an
        // HTTP status wins over a fault text, and either one answers without looking at the
        // request body.
        const grid::CurrencyHelperFaults faults = grid::currency_helper_faults();
        if (faults.delay_ms > 0) {
            asio::steady_timer wait(stream.get_executor(), std::chrono::milliseconds(faults.delay_ms));
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        res.set(http::field::content_type, "text/xml");
        if (faults.http_status) {
            res.result(static_cast<http::status>(faults.http_status));
            co_return;
        }
        res.result(http::status::ok);
        if (!faults.fault.empty()) {
            res.body() = fault_response(1, faults.fault);
            co_return;
        }
        // The lookup finds a buyer only when agent id and secure session id belong to the same
        // grant, and returns none otherwise. The agent id is compared without regard to case, the
        // secure id exactly. The password comes from the account with that agent id.
        auto answer = grid::currency_helper_answer(body, [this](const std::string& agent, const std::string& secure) {
            std::optional<grid::CurrencyBuyer> buyer;
            std::lock_guard lock(mutex);
            for (const auto& g : grants)
                if (lower(g.agent_id) == lower(agent) && g.secure_session_id == secure) buyer = grid::CurrencyBuyer{g.agent_id, ""};
            if (buyer)
                for (const auto& a : config.accounts)
                    if (lower(a.agent_id) == lower(buyer->agent_id)) buyer->password = a.password;
            return buyer;
        });
        res.body() = answer.fault.empty() ? method_response(answer.members) : fault_response(2, answer.fault);
    }

    std::string handle_body(const std::string& body) {
        // Looks for the method name as exact text before parsing, so spaces inside the tag make it
        // an unknown method.
        if (body.find("<methodName>login_to_simulator</methodName>") == std::string::npos)
            return fault_response(1, "unknown method");
        auto parsed = parse_xmlrpc_response(body);
        if (!parsed.ok) return fault_response(2, parsed.error);
        return method_response(login(parsed.value));
    }

    asio::awaitable<void> accept_loop() {
        // Keeps this object alive while the loop waits, because the LoginService may release its
        // own pointer before the cancelled accept is delivered.
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Closing the acceptor in the destructor completes the waiting accept with an error,
            // and that ends the loop.
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
};

// The port is bound first, so a port already in use throws here and no loop is started.
// sodium_init returns 1 when it has run before, so only a negative result is a failure.
// Connections are answered once io is run, while handle_login_body and handle_seed work without
// it.
LoginService::LoginService(asio::io_context& io, LoginServiceConfig config, std::uint16_t port)
    : impl_(std::make_shared<Impl>(io, std::move(config), port)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    asio::co_spawn(io, impl_->accept_loop(), asio::detached);
}

// Closing stops new connections and lets the accept loop finish, which then drops its hold on
// Impl.
LoginService::~LoginService() {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t LoginService::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string LoginService::login_url() const { return impl_->base_url() + "/login"; }
std::string LoginService::handle_login_body(const std::string& body) { return impl_->handle_body(body); }
// The id is the one in the seed address built by login, not the grant's session_id.
std::string LoginService::handle_seed(const std::string& id, const std::string& body, int& status) {
    return impl_->seed(id, body, status);
}
// Returns a copy made under the lock, so the caller can read it while further logins are added.
std::vector<LoginGrant> LoginService::grants() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->grants;
}

}  // namespace zoph::testgrid
