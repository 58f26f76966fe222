// Abuse reports: checking what the resident filled in, the report's texts and its two forms.
#include "bridge/currency/abuse.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "bridge/http/llsd_post.hpp"
#include "bridge/session/state.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"

namespace zoph {

namespace {

// Both limits count bytes of UTF-8, not characters, and apply to the finished texts including
// their fixed parts.
constexpr std::size_t kSummaryBytes = 250;
constexpr std::size_t kDetailsBytes = 8192;
// The complaint type of a report.
constexpr std::int64_t kReportType = 2;

// The text without whole trailing characters until it fits `limit` bytes.
std::string cut_to(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte to go. While it is a UTF-8 continuation byte the cut moves back
    // to the start of that character, so no partial character remains. With a limit of 250 and a
    // two-byte character at 249 and 250, the text ends up 249 bytes long.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Converting a double outside the integer's range is undefined, so NaN becomes 0 and values too
// large or too small stop at the type's limits.
std::int64_t rounded(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    // As a double this literal is 2^63, the first value that no longer fits, hence >= and not >.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// A coordinate as the shortest decimal that reads back to it, never in exponent form.
std::string real_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The longest shortest-form double in fixed notation takes under 330 characters, so the buffer
    // holds any finite value.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("0");
}

// A text field of UserReport: its bytes as they are, without a terminating NUL. Handed over as
// base64 so that no text is ever mistaken for base64 itself.
Json plain_text_field(std::string_view text) { return base64_encode(text); }

}  // namespace

// An unlisted value gives nullopt, which make_abuse_report turns into a refusal.
std::optional<std::string_view> abuse_category_label(std::int64_t value) {
    for (const auto& row : ABUSE_CATEGORIES)
        if (row.value == value) return row.label;
    return std::nullopt;
}

// An unknown position falls back to a default Vec3d, so a report can be made without one.
Vec3d agent_position(const Circuit& circuit) { return circuit.known_agent_position().value_or(Vec3d{}); }

// Coordinates are rounded to whole numbers: region "Alpha" at (128.5, 64.2, 21) gives "Alpha (129,
// 64, 21)".
std::string report_location_text(std::string_view region, const Vec3d& at) {
    return std::string(region) + " (" + std::to_string(rounded(at.x)) + ", " + std::to_string(rounded(at.y)) + ", " +
           std::to_string(rounded(at.z)) + ")";
}

// The location already begins with the region name, so the summary line shows the region twice.
// The resident's own words come last in both texts, so cutting takes them first: an overlong
// summary loses its end and the closing quote, while region, category and name ahead of it stay as
// long as they fit themselves.
std::pair<std::string, std::string> build_report_texts(std::string_view region, std::string_view location,
                                                       std::string_view label, std::string_view abuser_name,
                                                       std::string_view summary, std::string_view details,
                                                       std::string_view version) {
    std::string summary_text = " |" + std::string(region) + "| (" + std::string(location) + ") [" +
                               std::string(label) + "]  {" + std::string(abuser_name) + "}  \"" +
                               std::string(summary) + "\"";
    std::string details_text = "V" + std::string(version) + "\n\nAbuser name: " + std::string(abuser_name) +
                               " \nAbuser location: " + std::string(location) + " \n" + std::string(details);
    return {cut_to(std::move(summary_text), kSummaryBytes), cut_to(std::move(details_text), kDetailsBytes)};
}

// Checks the resident, then the category, then the summary; the first failure decides the message
// returned. The summary is trimmed before the test, so one of blanks alone counts as missing. Name
// and details may be empty.
Outcome<AbuseReport> make_abuse_report(const AbuseReportInput& input, std::string_view region_name,
                                       std::string region_id, const Vec3d& at, const Json& version_info) {
    auto id = parse_required_id(input.abuser_id, "resident");
    if (!id) return Outcome<AbuseReport>::fail("Not a resident");
    auto label = abuse_category_label(input.category);
    if (!label) return Outcome<AbuseReport>::fail("Pick a category");
    const std::string_view summary = trim_ws(input.summary);
    if (summary.empty()) return Outcome<AbuseReport>::fail("A short summary is required");
    AbuseReport r;
    r.category = input.category;
    r.abuser_id = std::move(*id);
    r.position = at;
    r.region_id = std::move(region_id);
    // If the version is absent or not a string, a placeholder takes its place and the report is
    // not refused.
    const Json* version = version_info.is_object() && version_info.contains("version") ? &version_info["version"] : nullptr;
    r.version = version && version->is_string() ? version->get<std::string>() : "0.0.0.0";
    const std::string location = report_location_text(region_name, at);
    // r.version must be set by now, because the details text opens with it.
    std::tie(r.summary_text, r.details_text) = build_report_texts(
        region_name, location, *label, trim_ws(input.abuser_name), summary, trim_ws(input.details), r.version);
    return Outcome<AbuseReport>::ok(std::move(r));
}

// Builds the XML by hand. The summary, version and details pass through llsd_escape, since
// characters such as < or & would break the document; abuser_id is written as it is and has to be
// the parsed id from make_abuse_report. The region fields are left empty or nil in this form, and
// the region reaches the reader through the summary and details.
std::string report_llsd_body(const AbuseReport& r) {
    const std::string nil(kNilId);
    std::string out = "<?xml version=\"1.0\"?><llsd><map>";
    out += "<key>report-type</key><integer>" + std::to_string(kReportType) + "</integer>";
    out += "<key>category</key><integer>" + std::to_string(r.category) + "</integer>";
    out += "<key>position</key><array><real>" + real_text(r.position.x) + "</real><real>" + real_text(r.position.y) +
           "</real><real>" + real_text(r.position.z) + "</real></array>";
    out += "<key>check-flags</key><integer>0</integer>";
    out += "<key>screenshot-id</key><uuid>" + nil + "</uuid>";
    out += "<key>object-id</key><uuid>" + nil + "</uuid>";
    out += "<key>abuser-id</key><uuid>" + r.abuser_id + "</uuid>";
    out += "<key>abuse-region-name</key><string></string>";
    out += "<key>abuse-region-id</key><uuid>" + nil + "</uuid>";
    out += "<key>summary</key><string>" + llsd_escape(r.summary_text) + "</string>";
    out += "<key>version-string</key><string>" + llsd_escape(r.version) + "</string>";
    out += "<key>details</key><string>" + llsd_escape(r.details_text) + "</string>";
    out += "</map></llsd>";
    return out;
}

// The same report as message blocks, each an array holding one instance. Unlike the XML form, it
// carries the region's id. The texts need no XML escaping here and go through plain_text_field
// instead.
Json user_report_blocks(const AbuseReport& r, const std::string& agent_id, const std::string& session_id) {
    return Json{{"AgentData", Json::array({{{"AgentID", agent_id}, {"SessionID", session_id}}})},
                {"ReportData", Json::array({{{"ReportType", kReportType},
                                             {"Category", r.category},
                                             {"Position", position_to_json(r.position.x, r.position.y, r.position.z)},
                                             {"CheckFlags", 0},
                                             {"ScreenshotID", kNilId},
                                             {"ObjectID", kNilId},
                                             {"AbuserID", r.abuser_id},
                                             {"AbuseRegionName", plain_text_field("")},
                                             {"AbuseRegionID", r.region_id},
                                             {"Summary", plain_text_field(r.summary_text)},
                                             {"Details", plain_text_field(r.details_text)},
                                             {"VersionString", plain_text_field(r.version)}}})}};
}

// Collects the session's region and position, builds the report and sends it by one of two routes.
// Validation comes before either route, so a refused report sends nothing.
boost::asio::awaitable<Outcome<bool>> report_abuse(std::shared_ptr<AppState> app, AbuseReportInput input) {
    auto s = require_session(*app);
    if (!s) co_return Outcome<bool>::fail(s.error);
    const auto& circuit = s.session->circuit;
    std::string region_id;
    // The id is copied out inside the callback, so nothing refers to the circuit's state during
    // the waits below.
    circuit->with_state([&](const CircuitState& state) { region_id = state.region_id; });
    auto report = make_abuse_report(input, circuit->region_name(), std::move(region_id), agent_position(*circuit),
                                    app->version_info);
    if (!report) co_return Outcome<bool>::fail(report.error);
    // The capability is preferred when the region offers one. If that post fails, the error is
    // returned and the UDP message is not tried as a second route.
    if (circuit->cap_url("SendUserReport")) {
        auto answer = co_await post_llsd_to_cap(app, circuit, "SendUserReport", report_llsd_body(*report));
        if (!answer) co_return Outcome<bool>::fail("The report could not be sent");
        co_return Outcome<bool>::ok(true);
    }
    // Sent as reliable, so the resend loop repeats it until it is acknowledged or its resends run
    // out.
    co_await circuit->send_message("UserReport", user_report_blocks(*report, s.session->agent_id, s.session->session_id),
                                   true);
    co_return Outcome<bool>::ok(true);
}

}  // namespace zoph
