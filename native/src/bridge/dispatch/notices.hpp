#pragma once
// Small effect builders shared by the message handlers: the system line of nearby chat, the
// kick test, the seat reset, alerts, sit failures and region-restart warnings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/effect.hpp"
#include "core/json.hpp"

namespace zoph {

struct CircuitState;
class BlockView;

// Emit "chat" of a line the system itself speaks in nearby chat.
Effect system_chat_effect(std::string_view text);

// Moves every effect of `more`, in order, to the end of `out`.
void append_effects(Effects& out, Effects&& more);
void push_optional_effect(Effects& out, std::optional<Effect> effect);

// When seated: clears the seat and answers "sit-state" {sitting false, objectId ""}.
std::optional<Effect> take_seated_effect(CircuitState& state);

// Whether an AvatarAnimation's AnimationList plays one of the built-in stand-up animations.
bool has_stand_up_trigger(const BlockView& animation_list);

// The Message and ExtraParams texts of the first AlertInfo instance ("" when absent).
std::string alert_info_message(const Json& alert_info);
std::string alert_extra_params(const Json& alert_info);

// The remainder after "ALERT: " when there was one, else the text after a leading "NOTIFY: ".
std::optional<std::string_view> strip_notify_prefix(std::optional<std::string_view> after_alert, std::string_view text);

// The resident's line for the five sit-failure alert keys (exact match).
std::optional<std::string_view> sit_failure_text(std::string_view key);

// Emit "region-restart" {seconds, regionName} and the warning line, in this order.
Effects region_restart_effects(std::int64_t seconds, std::string_view region_name);

// Whether the region's capabilities hold "ParcelPropertiesUpdate" (exact name).
bool has_parcel_update_cap(const std::unordered_map<std::string, std::string>& caps);

}  // namespace zoph
