// The login flow shared by login and relogin.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "bridge/feeds/feeds.hpp"
#include "bridge/map/map_web.hpp"
#include "bridge/http/http.hpp"
#include "bridge/http/xmlrpc_call.hpp"
#include "bridge/session/grid_endpoints.hpp"
#include "bridge/session/login.hpp"
#include "bridge/session/login_reply.hpp"
#include "bridge/session/seed_caps.hpp"
#include "bridge/session/state.hpp"
#include "bridge/session/vault.hpp"
#include "codec/xmlrpc.hpp"
#include "diaglog.hpp"
#include "options.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// The resident's words for a login service that could not be reached: which one, and what the
// transfer said (without the executor's own prefix, which names the page's proxy).
std::string unreachable_text(const std::string& url, std::string_view error) {
    // Removed only at the very start of the text; an error without it is shown whole.
    constexpr std::string_view kExecutorPrefix = "Proxy HTTP error: ";
    if (error.substr(0, kExecutorPrefix.size()) == kExecutorPrefix) error.remove_prefix(kExecutorPrefix.size());
    std::string where = "the grid's login service";
    if (auto parsed = boost::urls::parse_uri(url); parsed && !parsed->encoded_host_and_port().empty())
        where += " at " + std::string(parsed->encoded_host_and_port());
    std::string text = "Could not reach " + where;
    if (!error.empty()) text += " (" + std::string(error) + ")";
    return text + ". Check the grid's address and your connection.";
}

namespace asio = boost::asio;

// Slow key derivations run here, off the runtime's threads.
asio::thread_pool& blocking_pool() {
    // Made at the first call and shared by all logins afterwards. With two threads, a third
    // derivation waits until one of them is free.
    static asio::thread_pool pool(2);
    return pool;
}

// Each runs as one task of the blocking pool (named coroutines with plain text parameters:
// GCC 12 mishandles lambdas captured into coroutine frames).
asio::awaitable<std::optional<std::string>> open_record_task(std::string password, std::string record) {
    // The parameters are values, so the coroutine frame owns them and the task does not depend on
    // the caller's strings. Only this copy of the password is wiped here; run_login still needs
    // its own for sealing later.
    auto hash = open_mfa_record(password, record);
    wipe_text(password);
    co_return hash;
}

// Counterpart of open_record_task: seals the hash the grid has just sent under the same password,
// so that the next login can open it.
asio::awaitable<std::optional<std::string>> seal_record_task(std::string password, std::string hash) {
    auto record = seal_mfa_record(password, hash);
    wipe_text(password);
    co_return record;
}

void log_line(const std::string& text) {
    if (diaglog_enabled()) diaglog_write(kCoreLogTag, text);
}

// Wipes the clear password and the payload's copy of it however the flow ends.
struct WipeOnExit {
    // References, so both strings must outlive this object. In run_login it is declared after
    // `password`, and locals are destroyed in reverse order, so the wipe happens while both still
    // exist.
    std::string& password;
    Json& payload;
    ~WipeOnExit() {
        wipe_text(password);
        wipe_login_secrets(payload);
    }
};

LoginOutcome fail(std::string text) {
    LoginOutcome o;
    o.error = std::move(text);
    return o;
}

}  // namespace

// Copies only the listed keys that are present, so a missing member stays missing and does not
// turn into null. A reply that is not an object gives an empty object.
Json login_reply_members(const Json& reply) {
    Json login = Json::object();
    if (!reply.is_object()) return login;
    for (auto key : LOGIN_REPLY_KEYS) {
        auto it = reply.find(key);
        if (it != reply.end()) login[std::string(key)] = *it;
    }
    if (login.contains("seed_capability") && login["seed_capability"].is_string()) {
        std::string trimmed = trim_ascii(login["seed_capability"].get<std::string>());
        std::string rewritten = normalize_cap_url(trimmed);
        // The grid's own spelling is kept beside the rewritten address only when the two differ.
        // If normalising gives nothing, the trimmed text stays as the seed capability.
        if (!rewritten.empty() && rewritten != trimmed) login["seed_capability_raw"] = trimmed;
        login["seed_capability"] = rewritten.empty() ? trimmed : rewritten;
    }
    return login;
}

