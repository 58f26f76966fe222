// Building the login request and reading the grid's answer.
#include "bridge/session/login.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fstream>

#include "bridge/session/grid_endpoints.hpp"
#include "bridge/session/vault.hpp"
#include "codec/xmlrpc.hpp"
#include "options.hpp"
#include "platform/machine_id.hpp"
#include "platform/system.hpp"
#include "codec/text.hpp"

namespace zoph {

namespace {

// Answers a pointer into `obj` itself, so it holds only as long as `obj` lives and is not changed.
// Null stands both for an absent member and for a value that is no object.
const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// A member of another type reads the same as a missing one: an empty text. Callers that must tell
// the two apart use member() instead.
std::string string_member(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_member(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    return v && v->is_boolean() && v->get<bool>();
}

// Takes the first VERSION_ID line and gives its value without quotes: VERSION_ID="12" becomes 12.
// An unreadable file gives no lines and so an empty text.
std::string os_release_version_id() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        std::string v = line.substr(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

// Judges the host by its text alone: "localhost" or a literal address can pass, while any other
// name gives false, since it is not resolved here.
bool private_or_loopback_host(std::string_view host) {
    if (ascii_lower(std::string(host)) == "localhost") return true;
    std::string h(host);
    // An IPv6 literal may come in its URL form; make_address takes it only without the brackets,
    // so "[::1]" is tried as "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(h, ec);
    if (ec) return false;
    if (a.is_loopback()) return true;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        // The mask keeps the upper four bits of the second byte, which makes 172.16 to 172.31
        // private: 20 & 0xF0 is 16 and passes, 32 & 0xF0 is 32 and does not.
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    auto b = a.to_v6().to_bytes();
    // Masking out the lowest bit lets both fc and fd through, the two halves of the IPv6 unique
    // local range.
    return (b[0] & 0xFE) == 0xFC || a.to_v6().is_link_local();
}

}  // namespace

// Splits at the first space, dot or underscore only, so "jane.doe" gives "jane" and "doe", and
// "a.b.c" gives "a" and "b.c". With no separator, or nothing after it ("jane."), the last name
// becomes "Resident". The outer trim comes first, as a leading space would otherwise be taken for
// the separator.
NameParts split_username(std::string_view username) {
    std::string_view t = trim_unicode_space(username);
    auto sep = t.find_first_of(" ._");
    NameParts p;
    if (sep == std::string_view::npos) {
        p.first = std::string(t);
        p.last = "Resident";
        return p;
    }
    p.first = std::string(trim_unicode_space(t.substr(0, sep)));
    p.last = std::string(trim_unicode_space(t.substr(sep + 1)));
    if (p.last.empty()) p.last = "Resident";
    return p;
}

// Only trims and replaces; it does not cut other text down to a number. That is why
// login_platform_fields shortens the kernel's release before calling it.
std::string normalize_os_version(std::string_view text) {
    std::string t(trim_unicode_space(text));
    if (t.empty() || ascii_lower(t) == "unknown") return "0.0.0";
    return t;
}

PlatformFields login_platform_fields() {
    // The kernel's dotted release numbers ("6.1.0" of "6.1.0-18-amd64"), else the distribution's.
    std::string release = platform::kernel_release();
    // For "6.1.0-18-amd64" this is 5, leaving "6.1.0". A release made up of digits and dots alone
    // gives npos, and substr then keeps all of it.
    auto end = release.find_first_not_of("0123456789.");
    std::string version = release.substr(0, end);
    while (!version.empty() && version.back() == '.') version.pop_back();
    // The distribution's version is read only when the kernel's text does not begin with a usable
    // number.
    if (version.empty()) version = os_release_version_id();
    version = normalize_os_version(version);
    return {"Lin", version, "Linux " + version};
}

// Fills the gaps in the payload, so that write_login_xml finds each key it reads; the two must
// agree on the key names. "url" is the exception: it is for run_login and is not written into the
// body.
Json build_login_request(const Json& version_info, const Json& payload) {
    std::string url = string_member(payload, "loginUrl");
    // A login address given in the payload wins over the grid name. Without one, only the exact
    // name "aditi" selects the beta grid; an empty or unknown name goes to the main grid.
    if (url.empty()) url = std::string(string_member(payload, "grid") == "aditi" ? kBetaGridLoginUrl : kMainGridLoginUrl);
    auto names = split_username(string_member(payload, "username"));
    std::string start = string_member(payload, "start");
    if (start.empty()) start = "last";
    // Kept as pointers because a missing or non-text value gets a default of its own below, not an
    // empty text.
    const Json* channel = member(version_info, "channel");
    const Json* version = member(version_info, "version");
    auto os = login_platform_fields();
    Json options = Json::array();
    for (auto o : LOGIN_OPTIONS) options.push_back(std::string(o));
    return Json{{"url", url},
                {"first", names.first},
                {"last", names.last},
                {"passwd", string_member(payload, "password")},
                {"start", start},
                {"channel", channel && channel->is_string() ? channel->get<std::string>() : std::string("Zoph-Client Release")},
                {"version", version && version->is_string() ? version->get<std::string>() : std::string("0.0.0")},
                {"platform", os.platform},
                {"platform_version", os.version},
                {"platform_string", os.description},
                {"address_size", 64},
                {"extended_errors", true},
                {"last_exec_event", 0},
                {"last_exec_duration", 0},
                {"agree_to_tos", bool_member(payload, "agreeToTos")},
                {"read_critical", bool_member(payload, "readCritical")},
                {"token", string_member(payload, "token")},
                {"mfa_hash", string_member(payload, "mfaHash")},
                {"options", options}};
}

std::string password_digest(std::string_view password) { return "$1$" + platform::md5_hex(password); }

// Reads the request made by build_login_request, apart from the machine identifiers, which come
// from the platform layer, and a few fixed members. Values of the wrong type are written as an
// empty text, 0 or false, and options that are not text are left out.
std::string write_login_xml(const Json& request) {
    auto text = [&](const char* key) { return string_member(request, key); };
    auto integer = [&](const char* key) {
        const Json* v = member(request, key);
        return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
    };
    const auto& ids = platform::machine_identifiers();
    std::vector<std::string> options;
    if (const Json* o = member(request, "options"); o && o->is_array()) {
        for (const auto& e : *o) {
            if (e.is_string()) options.push_back(e.get<std::string>());
        }
    }
    std::string members;
    members += xmlrpc_string_member("first", text("first"));
    members += xmlrpc_string_member("last", text("last"));
    // A copy of its own, so that it can be wiped here; the request still holds the clear password,
    // which run_login wipes afterwards. The digest is wiped too, since the grid takes it in the
    // password's place.
    std::string passwd = string_member(request, "passwd");
    std::string digest = password_digest(passwd);
    members += xmlrpc_string_member("passwd", digest);
    wipe_text(passwd);
    wipe_text(digest);
    members += xmlrpc_string_member("start", text("start"));
    members += xmlrpc_string_member("channel", text("channel"));
    members += xmlrpc_string_member("version", text("version"));
    members += xmlrpc_string_member("platform", text("platform"));
    members += xmlrpc_string_member("mac", ids.mac);
    members += xmlrpc_string_member("id0", ids.id0);
    members += xmlrpc_string_member("platform_version", text("platform_version"));
    members += xmlrpc_string_member("platform_string", text("platform_string"));
    members += xmlrpc_int_member("address_size", integer("address_size"));
    members += xmlrpc_bool_member("extended_errors", true);
    members += xmlrpc_int_member("last_exec_event", integer("last_exec_event"));
    members += xmlrpc_int_member("last_exec_duration", integer("last_exec_duration"));
    members += xmlrpc_string_member("last_exec_session_id", "");
    members += xmlrpc_bool_member("agree_to_tos", bool_member(request, "agree_to_tos"));
    members += xmlrpc_bool_member("read_critical", bool_member(request, "read_critical"));
    members += xmlrpc_string_member("token", text("token"));
    members += xmlrpc_string_member("mfa_hash", text("mfa_hash"));
    members += xmlrpc_string_array_member("options", options);
    // The members contain the digest, so they are wiped once the body has been made from them. The
    // body then carries the digest out to the caller.
    std::string body = xmlrpc_request_body("login_to_simulator", members);
    wipe_text(members);
    return body;
}

// Runs from the general to the special: the address must parse with a scheme and a host, then
// https passes, then http under its two conditions. A returned text means refused, so a caller
// testing the result as a boolean gets true for a refusal.
std::optional<std::string> login_url_refusal(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "Invalid login URL";
    std::string scheme = ascii_lower(std::string(parsed->scheme()));
    std::string host(parsed->encoded_host_address());
    if (host.empty()) return "Invalid login URL";
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && allow_private_hosts() && private_or_loopback_host(host)) return std::nullopt;
    return "The login URL must use https";
}

// Null, arrays and objects give an empty text, the same as a missing member.
std::string json_member_text(const Json& object, std::string_view name) {
    const Json* v = member(object, name);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_number()) return v->dump();
    return {};
}

// Takes the boolean or the exact lower-case text "true"; anything else, a missing member included,
// is a refusal.
bool login_accepted(const Json& reply) {
    const Json* v = member(reply, "login");
    if (!v) return false;
    return (v->is_boolean() && v->get<bool>()) || (v->is_string() && v->get_ref<const std::string&>() == "true");
}

// Settles the type in steps: the grid's reason code first, then the presence of an MFA hash, and
// the wording of the message only when neither decides. What matches nothing stays "error".
Json classify_login_reply(const Json& reply) {
    if (login_accepted(reply)) return Json{{"ok", true}};
    // The status stands in only when the reason is missing or not a text; a reason that is an
    // empty text is kept as it is.
    std::string reason = member(reply, "reason") && member(reply, "reason")->is_string() ? string_member(reply, "reason")
                                                                                          : string_member(reply, "status");
    reason = ascii_lower(reason);
    std::string message;
    if (const Json* m = member(reply, "message"); m && m->is_string()) message = m->get<std::string>();
    else if (const Json* id = member(reply, "message_id"); id && id->is_string()) message = id->get<std::string>();
    else message = "Login failed.";
    // A hash in a refused reply makes it an MFA matter, but only after the "tos", "critical" and
    // "update" reasons have been ruled out.
    std::string mfa_hash = string_member(reply, "mfa_hash");
    std::string lower_message = ascii_lower(message);
    std::string type = "error";
    if (reason == "tos") type = "tos";
    else if (reason == "critical") type = "critical";
    else if (reason == "update") type = "update";
    else if (reason == "mfa_challenge" || !mfa_hash.empty()) type = "mfa";
    else {
        // Searched in the lower-cased message, so "Multifactor" is found as well. With no message
        // in the reply, the text searched is the message id.
        for (const char* word : {"multifactor", "authenticator", "two-factor", "mfa"}) {
            if (lower_message.find(word) != std::string::npos) type = "mfa";
        }
    }
    return Json{{"ok", false}, {"type", type}, {"reason", reason}, {"message", message}, {"mfaHash", mfa_hash}};
}

}  // namespace zoph
