/*
 * Posts LLSD bodies over HTTP and gives the answer back as Json, or an empty optional when the
 * exchange fails, the status is outside 2xx or the answer cannot be decoded. The capability
 * variants look the URL up on the circuit and then join the plain or streamed variant, and both of
 * those end in one shared coroutine. A null reader there means that the whole body is decoded
 * after the exchange; otherwise the reader takes the bytes as they arrive and supplies the result
 * at the end. Accepting a chat invitation goes through chat_session_request instead.
 */
#include "bridge/http/llsd_post.hpp"

#include "bridge/circuit/circuit.hpp"
#include "bridge/http/chat_session_request.hpp"
#include "bridge/http/http.hpp"
#include "bridge/session/state.hpp"
#include "codec/llsd.hpp"
#include "codec/llsd_stream.hpp"
#include "diaglog.hpp"

namespace zoph {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<Json>> post_llsd_with(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                    std::string url, std::string body,
                                                    std::shared_ptr<LlsdArrayStream> reader) {
    std::string session_id;
    // A null circuit, or one without session ids, does not stop the request: it goes out without
    // the session header.
    if (circuit) {
        if (auto ids = circuit->session_ids()) session_id = ids->second;
    }
    HttpRequest req;
    req.method = "POST";
    // Copied, not moved: the address is needed again for the pin and for the log text.
    req.url = url;
    req.body = std::move(body);
    req.content_type = "application/llsd+xml";
    if (!session_id.empty()) req.headers.emplace_back("X-SecondLife-Session-ID", session_id);
    req.timeout = std::chrono::seconds(30);
    req.user_agent = app ? app->user_agent : std::string();
    std::string no_sim_ip;
    auto pinned = co_await resolve_pinned_address(url, no_sim_ip);
    req.pin = pinned.first;
    req.block_private_targets = true;
    if (reader) {
        // The lambda owns a share of the reader, so an exchange that outlives the waiting caller
        // still has a live one to feed. `typed` makes the content type reach the reader once,
        // ahead of the first bytes. A false from feed() ends the exchange as failed.
        req.body_sink = [reader, typed = false](std::string_view type, std::string_view bytes) mutable {
            if (!typed) reader->set_content_type(type);
            typed = true;
            return reader->feed(bytes);
        };
    }
    auto outcome = co_await execute_http_request(std::move(req));
    const std::string target = url_origin_for_log(url);
    if (!outcome) {
        if (diaglog_enabled()) {
            // When the reader itself refused the bytes, its own error says more than the
            // executor's, so it comes first.
            const std::string why = reader && !reader->error().empty() ? reader->error() : outcome.error;
            diaglog_write(kCoreLogTag, "inventory: " + target + " failed: " + why);
        }
        co_return std::nullopt;
    }
    // The sink gets only 2xx bodies, so an error answer's text is in outcome->body even when a
    // reader is set.
    if (outcome->status < 200 || outcome->status > 299) {
        if (diaglog_enabled()) {
            // The first 200 characters (not bytes) of the body.
            std::string_view b = outcome->body;
            std::size_t cut = 0, chars = 0;
            while (cut < b.size() && chars < 200) {
                // Takes the lead byte, then the loop below its continuation bytes, so the cut
                // never splits a character: for C3 A9, `cut` grows by 2 and `chars` by 1.
                ++cut;
                while (cut < b.size() && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) ++cut;
                ++chars;
            }
            diaglog_write(kCoreLogTag, "inventory: " + target + " HTTP " + std::to_string(outcome->status) +
                                           " body=" + std::string(b.substr(0, cut)));
        }
        co_return std::nullopt;
    }
    auto decoded = reader ? reader->finish() : decode_response_body(outcome->body, outcome->content_type);
    if (!decoded.ok) {
        if (diaglog_enabled()) diaglog_write(kCoreLogTag, "inventory: " + target + " unreadable: " + decoded.error);
        co_return std::nullopt;
    }
    co_return std::move(decoded.value);
}

}  // namespace

asio::awaitable<std::optional<Json>> post_llsd(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                               std::string url, std::string body) {
    co_return co_await post_llsd_with(std::move(app), std::move(circuit), std::move(url), std::move(body), nullptr);
}

asio::awaitable<std::optional<Json>> post_llsd_streamed(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                        std::string url, std::string body,
                                                        std::shared_ptr<LlsdArrayStream> reader) {
    co_return co_await post_llsd_with(std::move(app), std::move(circuit), std::move(url), std::move(body),
                                      std::move(reader));
}

asio::awaitable<std::optional<Json>> post_llsd_to_cap_streamed(std::shared_ptr<AppState> app,
                                                               std::shared_ptr<Circuit> circuit, std::string cap_name,
                                                               std::string body,
                                                               std::shared_ptr<LlsdArrayStream> reader) {
    // Unlike post_llsd, which takes a null circuit, the lookup here needs one.
    if (!circuit) co_return std::nullopt;
    auto url = circuit->cap_url(cap_name);
    if (!url) co_return std::nullopt;
    co_return co_await post_llsd_streamed(std::move(app), std::move(circuit), std::move(*url), std::move(body),
                                          std::move(reader));
}

asio::awaitable<std::optional<Json>> post_llsd_to_cap(std::shared_ptr<AppState> app, std::shared_ptr<Circuit> circuit,
                                                      std::string cap_name, std::string body) {
    if (!circuit) co_return std::nullopt;
    auto url = circuit->cap_url(cap_name);
    if (!url) co_return std::nullopt;
    co_return co_await post_llsd(std::move(app), std::move(circuit), std::move(*url), std::move(body));
}

asio::awaitable<void> chat_session_accept_invitation(std::shared_ptr<AppState> app, std::string session_id) {
    if (!app) co_return;
    auto circuit = app->current_session();
    if (!circuit || circuit->closed.load()) co_return;
    // The answer and any failure are of no use here: the session's own events follow on the queue.
    co_await chat_session_request(std::move(app), "accept invitation", std::move(session_id), {}, std::nullopt);
}

}  // namespace zoph