// Opens the stored MFA record, sends the request, and on acceptance stores the session before
// asking for the seed capabilities and sealing a new MFA hash. A failed transfer, a bad HTTP
// status or an unreadable body ends in an error text. A refusal by the grid does not: it is a
// normal result, with the cause under "classified".
asio::awaitable<LoginOutcome> run_login(std::shared_ptr<AppState> app, Json payload,
                                        std::optional<std::uint64_t> expected_generation) {
    std::string sealed = json_member_text(payload, "mfaSealed");
    std::string password = json_member_text(payload, "password");
    // Taken out before the payload is copied for the vault, so the sealed record is not stored
    // along with the credentials.
    if (payload.is_object()) payload.erase("mfaSealed");
    WipeOnExit wipe{password, payload};

    bool stored_used = false;
    // The record can be opened only with the password, so both are needed. Without them the login
    // goes on with whatever "mfaHash" the payload has.
    if (!sealed.empty() && !password.empty()) {
        std::optional<std::string> hash;
        try {
            hash = co_await asio::co_spawn(blocking_pool(), open_record_task(password, sealed), asio::use_awaitable);
        } catch (const std::exception&) {
            // A failed opening counts as no hash: the login is still tried, and at worst the grid
            // asks for a new code.
            hash.reset();
        }
        if (hash) {
            // Replaces any hash already in the payload, and has to happen before
            // build_login_request reads it.
            payload["mfaHash"] = *hash;
            stored_used = true;
            wipe_text(*hash);
        } else {
            log_line("login: the stored MFA record did not open with this password; logging in without it");
        }
    }
    wipe_text(sealed);

    Json request = build_login_request(app->version_info, payload);
    std::string url = request["url"].get<std::string>();
    std::string body = write_login_xml(request);
    // The request holds the clear password, and its last readers, the lines taking the address and
    // writing the body, are done.
    wipe_login_secrets(request);
    // The address is known only after the request is built, so the check comes late but still
    // before anything is sent. The body already has the digest in it and must be wiped on this way
    // out.
    if (auto refusal = login_url_refusal(url)) {
        wipe_text(body);
        co_return fail(*refusal);
    }

    auto response = co_await execute_http_request(co_await xmlrpc_post(*app, url, std::move(body), std::chrono::seconds(90), true));
    if (!response) {
        co_return fail(unreachable_text(url, response.error));
    }
    // Only 2xx answers are parsed; a refused login is expected as a reply inside such an answer,
    // not as an HTTP error.
    if (response->status < 200 || response->status > 299) {
        co_return fail("Login HTTP status " + std::to_string(response->status));
    }
    auto parsed = parse_xmlrpc_response(response->body);
    if (!parsed.ok) {
        co_return fail(parsed.error);
    }
    // Refers into `parsed`, which therefore has to stay unchanged until the result is built at the
    // end, across the waits in between.
    const Json& reply = parsed.value;
    bool accepted = login_accepted(reply);

    Json seed_caps = Json{{"ok", false}};
    std::optional<std::string> mfa_sealed;
    if (accepted) {
        // This is what run_relogin will send again. The one-time token is blanked, both agreements
        // are set, as the grid has just accepted this login, and a hash in the reply replaces the
        // one used now.
        Json copy = payload;
        if (copy.is_object()) {
            copy["token"] = "";
            copy["agreeToTos"] = true;
            copy["readCritical"] = true;
            if (reply.contains("mfa_hash")) copy["mfaHash"] = reply["mfa_hash"];
        }
        std::string grid_text = json_member_text(payload, "grid");
        // json_member_text also turns numbers and booleans into text, so a grid of 5 would become
        // a grid named "5". Anything but a string counts as no grid name.
        if (payload.is_object() && payload.contains("grid") && !payload["grid"].is_string()) grid_text.clear();
        // The generation check, the vault and the session facts form one step, so that a
        // logout cannot slip between them and leave the credentials behind.
        bool stored = app->credential_vault.store_unless_logged_out(copy, app->logout_generation, expected_generation, [&] {
            store_inventory_folders(app->inventory_folders, reply);
            std::string outfit = app->inventory_folders.current_outfit.get();
            if (!outfit.empty()) log_line("login: current outfit folder " + outfit);
            {
                // The block ends this lock before currency_mutex is taken below, so the two are
                // not held together here.
                std::lock_guard lock(app->grid_mutex);
                app->grid = ascii_lower(grid_text);
            }
            CurrencySession cs{trim_ascii(xmlrpc_member_text(reply, "agent_id")),
                               trim_ascii(xmlrpc_member_text(reply, "secure_session_id")),
                               currency_helper_base(grid_text, url, reply), true};
            std::lock_guard lock(app->currency_mutex);
            app->currency_session = std::move(cs);
        });
        // Holds the password as well, so it is wiped before the early return for a dropped reply.
        wipe_login_secrets(copy);
        // Leaving here also skips the feed, image and map settings below, so a dropped reply does
        // not switch those services to its grid.
        if (!stored) {
            log_line("relogin: logged out while the login was in flight - dropping the reply");
            co_return fail("Logged out during reconnect");
        }
        // The news feeds and the destination guide follow the grid logged in to.
        set_feed_origin_from_login(json_member_text(payload, "loginUrl"), ascii_lower(grid_text));
        set_grid_image_service_from_login(ascii_lower(grid_text));
        // Must run before the result is built, which reads map_services() for "mapServerUrl".
        set_map_services_from_login(json_member_text(payload, "loginUrl"), ascii_lower(grid_text));

        auto seed = reply.find("seed_capability");
        // Without a seed address nothing is requested and `seed_caps` stays {"ok": false}; the
        // login itself still counts as accepted.
        if (seed != reply.end() && seed->is_string() && !seed->get_ref<const std::string&>().empty()) {
            auto sim = reply.find("sim_ip");
            // An address that did not arrive as a string is passed on as its JSON text.
            std::string sim_ip = sim == reply.end() ? std::string() : sim->is_string() ? sim->get<std::string>() : sim->dump();
            auto sid = reply.find("session_id");
            std::string session_id = sid != reply.end() && sid->is_string() ? sid->get<std::string>() : std::string();
            seed_caps = co_await request_seed_capabilities(app->user_agent, seed->get<std::string>(), sim_ip, session_id);
        }

        std::string reply_hash = xmlrpc_member_text(reply, "mfa_hash");
        // Sealing needs the clear password, which is why it is kept this long and wiped only as
        // the flow ends. If sealing throws, only the record is lost: "mfaSealed" becomes null and
        // the login stands.
        if (!password.empty() && !reply_hash.empty()) {
            try {
                mfa_sealed = co_await asio::co_spawn(blocking_pool(), seal_record_task(password, reply_hash), asio::use_awaitable);
            } catch (const std::exception&) {
                mfa_sealed.reset();
            }
        }
    }
    if (diaglog_enabled()) {
        // One branch is a temporary, so the expression yields a copy, and binding it to the
        // reference keeps that copy alive for the rest of the block.
        const Json& keys = seed_caps.contains("capKeys") && seed_caps["capKeys"].is_array() ? seed_caps["capKeys"] : Json::array();
        // A missing, non-integer or negative status is logged as 0.
        std::int64_t status = seed_caps.contains("status") && seed_caps["status"].is_number_integer() &&
                                      seed_caps["status"].get<std::int64_t>() >= 0
                                  ? seed_caps["status"].get<std::int64_t>()
                                  : 0;
        std::string err = seed_caps.contains("error") && seed_caps["error"].is_string() ? seed_caps["error"].get<std::string>() : "";
        bool ok = seed_caps.value("ok", false);
        log_line("login ok=" + std::string(accepted ? "true" : "false") + " seedCaps ok=" + (ok ? "true" : "false") +
                 " keys=" + std::to_string(keys.size()) + " status=" + std::to_string(status) + " err=" + err +
                 " mfa stored=" + (stored_used ? "true" : "false") + " sealed=" + (mfa_sealed ? "true" : "false"));
    }

    LoginOutcome out;
    // Says that the grid's reply was read, not that it let the agent in; callers find that in
    // "classified", and "parsed" is null after a refusal.
    out.ok = true;
    out.result = Json{{"login", login_reply_members(reply)},
                      {"classified", classify_login_reply(reply)},
                      {"parsed", accepted ? parse_login_reply(reply) : Json(nullptr)},
                      {"circuit", nullptr},
                      {"seedCaps", seed_caps},
                      {"mapServerUrl", map_services().tiles + "/"},
                      {"mfaSealed", mfa_sealed ? Json(*mfa_sealed) : Json(nullptr)},
                      {"mfaStoredUsed", stored_used}};
    co_return out;
}

asio::awaitable<LoginOutcome> run_relogin(std::shared_ptr<AppState> app) {
    // Read before the vault is opened, so that a logout from here on is noticed. Suppose it is 5
    // and a logout moves it on to 6 after the payload is out: run_login still expects 5 and drops
    // the reply. Read after opening, it could already be 6 and match, and the credentials would be
    // stored again after the logout.
    std::uint64_t generation = app->logout_generation.load();
    auto payload = app->credential_vault.open();
    if (!payload) co_return fail("No stored session to reconnect");
    // A reconnect returns to the last location, whatever start the first login asked for.
    if (payload->is_object()) (*payload)["start"] = "last";
    co_return co_await run_login(std::move(app), std::move(*payload), generation);
}

}  // namespace zoph
