/*
 * Builds the effects and texts with which simulator notices reach the resident: system chat lines,
 * seat changes, alert texts, failed sits and region restarts. The functions are independent
 * helpers, joined by little more than the effect lists they fill. The only session state changed
 * here is the seat, which take_seated_effect clears in the CircuitState it is given. Several text
 * helpers return views instead of copies, so their results depend on the lifetime of what they
 * were cut from.
 */
#include "bridge/dispatch/notices.hpp"

#include <array>
#include <utility>

#include "bridge/circuit/circuit.hpp"
#include "bridge/util.hpp"

namespace zoph {

namespace {

// Matched as exact text, so an id added here must be spelled just as string_field returns it.
constexpr std::array<std::string_view, 5> kStandUpAnimations = {
    "7a17b059-12b2-41b1-570a-186368b6aa6f", "f4f00d6e-b9fe-9292-f4cb-0ae06ea58d57",
    "7a4e87fe-de39-6fcb-6223-024b00893244", "3da1d753-028a-5446-24f3-9c9b856d9422",
    "666307d9-a860-572d-6fd4-c3ab8865c094",
};

struct SitFailure {
    std::string_view key;
    std::string_view text;
};
constexpr SitFailure kSitFailures[] = {
    {"CantSitNoRoom", "No room to sit there - try another spot."},
    {"SitFailNotSameRegion", "That seat is in a different region - move closer first."},
    {"SitFailCantMove", "You cannot sit because you cannot move right now."},
    {"SitFailNotAllowedOnLand", "You cannot sit there: you are not allowed on that land."},
    {"CantSitNoSuitableSurface", "There is no suitable surface to sit on - try another spot."},
};

// Only the first instance is read; an empty list or a value that is no array gives the empty text.
std::string first_instance_text(const Json& instances, std::string_view field) {
    if (!instances.is_array() || instances.empty()) return {};
    return field_text(instances[0], field);
}

}  // namespace

Effect system_chat_effect(std::string_view text) {
    return Effect::emit("chat", Json{{"fromId", kNilId},
                                     {"fromName", "System"},
                                     {"text", text},
                                     {"type", "normal"},
                                     {"source", "system"},
                                     {"ownerId", ""},
                                     {"channel", 0}});
}

// The two lists must be different objects, since the loop appends to one while walking the other.
// The source is emptied so that no moved-from effect is left in it.
void append_effects(Effects& out, Effects&& more) {
    for (Effect& e : more) out.push_back(std::move(e));
    more.clear();
}

void push_optional_effect(Effects& out, std::optional<Effect> effect) {
    if (effect) out.push_back(std::move(*effect));
}


// Clearing the flag makes this a one-time step: a second call before the next sit gives nothing,
// so the "sit-state" event is not repeated.
std::optional<Effect> take_seated_effect(CircuitState& state) {
    if (!state.seated) return std::nullopt;
    state.seated = false;
    state.sit_object.clear();
    return Effect::emit("sit-state", Json{{"sitting", false}, {"objectId", ""}});
}

bool has_stand_up_trigger(const BlockView& animation_list) {
    for (InstanceView inst : animation_list) {
        if (!inst.has("AnimID")) continue;
        const std::string id = string_field(inst, "AnimID");
        for (std::string_view trigger : kStandUpAnimations)
            if (id == trigger) return true;
    }
    return false;
}

std::string alert_info_message(const Json& alert_info) { return first_instance_text(alert_info, "Message"); }
std::string alert_extra_params(const Json& alert_info) { return first_instance_text(alert_info, "ExtraParams"); }

// Text already found after an alert prefix takes precedence. Otherwise "NOTIFY: Hello" gives
// "Hello", and "NOTIFY:Hello" gives none because the space is part of the prefix. The result is a
// view into the caller's text.
std::optional<std::string_view> strip_notify_prefix(std::optional<std::string_view> after_alert, std::string_view text) {
    if (after_alert) return after_alert;
    constexpr std::string_view kNotify = "NOTIFY: ";
    if (text.size() >= kNotify.size() && text.substr(0, kNotify.size()) == kNotify) return text.substr(kNotify.size());
    return std::nullopt;
}

// The key must match exactly. The returned view points at a string literal, so it stays valid for
// the whole run.
std::optional<std::string_view> sit_failure_text(std::string_view key) {
    for (const auto& row : kSitFailures)
        if (row.key == key) return row.text;
    return std::nullopt;
}

Effects region_restart_effects(std::int64_t seconds, std::string_view region_name) {
    std::int64_t n = seconds < 0 ? 0 : seconds;
    // Minutes are rounded down and start at 120 seconds, so "1 minutes" cannot occur: 119 gives
    // "119 seconds", 120 and 179 both give "2 minutes". A negative time counts as 0.
    std::string when = n <= 119 ? std::to_string(n) + " seconds" : std::to_string(n / 60) + " minutes";
    Effects out;
    out.push_back(Effect::emit("region-restart", Json{{"seconds", n}, {"regionName", region_name}}));
    out.push_back(system_chat_effect("The region '" + std::string(region_name) + "' is about to restart (in roughly " +
                                     when + "). Teleport out or you will be logged off."));
    return out;
}

bool has_parcel_update_cap(const std::unordered_map<std::string, std::string>& caps) {
    // The presence of the key decides; its value is not looked at.
    return caps.count("ParcelPropertiesUpdate") != 0;
}

}  // namespace zoph
