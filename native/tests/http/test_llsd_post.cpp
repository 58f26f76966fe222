/*
 * Runs post_llsd_to_cap against a local HTTP server, through a live session that grants two
 * capabilities, and checks that a 2xx reply comes back decoded while a failed status or an
 * ungranted name gives an empty result.
 */
#include <gtest/gtest.h>

#include "bridge/http/llsd_post.hpp"
#include "support/eq_test_support.hpp"
#include "support/local_http_server.hpp"

namespace zoph {
namespace {

TEST(LlsdPost, AnswersTheDecodedReplyOrNone) {
    testing::LocalHttpServer server([](const testing::Request& req, boost::asio::ip::tcp::socket& s) {
        const bool ok = req.target() == "/cap/ok" && req.find("X-SecondLife-Session-ID") != req.end() &&
                        req[boost::beast::http::field::content_type] == "application/llsd+xml";
        // Both statuses carry the same valid body, so an empty result for Broken can come only
        // from the status.
        testing::respond(s, testing::simple_response(ok ? 200 : 500, "<llsd><map><key>n</key><integer>3</integer></map></llsd>",
                                                     "", "application/llsd+xml"));
    });
    testing::LiveSession session({{"FetchInventory2", server.url("/cap/ok")}, {"Broken", server.url("/cap/bad")}});
    auto post = [&](std::string cap) {
        return testing::run(post_llsd_to_cap(session.app, session.circuit, cap, "<llsd><map /></llsd>"));
    };
    EXPECT_EQ(post("FetchInventory2"), (Json{{"n", 3}}));
    EXPECT_FALSE(post("Broken"));                // a non-2xx status
    EXPECT_FALSE(post("NoSuchCapability"));      // nothing is sent
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace zoph
