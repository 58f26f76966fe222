/*
 * Turns one text message from the page into a command call and a JSON answer carrying the same id.
 * Posted messages run through a strand on the runtime, are checked for depth, encoding and shape,
 * then go either to the shell's own operations or to the command dispatcher. Each answer leaves
 * through the caller's reply function, while a message without a numeric id has nothing to answer
 * to and is reported back as refused. Events for the page get their wire text here too.
 */
#include "shell/page_channel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <limits>

#include "codec/text.hpp"
#include "commands/dispatch.hpp"
#include "diaglog.hpp"
#include "platform/memory.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/assets_data.hpp"
#include "shell/opener.hpp"
#include "shell/process.hpp"

namespace zoph {

namespace {

// Names with this prefix never reach dispatch_command, so a command registered there under such a
// name could not be called from the page.
constexpr std::string_view kPluginPrefix = "plugin:";

// No command's arguments nest half as deep (the deepest are message blocks and the settings the
// page stores); a deeper message is answered with an error before anything recurses into it.
constexpr int kMaxMessageDepth = 64;

// The top level of a message alone, its nested values skipped while reading (without recursion).
Json top_level_of(std::string_view text) {
    return Json::parse(
        text,
        [](int depth, Json::parse_event_t event, Json&) {
            // The outermost value starts at depth 0 and is kept. In {"id":7,"cmd":"x","args":{}}
            // the inner object starts at depth 1 and is dropped, while id and cmd survive.
            return depth == 0 || (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start);
        },
        false);
}

// Written member by member: the answer's value is serialised where it lies, never copied into
// a second tree (a folder listing can be tens of megabytes).
std::string answer_text(const Json& id, const CommandResult& r) {
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw and leave the call unanswered.
    if (!r.ok) return Json{{"id", id}, {"error", r.error}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out = "{\"id\":";
    out += id.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ",\"ok\":";
    // A non-empty value_text goes in verbatim, so it must already be one complete JSON value.
    // Otherwise value is serialised: id 7 with a null value gives {"id":7,"ok":null}.
    if (r.value_text.empty()) out += r.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    else out += r.value_text;
    out += '}';
    return out;
}

// The shell's own page operations; anything else under "plugin:" is refused.
CommandResult plugin_operation(const std::string& name, const Json& args) {
    Args a(name, args);
    try {
        if (name == "plugin:opener|open_url") {
            auto url = a.text("url");
            if (auto error = open_url(url)) return CommandResult::fail(*error);
            return Json(nullptr);
        }
        if (name == "plugin:process|exit") {
            // Checked before the narrowing cast, which could otherwise turn a large number into a
            // different exit code.
            auto code = a.integer("code");
            if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
                return CommandResult::fail("exit code out of range");
            request_exit(static_cast<int>(code));
            return Json(nullptr);
        }
        if (name == "plugin:process|restart") {
            // Getting past this call at all counts as failure, so an error is answered even when
            // no error text came back.
            auto error = restart_process();
            return CommandResult::fail(error.value_or("restart failed"));
        }
        if (name == "plugin:app|name") return Json(std::string(assets_data::kProductName));
        if (name == "plugin:app|version") return Json(std::string(assets_data::kVersionText));
    } catch (const ArgError& e) {
        return CommandResult::fail(e.what());
    }
    return CommandResult::fail(name + " not allowed");
}

}  // namespace

// Returns false only when no numeric id can be read; a refused or unknown command is still
// answered and returns true.
bool handle_page_message(std::string_view text, Reply reply) {
    // Measured on the raw text, before the full parse builds a tree: 64 levels pass, 65 are
    // refused.
    if (codec_text::json_nesting_depth(text) > kMaxMessageDepth) {
        Json top = top_level_of(repair_json_surrogate_escapes(lossy_utf8(text)));
        if (!top.is_object() || !top.contains("id") || !top["id"].is_number()) {
            diaglog_write(kCoreLogTag, "shell: dropped a page message without a numeric id");
            return false;
        }
        std::string cmd = top.contains("cmd") && top["cmd"].is_string() ? top["cmd"].get<std::string>() : "";
        diaglog_write(kCoreLogTag, "shell: refused `" + cmd + "`: its message is nested too deeply");
        reply(answer_text(top["id"], CommandResult::fail("invalid args for command `" + cmd + "`: nested deeper than " +
                                                          std::to_string(kMaxMessageDepth) + " levels")));
        return true;
    }
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded()) {
        // Text no JSON reader takes (a lone surrogate among the arguments, or bytes that are not
        // UTF-8): the call is still answered when its id can be read, so no caller waits for ever.
        Json repaired = Json::parse(repair_json_surrogate_escapes(lossy_utf8(text)), nullptr, false);
        // The repaired text serves only to find the id and name. The command is not run, since its
        // arguments may differ from what the page sent.
        if (repaired.is_object() && repaired.contains("id") && repaired["id"].is_number()) {
            std::string cmd = repaired.contains("cmd") && repaired["cmd"].is_string() ? repaired["cmd"].get<std::string>() : "";
            diaglog_write(kCoreLogTag, "shell: refused `" + cmd + "`: its message holds text that is not valid Unicode");
            reply(answer_text(repaired["id"],
                              CommandResult::fail("invalid args for command `" + cmd +
                                                  "`: the text holds an unpaired surrogate or is not valid UTF-8")));
            return true;
        }
    }
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number()) {
        diaglog_write(kCoreLogTag, "shell: dropped a page message without a numeric id");
        return false;
    }
    Json id = msg["id"];
    auto fail = [&](std::string error) {
        reply(answer_text(id, CommandResult::fail(std::move(error))));
        return true;
    };
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) return fail("message needs a command name");
    std::string cmd = msg["cmd"].get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    // Absent and null arguments both become an empty object, so commands taking none accept either
    // form; an array or a scalar is refused below.
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) return fail("invalid args for command `" + cmd + "`: expected a map");

    if (std::string_view(cmd).starts_with(kPluginPrefix)) {
        reply(answer_text(id, plugin_operation(cmd, args)));
        return true;
    }
    // The callback owns copies of id and reply, so it does not depend on this call's locals.
    bool found = dispatch_command(cmd, std::move(args), [id, reply](const CommandResult& r) {
        std::string text = answer_text(id, r);
        // Taken before the move, which leaves text with no dependable size.
        const std::size_t size = text.size();
        reply(std::move(text));
        return_freed_memory_after(size);
    });
    // Relies on the dispatcher not having called the callback when it returns false; otherwise one
    // id would get two answers.
    if (!found) fail(unknown_command_text(cmd));
    return true;
}

void post_page_message(std::string text, Reply reply, std::function<void()> refused) {
    // The strand keeps two messages from being handled at once, even with several runtime threads.
    // It is never deleted, so no static destructor can remove it under late posts.
    static auto* strand = new boost::asio::strand<boost::asio::io_context::executor_type>(boost::asio::make_strand(runtime()));
    boost::asio::post(*strand, [text = std::move(text), reply = std::move(reply), refused = std::move(refused)] {
        if (!handle_page_message(text, reply) && refused) refused();
    });
}

// The name is escaped here, but payload_json is inserted as it is and must be valid JSON: name x
// with payload [1] gives {"event":"x","payload":[1]}.
std::string event_wire_text(const std::string& name, const std::string& payload_json) {
    std::string out = "{\"event\":";
    out += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ",\"payload\":";
    out += payload_json;
    out += '}';
    return out;
}

}  // namespace zoph
