#pragma once
// Readers of an accepted login reply: the session record the front end starts the session
// with, the inventory folder ids and the currency helper context.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

// The context of the currency requests, set at every accepted login, dropped by logout.
struct CurrencySession {
    std::string agent_id;
    std::string secure_session_id;
    std::string helper_uri;
    bool active = false;
};

// The inventory folders of the last accepted login, each behind its own lock.
struct InventoryFolders {
    template <class T>
    struct Field {
        T get() const {
            std::lock_guard lock(mutex);
            return value;
        }
        void set(T v) {
            std::lock_guard lock(mutex);
            value = std::move(v);
        }
        mutable std::mutex mutex;
        T value{};
    };
    Field<std::string> current_outfit;
    Field<std::string> inventory_root;
    Field<std::string> trash;
    Field<std::vector<std::string>> landmarks;
    Field<std::vector<std::string>> scripts;
    Field<std::vector<std::string>> notecards;
    Field<std::vector<std::string>> animations;
};

// The `parsed` member of an accepted login result.
Json parse_login_reply(const Json& reply);

std::string skeleton_folder_id(const Json& reply, std::int64_t type);
std::string inventory_root_folder_id(const Json& reply);
std::vector<std::string> landmark_folder_ids(const Json& reply);
std::vector<std::string> script_folder_ids(const Json& reply);
std::vector<std::string> notecard_folder_ids(const Json& reply);
std::vector<std::string> animation_folder_ids(const Json& reply);

// Writes every folder id of the reply (empty when the reply lacks it).
void store_inventory_folders(InventoryFolders& folders, const Json& reply);

// The grid's currency helper base URL ("aditi" exactly: the beta grid's; else the main grid's).
std::string default_helper_uri(std::string_view grid);
// The currency helper base of an accepted login. The two built-in login URLs keep the built-in
// helpers (default_helper_uri). A grid reached through its own login URL is asked for the reply's
// `helper_uri`, taken only on the terms of a login URL (https; http for a loopback or private
// literal while private hosts are allowed), else empty: the main grid's helper must never see
// another grid's agent id and secure session id.
std::string currency_helper_base(std::string_view grid, std::string_view login_url, const Json& reply);

std::int64_t member_integer(const Json& reply, std::string_view name);
std::int64_t buddy_integer(const Json& element, std::string_view name);

// Trims ASCII white space at both ends.
std::string trim_ascii(std::string_view text);

}  // namespace zoph
