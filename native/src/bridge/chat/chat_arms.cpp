// Arms of the simulator's text output: nearby chat, alerts (with sit failures and region
// restarts), the freeze notice and refused features.
#include <limits>

#include "bridge/circuit/circuit.hpp"
#include "bridge/chat/chat_arms.hpp"
#include "bridge/chat/im_dispatch.hpp"
#include "bridge/names/names.hpp"
#include "bridge/dispatch/notices.hpp"
#include "bridge/dispatch/session_tables.hpp"
#include "bridge/util.hpp"
#include "codec/llsd.hpp"

namespace zoph {

namespace {

// A non-negative integer field, or none when absent or negative.
std::optional<std::uint64_t> non_negative(const InstanceView& instance, std::string_view field) {
    if (!instance.has(field)) return std::nullopt;
    const std::int64_t v = int_field(instance, field);
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

// The fourth character must be a space or an apostrophe, so "/me waves" and "/me's hat" match
// while "/mean" and a bare "/me" do not.
bool is_emote(std::string_view text) {
    return text.size() >= 4 && (text.substr(0, 4) == "/me " || text.substr(0, 4) == "/me'");
}

// On the block list with chat from that source hidden (flags without bit 0).
bool chat_blocked(const CircuitState& state, std::string_view id) {
    // An entry with flags 0 hides the chat and one with flags 1 leaves it visible; an id without
    // an entry is not blocked.
    auto [found, flags] = mute_lookup(state, id);
    return found && (flags & 1u) == 0;
}

// On overflow the sign of v alone picks the limit, which holds for positive factors such as the 1
// and 60 passed here.
std::int64_t saturating_mul(std::int64_t v, std::int64_t factor) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(v, factor, &r))
        return v < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return r;
}

// "RESTART_X_MINUTES 5" or "RESTART_X_SECONDS 30", with or without one leading "/".
std::optional<std::int64_t> legacy_restart_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    // Both keywords are 17 characters long, so this one length check covers the two comparisons
    // below.
    if (text.size() < 17) return std::nullopt;
    std::int64_t factor = 0;
    if (text.substr(0, 17) == "RESTART_X_MINUTES") factor = 60;
    else if (text.substr(0, 17) == "RESTART_X_SECONDS") factor = 1;
    else return std::nullopt;
    std::string_view rest = trim_ws(text.substr(17));
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && (rest[end] < '\t' || rest[end] > '\r')) ++end;
    auto value = parse_i64_text(rest.substr(0, end));
    // "RESTART_X_MINUTES 5" gives 5 * 60 = 300. A keyword whose number does not parse gives 0
    // rather than none, so the caller still handles the text as a restart.
    return value ? saturating_mul(*value, factor) : 0;
}

}  // namespace

// Carries the same keys as the payload of arm_chat_from_simulator, plus kind and scope, with the
// fields that make no sense for a region fixed.
Effect region_message_effect(std::string_view scope, std::string_view from_id, std::string_view from_name,
                             std::string_view text) {
    return Effect::emit("chat", Json{{"kind", "region-message"},
                                     {"scope", scope},
                                     {"fromId", from_id},
                                     {"fromName", from_name},
                                     {"text", text},
                                     {"type", "normal"},
                                     {"source", "region"},
                                     {"ownerId", ""},
                                     {"channel", 0},
                                     {"outgoing", false},
                                     {"emote", false}});
}

// Filters by type and audibility first, then sorts the line by source. Region messages leave
// early, before the block list is consulted; other lines pass the block list, get their display
// name and go out as a "chat" event.
void arm_chat_from_simulator(CircuitState& state, const MessageView& message, Effects& out) {
    const InstanceView chat = message.block("ChatData").first();
    std::string source_id = string_field(chat, "SourceID");
    // The empty check keeps a line without a source id from counting as our own while the agent id
    // is not set.
    bool own = !state.agent_id.empty() && same_id(source_id, state.agent_id);

    std::uint64_t chat_type = non_negative(chat, "ChatType").value_or(1);
    if (chat_type == 4 || chat_type == 5) return;
    // A missing or negative Audible lets the line through; when the field is there, only 1 does.
    if (auto audible = non_negative(chat, "Audible"); audible && *audible != 1) return;

    std::string_view source = "system";
    switch (non_negative(chat, "SourceType").value_or(0)) {
        case 1: source = "agent"; break;
        case 2: source = "object"; break;
        case 5: source = "region"; break;
        default: break;
    }
    std::string from_name = field_text(chat, "FromName");
    std::string text = field_text(chat, "Message");

    // A system line counts as a region message when it has a sender name other than the two
    // generic ones, compared without regard to case. With source type 0, "SYSTEM" stays ordinary
    // chat, while a name such as "Harbor" makes it a region message.
    bool region_message = source == "region" ||
                          (source == "system" && !is_blank(from_name) && !ascii_iequals(from_name, "System") &&
                           !ascii_iequals(from_name, "Second Life"));
    if (region_message) {
        std::string trimmed(trim_ws(text));
        if (trimmed.empty()) return;
        out.push_back(region_message_effect("region", source_id, from_name, trimmed));
        return;
    }

    std::string owner_id = source == "object" ? string_field(chat, "OwnerID") : std::string();
    // Our own lines skip the block list. An object is hidden when either the object itself or its
    // owner is blocked.
    if (!own) {
        if (source == "agent" && chat_blocked(state, source_id)) return;
        if (source == "object" && (chat_blocked(state, source_id) || chat_blocked(state, owner_id))) return;
    }
    if (source == "agent") {
        // The packet's name is offered to the cache before the lookup, so a name already cached
        // wins over FromName and one person keeps one display name across lines.
        cache_name_if_absent(state, source_id, from_name);
        if (const std::string* cached = cached_name(state, source_id)) from_name = *cached;
    }
    std::string_view type = chat_type == 0 ? "whisper" : chat_type == 2 ? "shout" : "normal";
    bool emote = source != "system" && is_emote(text);
    // Built member by member in key order, each placed at the end without a search: the lines
    // of nearby chat are the hottest payload of the dispatcher.
    Json payload = Json::object();
    // A new member must go in at its alphabetical place: with the hint at the end, a key out of
    // order costs a search. The strings are moved from here on, so whatever reads them, like the
    // emote test, has to come earlier.
    auto& members = payload.get_ref<Json::object_t&>();
    members.emplace_hint(members.end(), "channel", 0);
    members.emplace_hint(members.end(), "emote", emote);
    members.emplace_hint(members.end(), "fromId", std::move(source_id));
    members.emplace_hint(members.end(), "fromName", std::move(from_name));
    members.emplace_hint(members.end(), "outgoing", own);
    members.emplace_hint(members.end(), "ownerId", std::move(owner_id));
    members.emplace_hint(members.end(), "source", source);
    members.emplace_hint(members.end(), "text", std::move(text));
    members.emplace_hint(members.end(), "type", type);
    out.push_back(Effect::emit("chat", std::move(payload)));
}

