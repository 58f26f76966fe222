/*
 * Finds a command by name, runs it and hands its result to the answer callback. dispatch_command
 * searches the command table, and run_command runs the entry either at once on the calling thread
 * or as a coroutine on the runtime. Bodies read their parameters through Args, whose readers check
 * JSON type and range and throw ArgError on a mismatch. Both paths answer that error with its text
 * unchanged and put "internal error: " before other standard exceptions. For an unknown name
 * nothing is answered and the caller gets false.
 */
#include "commands/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "bridge/session/state.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"

namespace zoph {

namespace {

// Bounds that dispatch_command checks before it scans the table. A command registered with a name
// shorter than 6 or longer than 32 characters could not be reached by name, so widen these before
// adding one.
constexpr std::size_t kMinNameLength = 6;
constexpr std::size_t kMaxNameLength = 32;

std::string kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// Expects an integer value. The unsigned test comes first because a large unsigned value read as
// int64 would look negative: 18446744073709551615 would become -1.
bool negative(const Json& v) { return !v.is_number_unsigned() && v.get<std::int64_t>() < 0; }

// Runs a synchronous body and turns whatever it throws into a failed result. ArgError must be
// caught before std::exception, its base, or its finished text would gain the "internal error: "
// prefix.
CommandResult guarded(const std::function<CommandResult()>& body) {
    try {
        return body();
    } catch (const ArgError& e) {
        return CommandResult::fail(e.what());
    } catch (const std::exception& e) {
        return CommandResult::fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return CommandResult::fail("internal error");
    }
}

}  // namespace

Args::Args(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

void Args::invalid(std::string_view key, const std::string& reason) const {
    throw ArgError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

// Null counts as absent: a required key then throws through invalid, an optional one gives
// nullptr. With required set the result is never null, which is why the readers dereference it
// unchecked. The pointer refers into args_ and lives no longer than this object.
const Json* Args::find(std::string_view key, bool required) const {
    if (args_.is_object()) {
        auto it = args_.find(key);
        if (it != args_.end() && !it->is_null()) return &*it;
        if (it != args_.end() && !required) return nullptr;
    }
    if (required) invalid(key, "command " + command_ + " missing required key " + std::string(key));
    return nullptr;
}

// Builds the optional twin of a reader: an absent or null key gives nullopt, but a present value
// of the wrong type or range still throws, because the required reader does the conversion.
#define ZOPH_OPT_READER(Type, name, opt_name)                          \
    std::optional<Type> Args::opt_name(std::string_view key) const {   \
        if (!find(key, false)) return std::nullopt;                    \
        return name(key);                                              \
    }

std::string Args::text(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_string()) invalid(key, "invalid type: " + kind_of(v) + ", expected a string");
    return v.get<std::string>();
}
ZOPH_OPT_READER(std::string, text, opt_text)

bool Args::flag(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_boolean()) invalid(key, "invalid type: " + kind_of(v) + ", expected a boolean");
    return v.get<bool>();
}
ZOPH_OPT_READER(bool, flag, opt_flag)

std::int64_t Args::integer(std::string_view key) const {
    const Json& v = *find(key, true);
    // Unsigned values are tested on their own, since one above 9223372036854775807 would turn
    // negative in the cast. Floats are refused further down even when whole, so 5.0 is no integer
    // here.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            invalid(key, "invalid value: integer `" + v.dump() + "`, expected i64");
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) invalid(key, "invalid type: " + kind_of(v) + ", expected i64");
    return v.get<std::int64_t>();
}
ZOPH_OPT_READER(std::int64_t, integer, opt_integer)

std::uint64_t Args::unsigned_int(std::string_view key) const {
    const Json& v = *find(key, true);
    if (v.is_number_integer() && !negative(v)) return v.get<std::uint64_t>();
    if (v.is_number_integer()) invalid(key, "invalid value: integer `" + v.dump() + "`, expected u64");
    // No return is needed after this call: invalid is declared noreturn and throws.
    invalid(key, "invalid type: " + kind_of(v) + ", expected u64");
}
ZOPH_OPT_READER(std::uint64_t, unsigned_int, opt_unsigned_int)

