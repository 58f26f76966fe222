/*
 * Offers linkify as a coroutine command and classify_url as a synchronous one, each fed a single
 * text argument.
 */
#include "commands/links.hpp"

#include "urlmatch.hpp"

namespace zoph::commands {

boost::asio::awaitable<CommandResult> bridge_linkify(Args args) {
    auto text = args.text("text");
    co_return linkify(text);
}

CommandResult bridge_classify_url(Args& args) { return classify_url(args.text("url")); }

std::span<const CommandEntry> links_commands() {
    // Static storage keeps the returned span valid after the call.
    static constexpr CommandEntry kRows[] = {
        async_command("bridge_linkify", bridge_linkify),
        sync_command("bridge_classify_url", bridge_classify_url),
    };
    return kRows;
}

}  // namespace zoph::commands
