/*
 * Asks a region's seed URL for capabilities by name and turns the reply into a JSON answer. The
 * request is made at most twice, with the full name list and then with the first ten names, and a
 * reply is accepted once its keys include a region capability. Keys and URLs are picked out of the
 * reply text by two regular expressions, not by an XML parser. A caller that needs just the URLs
 * gets them as a map drawn from the accepted answer.
 */
#include "bridge/session/seed_caps.hpp"

// Must be defined before pcre2.h is included: it makes the unsuffixed pcre2 names stand for the
// 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/login_reply.hpp"
#include "codec/text.hpp"
#include "codec/xmlrpc.hpp"
#include "diaglog.hpp"
#include "options.hpp"

namespace zoph {

namespace {

// Stops at the opening value tag, so a key with an empty value still counts. For
// <key>GetMesh</key><uri></uri> this pattern lists GetMesh, while kCapPattern finds nothing
// because it needs at least one character of value.
constexpr std::string_view kKeyPattern = R"((?i)<key>([^<]+)</key>\s*<(?:uri|string)>)";
constexpr std::string_view kCapPattern = R"((?i)<key>([^<]+)</key>\s*<(?:uri|string)>([^<]+)</(?:uri|string)>)";

// Owns one compiled pattern. If compiling fails, code stays null and for_each reports no matches.
struct Regex {
    explicit Regex(std::string_view pattern) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_NO_UTF_CHECK,
                             &err, &off, nullptr);
        // JIT is only a speed-up: if it is unavailable, pcre2_match uses the interpreter, so the
        // result needs no check.
        if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    ~Regex() { pcre2_code_free(code); }
    // Calls `each` with the groups of every match, in order.
    template <class F>
    void for_each(std::string_view subject, int groups, F each) const {
        if (!code) return;
        // Match data is created for each call, since the compiled pattern is shared and matching
        // must not write to shared state.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
        std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> ctx(pcre2_match_context_create(nullptr),
                                                                                      pcre2_match_context_free);
        // Bounds the backtracking on a hostile or odd reply. Exceeding the limit gives a negative
        // code, which ends the loop like an ordinary failure to match; matches already passed on
        // stand.
        pcre2_set_match_limit(ctx.get(), 1000000);
        PCRE2_SIZE start = 0;
        // Replies are decoded lossily, so the subject is valid UTF-8 text; check it anyway.
        uint32_t opts = 0;
        while (start <= subject.size()) {
            int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, opts, md.get(),
                                 ctx.get());
            if (rc < 0) break;
            auto* ov = pcre2_get_ovector_pointer(md.get());
            std::vector<std::string_view> g;
            // Group i occupies offsets 2i and 2i+1, so group 2 is read from slots 4 and 5. The
            // views point into the subject, so a callback must copy what it wants to keep.
            for (int i = 1; i <= groups; ++i) g.push_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
            each(g);
            // Continues at the end of the match; an empty match moves on by one byte, or the loop
            // would never finish.
            start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
            // The first search has checked the whole subject as UTF-8, so later ones skip that
            // cost. An invalid subject fails that first search and gives no matches.
            opts = PCRE2_NO_UTF_CHECK;
        }
    }
    pcre2_code* code = nullptr;
};

// Compiled at first use and kept; C++ makes this initialization happen once even with several
// threads.
const Regex& key_regex() {
    static const Regex r(kKeyPattern);
    return r;
}
const Regex& cap_regex() {
    static const Regex r(kCapPattern);
    return r;
}

// Removes tabs, spaces and quotes of both kinds from the ends only, so a quoted "abc-1" becomes
// abc-1.
std::string strip_session_id(std::string_view s) {
    auto strip = [](char c) { return c == '\t' || c == ' ' || c == '"' || c == '\''; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The executor's error text with the capability URL reduced to its origin.
std::string error_for_log(std::string error, const std::string& url) {
    // An empty search text would be found at every position, so it is turned away before the loop.
    if (url.empty()) return error;
    std::string origin = url_origin_for_log(url);
    // The search resumes after the inserted origin, so the loop ends even when the URL is no
    // longer than its origin.
    for (auto at = error.find(url); at != std::string::npos; at = error.find(url, at + origin.size()))
        error.replace(at, url.size(), origin);
    return error;
}

}  // namespace

std::string xml_unescape(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '&') {
            out += t[i];
            continue;
        }
        auto semi = t.find(';', i + 1);
        // A semicolon more than 12 characters away is not taken as the end of a reference. The
        // longest plain code point form, &#x10FFFF;, has a distance of 9.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += t[i];
            continue;
        }
        std::string_view ent = t.substr(i + 1, semi - i - 1);
        std::optional<unsigned long> cp;
        if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos") cp = '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            unsigned long v = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                int d = (c >= '0' && c <= '9') ? c - '0'
                        : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                         : -1;
                if (d < 0) ok = false;
                else v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
                // Tested after each digit, so the value stops growing just past the Unicode limit
                // and cannot overflow on a long run of digits.
                if (v > 0x10FFFF) ok = false;
                if (!ok) break;
            }
            // Zero and the surrogate range D800 to DFFF are not characters, so such references
            // stay as written.
            if (ok && v != 0 && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
        }
        // An unknown reference gives out just its ampersand; the following characters are then
        // copied in turn, so &foo; comes through unchanged.
        if (!cp) {
            out += t[i];
            continue;
        }
        codec_text::append_utf8(out, static_cast<char32_t>(*cp));
        // Jumps to the semicolon, so decoded text is not read again: &amp;lt; becomes &lt; and not
        // a bare less-than sign.
        i = semi;
    }
    return out;
}