std::uint32_t Args::u32(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_number_integer()) invalid(key, "invalid type: " + kind_of(v) + ", expected u32");
    if (negative(v) || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        invalid(key, "invalid value: integer `" + v.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
ZOPH_OPT_READER(std::uint32_t, u32, opt_u32)

std::uint16_t Args::u16(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_number_integer()) invalid(key, "invalid type: " + kind_of(v) + ", expected u16");
    // Out-of-range values are refused rather than wrapped: 65535 passes, while 65536 would become
    // 0 in the cast below.
    if (negative(v) || v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
        invalid(key, "invalid value: integer `" + v.dump() + "`, expected u16");
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}
ZOPH_OPT_READER(std::uint16_t, u16, opt_u16)

double Args::number(std::string_view key) const {
    const Json& v = *find(key, true);
    // Integers are accepted too and converted to double, so those beyond 2^53 can lose precision.
    if (!v.is_number()) invalid(key, "invalid type: " + kind_of(v) + ", expected f64");
    return v.get<double>();
}
ZOPH_OPT_READER(double, number, opt_number)

std::vector<std::string> Args::text_list(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_array()) invalid(key, "invalid type: " + kind_of(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One element that is not a string rejects the whole list; the error names the list's key,
        // not the position of the element.
        if (!e.is_string()) invalid(key, "invalid type: " + kind_of(e) + ", expected a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}
ZOPH_OPT_READER(std::vector<std::string>, text_list, opt_text_list)

std::vector<Json> Args::json_list(std::string_view key) const {
    const Json& v = *find(key, true);
    if (!v.is_array()) invalid(key, "invalid type: " + kind_of(v) + ", expected a sequence");
    return std::vector<Json>(v.begin(), v.end());
}
ZOPH_OPT_READER(std::vector<Json>, json_list, opt_json_list)

Json Args::json(std::string_view key) const {
    // find returns nullptr both for a missing key and for an explicit null, so the contains check
    // below tells them apart: null is returned as a JSON null, a missing key throws.
    const Json* v = find(key, false);
    if (v) return *v;
    // A JSON argument accepts any value, null included, but the key must be there.
    if (args_.is_object() && args_.contains(key)) return nullptr;
    invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

std::optional<Json> Args::opt_json(std::string_view key) const {
    const Json* v = find(key, false);
    if (!v) return std::nullopt;
    return *v;
}

#undef ZOPH_OPT_READER

std::shared_ptr<AppState> Args::app() const {
    auto state = managed<AppState>();
    // Callers get a non-null pointer or this ArgError, so bodies can dereference the result
    // directly.
    if (!state) throw ArgError("state not managed for field `state` on command `" + command_ + "`");
    return state;
}

std::string unknown_command_text(std::string_view name) {
    return "command " + std::string(name) + " not found";
}

void run_command(const CommandEntry& entry, Json args, Answer answer) {
    if (entry.mode == CommandMode::Sync) {
        Args a(std::string(entry.name), std::move(args));
        answer(guarded([&] { return entry.sync(a); }));
        return;
    }
    // The body pointer and a copy of the name are taken here so that the coroutine, which may run
    // after this function has returned, does not refer to entry.
    auto body = entry.async;
    std::string name(entry.name);
    boost::asio::co_spawn(
        runtime(),
        [body, name, args = std::move(args)]() mutable -> boost::asio::awaitable<CommandResult> {
            try {
                // Args is built as a temporary and passed by value, so the body's own coroutine
                // frame keeps the arguments alive across its suspensions.
                co_return co_await body(Args(name, std::move(args)));
            } catch (const ArgError& e) {
                co_return CommandResult::fail(e.what());
            } catch (const std::exception& e) {
                co_return CommandResult::fail(std::string("internal error: ") + e.what());
            }
        },
        [answer = std::move(answer)](std::exception_ptr ep, CommandResult result) {
            // Reached with an exception set when something not derived from std::exception escaped
            // the handlers above; the text matches the last handler of guarded.
            if (ep) result = CommandResult::fail("internal error");
            answer(result);
        });
}

bool dispatch_command(std::string_view name, Json args, Answer answer) {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return false;
    for (const auto& entry : command_table()) {
        // The first matching row wins, so a second row with the same name would never run.
        if (entry.name.size() == name.size() && entry.name == name) {
            run_command(entry, std::move(args), std::move(answer));
            return true;
        }
    }
    return false;
}

}  // namespace zoph