// Tries the most specific reading first: a structured restart notice, the old restart text, a sit
// failure, and last the plain text. Each of the first three returns, so one alert is not also
// shown in its raw form.
void arm_alert_message(CircuitState& state, const Json& message, Effects& out) {
    // AgentAlertMessage names the agent it is for; AlertMessage names none.
    if (for_another_agent(field_value(message, "AgentData", "AgentID"), state.agent_id, "AgentAlertMessage")) return;
    std::string text(trim_ws(block_text_field(message, "AlertData", "Message").value_or(std::string())));
    const Json& alert_info = block_instances(message, "AlertInfo");
    std::string key(trim_ws(alert_info_message(alert_info)));
    // Without a key in AlertInfo, the key is sought in the text itself. If strip_notify_prefix
    // finds none either, it stays empty and the later steps work from the text.
    if (key.empty()) {
        constexpr std::string_view kAlert = "ALERT: ";
        std::optional<std::string_view> after_alert;
        if (text.size() >= kAlert.size() && std::string_view(text).substr(0, kAlert.size()) == kAlert)
            after_alert = std::string_view(text).substr(kAlert.size());
        if (auto rest = strip_notify_prefix(after_alert, text)) key = std::string(trim_ws(*rest));
    }

    if (key == "RegionRestartMinutes" || key == "RegionRestartSeconds") {
        bool minutes = key == "RegionRestartMinutes";
        LlsdResult params = decode_response_body(alert_extra_params(alert_info), "application/llsd+xml");
        // Parameters that fail to decode or are not a map become an empty map, so the restart is
        // still announced, under the region name held in the state.
        Json map = params.ok && params.value.is_object() ? std::move(params.value) : Json::object();
        auto member = [&map](const char* k) { return map.contains(k) ? &map[k] : nullptr; };
        std::int64_t value = json_as_i64(member(minutes ? "MINUTES" : "SECONDS"));
        // The key, not the map, decides the unit: RegionRestartMinutes with MINUTES 5 gives 300
        // seconds.
        std::int64_t seconds = minutes ? saturating_mul(value, 60) : value;
        const Json* name = member("NAME");
        std::string region = name && name->is_string() && !name->get_ref<const std::string&>().empty()
                                 ? name->get<std::string>()
                                 : state.region_name;
        append_effects(out, region_restart_effects(seconds, region));
        return;
    }
    if (!text.empty()) {
        if (auto seconds = legacy_restart_seconds(text)) {
            append_effects(out, region_restart_effects(*seconds, state.region_name));
            return;
        }
    }
    if (auto friendly = sit_failure_text(key)) {
        // The flag is cleared with the event, so a pending sit is failed once; a later failure
        // text with no sit pending only adds the chat line.
        if (state.sit_pending) {
            state.sit_pending = false;
            out.push_back(Effect::emit("sit-state", Json{{"sitting", false}, {"objectId", ""}, {"error", *friendly}}));
        }
        out.push_back(system_chat_effect(*friendly));
        return;
    }
    if (!text.empty()) out.push_back(system_chat_effect(text));
}

void arm_viewer_frozen_message(CircuitState&, const Json& message, Effects& out) {
    const Json* data = field_value(message, "FrozenData", "Data");
    // Anything but a boolean true, a missing field included, reads as not frozen.
    bool frozen = data && data->is_boolean() && data->get<bool>();
    out.push_back(system_chat_effect(frozen ? "You have been frozen." : "You are no longer frozen."));
}

void arm_feature_disabled(CircuitState&, const Json& message, Effects& out) {
    std::string text(trim_ws(block_text_field(message, "FailureInfo", "ErrorMessage").value_or(std::string())));
    if (!text.empty()) out.push_back(system_chat_effect(text));
}

namespace {

// A handler that takes Json sits in the second slot; one that takes a MessageView sits in the
// third, with the second null.
constexpr ArmEntry kArms[] = {
    // Chat, alerts and region restart.
    {"ChatFromSimulator", nullptr, arm_chat_from_simulator},
    {"AlertMessage", arm_alert_message},
    {"AgentAlertMessage", arm_alert_message},
    {"ViewerFrozenMessage", arm_viewer_frozen_message},
    {"FeatureDisabled", arm_feature_disabled},
    // Instant messages, typing, offers and notices.
    {"ImprovedInstantMessage", nullptr, arm_improved_instant_message},
};

}  // namespace

std::span<const ArmEntry> chat_arms() { return kArms; }

}  // namespace zoph
