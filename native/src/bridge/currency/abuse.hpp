#pragma once
// Abuse reports: the categories a resident picks from, the texts a report carries, and the two
// ways of filing it (the region's SendUserReport capability, else the UserReport message).
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/circuit/circuit.hpp"
#include "core/json.hpp"
#include "core/outcome.hpp"

namespace zoph {

struct AppState;

struct AbuseCategory {
    std::int64_t value;
    std::string_view label;
};

// The categories the moderation team sorts reports by, in the order the dialog lists them.
inline constexpr std::array<AbuseCategory, 14> ABUSE_CATEGORIES{{
    {31, "Age > Age play"},
    {35, "Assault > Shooting, pushing, or shoving another Resident in a Safe Area"},
    {39, "Disclosure > Real world information"},
    {43, "Disturbing the peace > Excessive scripted objects"},
    {44, "Disturbing the peace > Object littering"},
    {45, "Disturbing the peace > Repetitive spam"},
    {50, "Fraud > L$ or USD $"},
    {55, "Harassment > Targeted behavior intended to disrupt"},
    {57, "Indecency > Broadly offensive content or conduct"},
    {59, "Indecency > Inappropriate avatar name"},
    {60, "Indecency > Inappropriate content or conduct for Region Rating"},
    {61, "Intolerance"},
    {63, "Land > Encroachment > Objects or textures"},
    {67, "Skill Gaming Policy Violation"},
}};

// The label of a category value; none for a value that is no category.
std::optional<std::string_view> abuse_category_label(std::int64_t value);

// The agent's last position received from the simulator; 0, 0, 0 before any (or without session state).
Vec3d agent_position(const Circuit& circuit);

// "<region> (<x>, <y>, <z>)", each coordinate rounded to a whole number, halves away from zero.
std::string report_location_text(std::string_view region, const Vec3d& at);

// The report's summary and details texts, cut on character boundaries to 250 and 8192 bytes.
std::pair<std::string, std::string> build_report_texts(std::string_view region, std::string_view location,
                                                       std::string_view label, std::string_view abuser_name,
                                                       std::string_view summary, std::string_view details,
                                                       std::string_view version);

// What the resident filled in.
struct AbuseReportInput {
    std::string abuser_id;
    std::string abuser_name;
    std::int64_t category = 0;
    std::string summary;
    std::string details;
};

// The facts of one report, as both forms of filing carry them.
struct AbuseReport {
    std::int64_t category = 0;
    std::string abuser_id;  // lower case
    Vec3d position;
    std::string region_id;  // "" when not known
    std::string summary_text, details_text, version;
};

// Checks the input in its fixed order ("Not a resident", "Pick a category", "A short summary is
// required") and gathers the report's facts.
Outcome<AbuseReport> make_abuse_report(const AbuseReportInput& input, std::string_view region_name,
                                       std::string region_id, const Vec3d& at, const Json& version_info);

// The LLSD XML body for the SendUserReport capability, on one line.
std::string report_llsd_body(const AbuseReport& report);
// The blocks of the UserReport message.
Json user_report_blocks(const AbuseReport& report, const std::string& agent_id, const std::string& session_id);

// Files the report on the live session: by POST when the region grants SendUserReport, else as
// UserReport. The error text when the session, the input or the POST fails.
boost::asio::awaitable<Outcome<bool>> report_abuse(std::shared_ptr<AppState> app, AbuseReportInput input);

}  // namespace zoph