std::string seed_request_body(std::size_t count) {
    std::string body = "<llsd><array>";
    // A count beyond the table is cut to its size.
    for (std::size_t i = 0; i < count && i < SEED_CAPABILITY_NAMES.size(); ++i)
        body += "<string>" + xml_escape(SEED_CAPABILITY_NAMES[i]) + "</string>";
    body += "</array></llsd>\n";
    return body;
}

std::vector<std::string> seed_reply_keys(std::string_view body) {
    std::vector<std::string> keys;
    key_regex().for_each(body, 1, [&](const std::vector<std::string_view>& g) { keys.emplace_back(g[0]); });
    return keys;
}

Json seed_reply_caps(std::string_view body) {
    Json caps = Json::object();
    cap_regex().for_each(body, 2, [&](const std::vector<std::string_view>& g) {
        // A repeated name keeps its last URL. Only the value is unescaped, which turns &amp;
        // between query parameters back into a plain ampersand.
        caps[std::string(g[0])] = xml_unescape(g[1]);
    });
    return caps;
}

// One of the three names is enough, and letter case does not matter.
bool has_region_capability(const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
        const std::string l = ascii_lower(k);
        if (l == "eventqueueget" || l == "getdisplaynames" || l == "remoteparcelrequest") return true;
    }
    return false;
}

boost::asio::awaitable<Json> request_seed_capabilities(std::string user_agent, std::string seed_url, std::string sim_ip,
                                                       std::string session_id) {
    std::string url = normalize_cap_url(trim_ascii(seed_url));
    // This early answer holds just ok and error, so readers must not count on the other keys.
    if (url.empty()) co_return Json{{"ok", false}, {"error", "No seed capability URL"}};
    std::string sim = json_to_ip_string(Json(sim_ip));
    std::string session = strip_session_id(session_id);
    std::string last_body;
    std::vector<std::string> last_keys;
    int last_status = 0;
    // The shorter second try follows a failed request as well as a reply without region
    // capabilities. The first ten names include all three that has_region_capability looks for, so
    // it can still succeed.
    for (std::size_t count : {SEED_CAPABILITY_NAMES.size(), std::size_t{10}}) {
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.body = seed_request_body(count);
        req.content_type = "application/llsd+xml";
        if (!session.empty()) req.headers.emplace_back("X-SecondLife-Session-ID", session);
        req.user_agent = user_agent;
        req.timeout = std::chrono::seconds(45);
        req.block_private_targets = !allow_private_hosts();
        auto [pin, pinned_ip] = co_await resolve_pinned_address(url, sim);
        req.pin = pin;
        // Taken here because the request, body included, is moved away in the next call.
        std::size_t request_bytes = req.body.size();
        auto res = co_await execute_http_request(std::move(req));
        if (!res) {
            if (diaglog_enabled()) diaglog_write(kCoreLogTag, "seed caps: request failed (" + error_for_log(res.error, url) + ")");
            // Keeps a failed second try from reporting the first try's body and keys as its own.
            last_body.clear();
            last_keys.clear();
            continue;
        }
        last_status = res->status;
        last_body = res->body;
        last_keys = seed_reply_keys(last_body);
        if (has_region_capability(last_keys)) {
            co_return Json{{"ok", true},
                           {"body", last_body},
                           {"caps", seed_reply_caps(last_body)},
                           {"contentType", res->content_type.empty() ? std::string("application/llsd+xml") : res->content_type},
                           {"capKeys", last_keys},
                           {"status", last_status},
                           {"responseBytes", last_body.size()},
                           {"requestBytes", request_bytes},
                           {"simPinnedIp", pinned_ip}};
        }
    }
    std::string listed;
    // At most 12 names are listed, which keeps the error text short for a large reply.
    for (std::size_t i = 0; i < last_keys.size() && i < 12; ++i) listed += (i ? ", " : "") + last_keys[i];
    co_return Json{{"ok", false},
                   {"error", "Seed grant missing region caps (got: " + listed + ")"},
                   {"body", last_body},
                   {"caps", seed_reply_caps(last_body)},
                   {"contentType", "application/llsd+xml"},
                   {"capKeys", last_keys},
                   {"status", last_status},
                   {"simPinnedIp", sim}};
}

std::optional<std::map<std::string, std::string>> seed_caps_map(const Json& answer) {
    // The object test must come first, because value() throws on JSON of another type.
    if (!answer.is_object() || !answer.value("ok", false) || !answer.contains("caps") || !answer["caps"].is_object())
        return std::nullopt;
    std::map<std::string, std::string> caps;
    for (auto it = answer["caps"].begin(); it != answer["caps"].end(); ++it) {
        if (it->is_string()) caps[it.key()] = it->get<std::string>();
    }
    // An accepted grant without usable URLs gives the same empty result as a refused one, so
    // callers have a single failure case.
    if (caps.empty()) return std::nullopt;
    return caps;
}

boost::asio::awaitable<std::optional<std::map<std::string, std::string>>> fetch_seed_caps(
    std::string user_agent, std::string seed_url, std::string sim_ip, std::string session_id) {
    Json answer = co_await request_seed_capabilities(std::move(user_agent), std::move(seed_url), std::move(sim_ip),
                                                     std::move(session_id));
    co_return seed_caps_map(answer);
}

}  // namespace zoph
