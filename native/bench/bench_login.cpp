// Login: the grid's XML-RPC answer of a resident with 0, 1,000 and 5,000 friends read as the login
// reads it (the XML-RPC value, the session record with its friends) and the answer the page gets
// written out as text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bridge/session/login_reply.hpp"
#include "codec/xmlrpc.hpp"
#include "core/json.hpp"

using namespace zoph;

namespace {

// A login answer as the grid sends one: the session's members, then one struct per friend.
std::string login_answer(int friends) {
    std::string members;
    for (const char* name : {"agent_id", "session_id", "secure_session_id"})
        members += xmlrpc_string_member(name, "6f0cf4b1-9b3e-4e8f-a0c5-0b1f1c2d3e4f");
    members += xmlrpc_string_member("login", "true") + xmlrpc_string_member("first_name", "\"Popular\"") +
               xmlrpc_string_member("last_name", "Tester") + xmlrpc_string_member("sim_ip", "127.0.0.1") +
               xmlrpc_int_member("sim_port", 13000) + xmlrpc_int_member("circuit_code", 123456789) +
               xmlrpc_int_member("region_x", 256000) + xmlrpc_int_member("region_y", 256000) +
               xmlrpc_string_member("seed_capability", "http://127.0.0.1:9000/cap/seed") +
               xmlrpc_string_member("look_at", "[r0.99,r0.1,r0]") + xmlrpc_string_member("message", "Welcome");
    members += "<member><name>buddy-list</name><value><array><data>";
    for (int i = 1; i <= friends; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "f0e0d000-0000-4000-8000-%012d", i);
        members += "<value><struct>" + xmlrpc_string_member("buddy_id", id) + xmlrpc_int_member("buddy_rights_given", 1) +
                   xmlrpc_int_member("buddy_rights_has", 1) + "</struct></value>";
    }
    members += "</data></array></value></member>";
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}

void LoginReplyFriends(benchmark::State& st) {
    const std::string body = login_answer(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        XmlRpcReply reply = parse_xmlrpc_response(body);
        Json parsed = parse_login_reply(reply.value);
        std::string text = Json{{"parsed", std::move(parsed)}}.dump();
        benchmark::DoNotOptimize(text);
    }
    st.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(LoginReplyFriends)->Arg(0)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
