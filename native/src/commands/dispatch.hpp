#pragma once
// The command dispatcher: every page-to-core call arrives here by name with a JSON object of
// arguments and is answered exactly once with a JSON value or an error text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zoph {

struct AppState;

// What a command body answers: a JSON value or an error text.
struct CommandResult {
    bool ok = true;
    Json value;
    std::string error;
    // The value already written as compact JSON text (a long listing written row by row, with
    // no tree behind it); answered in place of `value` when not empty.
    std::string value_text;

    CommandResult() = default;
    CommandResult(Json v) : ok(true), value(std::move(v)) {}  // NOLINT: implicit by design
    static CommandResult text(std::string json_text) {
        CommandResult r;
        r.value_text = std::move(json_text);
        return r;
    }
    static CommandResult fail(std::string text) {
        CommandResult r;
        r.ok = false;
        r.error = std::move(text);
        return r;
    }
};

// Thrown by the argument readers; its text is the complete rejection answer.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments of one call, read by type. Each reader throws ArgError with the shell's
// invalid-arguments text; the dispatcher answers it and the body stops there. Bodies read all
// their arguments, in the declared order, before they act.
class Args {
public:
    Args(std::string command, Json args);

    const std::string& command() const { return command_; }
    const Json& raw() const { return args_; }

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> opt_integer(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::optional<std::uint16_t> opt_u16(std::string_view key) const;
    std::uint64_t unsigned_int(std::string_view key) const;
    std::optional<std::uint64_t> opt_unsigned_int(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
    std::vector<Json> json_list(std::string_view key) const;
    std::optional<std::vector<Json>> opt_json_list(std::string_view key) const;
    Json json(std::string_view key) const;
    std::optional<Json> opt_json(std::string_view key) const;

    // Managed state, looked up in the shell's registry (never read from the page's object).
    std::shared_ptr<AppState> app() const;

private:
    const Json* find(std::string_view key, bool required) const;
    [[noreturn]] void invalid(std::string_view key, const std::string& reason) const;
    std::string command_;
    Json args_;
};

using SyncBody = CommandResult (*)(Args&);
using AsyncBody = boost::asio::awaitable<CommandResult> (*)(Args);

enum class CommandMode { Sync, Async };

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    SyncBody sync = nullptr;
    AsyncBody async = nullptr;
};

// Rows of an area's list (commands/<area>.cpp).
constexpr CommandEntry sync_command(std::string_view name, SyncBody body) { return {name, CommandMode::Sync, body, nullptr}; }
constexpr CommandEntry async_command(std::string_view name, AsyncBody body) { return {name, CommandMode::Async, nullptr, body}; }

// Delivers the one answer of a call; may be called from any thread.
using Answer = std::function<void(const CommandResult&)>;

// Runs the call. Returns false, without answering, when the name is unknown: the shell then
// answers with unknown_command_text(name).
bool dispatch_command(std::string_view name, Json args, Answer answer);

std::string unknown_command_text(std::string_view name);

// The registered commands in registration order.
std::span<const CommandEntry> command_table();

// Runs one entry on the calling thread (sync) or as a detached runtime task (async).
void run_command(const CommandEntry& entry, Json args, Answer answer);

}  // namespace zoph
