#pragma once
// The one application state shared by every command and task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/login_reply.hpp"
#include "bridge/vault.hpp"
#include "json.hpp"

namespace zoph {

struct AppState {
    // Close guard (window close is held back and handed to the page while set).
    std::atomic<bool> close_guard{false};
    std::atomic<bool> close_pending{false};

    // --- login and session ---
    std::string user_agent;               // fixed at set-up
    Json version_info = Json::object();   // fixed at set-up
    CredentialVault credential_vault;     // key drawn at set-up (credential_vault.draw_key())
    std::atomic<std::uint64_t> logout_generation{0};
    InventoryFolders inventory_folders;
    std::mutex grid_mutex;
    std::string grid;  // lower-case grid name of the last accepted login
    std::mutex currency_mutex;
    std::optional<CurrencySession> currency_session;
};

}  // namespace zoph
