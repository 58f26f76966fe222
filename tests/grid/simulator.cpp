#include "simulator.hpp"

#include "sim_scripted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "codec/mod.hpp"
#include "core/events.hpp"

namespace zoph::grid {

namespace {
constexpr std::uint64_t kResendTickMs = 1000;
constexpr std::uint64_t kResendAfterMs = 2000;

const Json* first_instance(const Json& msg, const char* block) {
    auto blocks = msg.find("blocks");
    if (blocks == msg.end() || !blocks->is_object()) return nullptr;
    auto b = blocks->find(block);
    if (b == blocks->end() || !b->is_array() || b->empty()) return nullptr;
    return &(*b)[0];
}

std::string text_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return {};
    auto it = inst->find(field);
    return it != inst->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t number_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return 0;
    auto it = inst->find(field);
    return it != inst->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::int64_t signed_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object()) return 0;
    auto it = inst->find(field);
    return it != inst->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The text of a Variable field as the decoder gives it (base64), without its terminating NUL.
std::string variable_field(const Json* inst, const char* field) {
    if (!inst || !inst->is_object() || !inst->contains(field)) return {};
    const Bytes bytes = json_to_bytes(&(*inst)[field]);
    std::string raw(bytes.begin(), bytes.end());
    if (auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return raw;
}

constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// Hearing range of nearby chat by chat type: whisper, say, shout.
double hearing_range(std::int64_t chat_type) {
    switch (chat_type) {
        case 0: return 10.0;
        case 2: return 100.0;
        default: return 20.0;
    }
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The id both sides of a one-to-one conversation use: the two ids combined by exclusive or.
std::string xor_ids(const std::string& a, const std::string& b) {
    auto hex = [](const std::string& id) {
        std::string h;
        for (char c : id)
            if (std::isxdigit(static_cast<unsigned char>(c))) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h.size() == 32 ? h : std::string(32, '0');
    };
    const std::string x = hex(a), y = hex(b);
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        const int v = std::stoi(x.substr(i, 1), nullptr, 16) ^ std::stoi(y.substr(i, 1), nullptr, 16);
        out += "0123456789abcdef"[v];
        if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
    }
    return out;
}
}  // namespace

struct Simulator::Impl {
    explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)), socket(io) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::udp::socket socket;
    asio::cancellation_signal resend_signal;
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
};

Simulator::Simulator(asio::io_context& io, SimulatorOptions options)
    : io_(io),
      options_(std::move(options)),
      template_(embedded_message_template()),
      clock_(options_.clock ? options_.clock : system_circuit_clock()),
      rng_(options_.seed),
      drop_share_(options_.drop_share) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start(std::string& error) {
    impl_ = std::make_shared<Impl>(io_);
    boost::system::error_code ec;
    impl_->socket.open(asio::ip::udp::v4(), ec);
    if (!ec) impl_->socket.bind({asio::ip::make_address_v4("127.0.0.1"), options_.port}, ec);
    if (!ec) impl_->socket.non_blocking(true, ec);
    if (ec) {
        error = "simulator bind failed: " + ec.message();
        return false;
    }
    port_ = impl_->socket.local_endpoint().port();
    auto impl = impl_;
    impl->running = 2;
    auto done = [impl](std::exception_ptr) {
        std::lock_guard lock(impl->mutex);
        --impl->running;
        impl->cv.notify_all();
    };
    asio::co_spawn(
        impl->strand,
        [this, impl]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(65535);
            for (;;) {
                asio::ip::udp::endpoint from;
                auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer), from,
                                                                        asio::as_tuple(asio::use_awaitable));
                if (impl->stopped.load()) co_return;
                if (ec) continue;
                on_datagram(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), from);
            }
        },
        done);
    asio::co_spawn(
        impl->strand,
        [this, impl]() -> asio::awaitable<void> {
            ClockTicker ticker(clock_);
            for (;;) {
                co_await ticker.sleep(kResendTickMs);
                if (impl->stopped.load()) co_return;
                resend_tick();
            }
        },
        asio::bind_cancellation_slot(impl->resend_signal.slot(), done));
    return true;
}

void Simulator::stop() {
    auto impl = impl_;
    if (!impl || impl->stopped.exchange(true)) return;
    asio::post(impl->strand, [impl] {
        boost::system::error_code ec;
        impl->socket.close(ec);
        impl->resend_signal.emit(asio::cancellation_type::all);
    });
    std::unique_lock lock(impl->mutex);
    impl->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl->running == 0; });
}

asio::ip::udp::endpoint Simulator::endpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }

void Simulator::set_drop_share(double share) {
    std::lock_guard lock(mutex_);
    drop_share_ = share;
}

void Simulator::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

bool Simulator::control(const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    if (word == "drop") {
        try {
            set_drop_share(std::stod(arg));
        } catch (...) {
            return false;
        }
        return true;
    }
    if (word == "silent" && (arg == "on" || arg == "off")) {
        set_silent(arg == "on");
        return true;
    }
    if (word == "place") {  // place AGENT-ID X Y Z
        double x = 0, y = 0, z = 0;
        if (arg.empty() || !(in >> x >> y >> z)) return false;
        set_agent_position(arg, x, y, z);
        return true;
    }
    return send_scripted(*this, line);
}

void Simulator::set_agent_name(const std::string& agent_id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[agent_id] = name;
}

void Simulator::set_agent_position(const std::string& agent_id, double x, double y, double z) {
    std::lock_guard lock(mutex_);
    placed_[agent_id] = {x, y, z};
    for (auto& [ep, agent] : agents_)
        if (agent.agent_id == agent_id) agent.position = {x, y, z};
}

std::string Simulator::name_of(const std::string& agent_id) const {
    auto it = names_.find(agent_id);
    return it != names_.end() ? it->second : std::string("Resident");
}

Simulator::Agent* Simulator::find_agent(const std::string& agent_id, asio::ip::udp::endpoint* where) {
    if (agent_id.empty()) return nullptr;
    for (auto& [ep, agent] : agents_) {
        if (agent.logged_out || agent.agent_id != agent_id) continue;
        if (where) *where = ep;
        return &agent;
    }
    return nullptr;
}

std::vector<Arrival> Simulator::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::size_t Simulator::count(const std::string& name, bool include_dropped) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& a : arrivals_)
        if ((include_dropped || !a.dropped) && a.message.is_object() && a.message.value("name", Json()) == name) ++n;
    return n;
}

bool Simulator::wait_until(const std::function<bool(const std::vector<Arrival>&)>& pred, std::uint64_t limit_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return pred(arrivals_); });
}

bool Simulator::wait_for_count(const std::string& name, std::size_t n, std::uint64_t limit_ms) const {
    return wait_until(
        [&](const std::vector<Arrival>& all) {
            std::size_t c = 0;
            for (const auto& a : all)
                if (a.message.is_object() && a.message.value("name", Json()) == name) ++c;
            return c >= n;
        },
        limit_ms);
}

std::size_t Simulator::unacked_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [ep, agent] : agents_) n += agent.unacked.size();
    return n;
}

std::optional<asio::ip::udp::endpoint> Simulator::last_agent() const {
    std::lock_guard lock(mutex_);
    return last_agent_;
}

bool Simulator::draw_drop() {
    if (drop_share_ <= 0) return false;
    if (drop_share_ >= 1) return true;
    return std::uniform_real_distribution<double>(0, 1)(rng_) < drop_share_;
}

void Simulator::transmit(const std::vector<std::uint8_t>& datagram, const asio::ip::udp::endpoint& to) {
    if (silent_ || draw_drop() || !impl_ || impl_->stopped.load()) return;
    boost::system::error_code ec;
    impl_->socket.send_to(asio::buffer(datagram), to, 0, ec);
}

void Simulator::send_locked(Agent& agent, const asio::ip::udp::endpoint& to, const std::string& name, const Json& blocks,
                            bool reliable) {
    auto datagram = encode_message(*template_, name, blocks, agent.next_seq++, reliable ? PACKET_FLAG_RELIABLE : 0);
    if (!datagram) return;
    if (reliable) agent.unacked[agent.next_seq - 1] = {*datagram, clock_->now_ms()};
    transmit(*datagram, to);
}

void Simulator::send(const std::string& name, const Json& blocks, bool reliable, std::optional<asio::ip::udp::endpoint> to) {
    std::lock_guard lock(mutex_);
    auto target = to ? to : last_agent_;
    if (!target) return;
    send_locked(agents_[*target], *target, name, blocks, reliable);
}

void Simulator::send_bytes(const std::vector<std::uint8_t>& datagram, std::optional<asio::ip::udp::endpoint> to) {
    std::lock_guard lock(mutex_);
    auto target = to ? to : last_agent_;
    if (target) transmit(datagram, *target);
}

void Simulator::on_datagram(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& from) {
    std::lock_guard lock(mutex_);
    Arrival arrival;
    arrival.from = from;
    arrival.flags = bytes.empty() ? 0 : bytes[0];
    if (auto decoded = decode_message(*template_, bytes)) arrival.message = std::move(*decoded);
    arrival.dropped = silent_ || draw_drop();
    arrivals_.push_back(arrival);
    changed_.notify_all();
    if (arrival.dropped || !arrival.message.is_object()) return;
    const Json& msg = arrival.message;
    Agent& agent = agents_[from];
    last_agent_ = from;
    // Acknowledgements carried by the datagram or by a PacketAck.
    if (auto acks = msg.find("acks"); acks != msg.end() && acks->is_array())
        for (const auto& a : *acks)
            if (a.is_number_unsigned()) agent.unacked.erase(a.get<std::uint32_t>());
    if (msg.value("name", Json()) == "PacketAck") {
        if (auto b = msg["blocks"].find("Packets"); b != msg["blocks"].end() && b->is_array())
            for (const auto& inst : *b) agent.unacked.erase(static_cast<std::uint32_t>(number_field(&inst, "ID")));
    }
    bool duplicate = false;
    if (msg.value("reliable", false)) {
        const auto seq = msg.value("seq", std::uint32_t{0});
        agent.owed.push_back(seq);
        duplicate = !agent.seen_reliable.insert(seq).second;
    }
    if (!duplicate) handle(agent, msg, from);
    // Owed acknowledgements go out together after the datagram has been handled.
    if (!agent.owed.empty()) {
        Json packets = Json::array();
        for (auto s : agent.owed) packets.push_back({{"ID", s}});
        agent.owed.clear();
        send_locked(agent, from, "PacketAck", Json{{"Packets", packets}}, false);
    }
}

void Simulator::handle(Agent& agent, const Json& msg, const asio::ip::udp::endpoint& from) {
    const std::string name = msg.value("name", Json()).is_string() ? msg["name"].get<std::string>() : std::string();
    if (name == "UseCircuitCode") {
        const Json* code = first_instance(msg, "CircuitCode");
        agent.circuit_code = static_cast<std::uint32_t>(number_field(code, "Code"));
        agent.session_id = text_field(code, "SessionID");
        agent.agent_id = text_field(code, "ID");
        agent.logged_out = false;
        // A new circuit of the same resident replaces its earlier ones.
        for (auto& [ep, other] : agents_)
            if (&other != &agent && other.agent_id == agent.agent_id) other.logged_out = true;
        if (auto placed = placed_.find(agent.agent_id); placed != placed_.end()) agent.position = placed->second;
    } else if (name == "CompleteAgentMovement") {
        const Json* data = first_instance(msg, "AgentData");
        if (agent.agent_id.empty()) agent.agent_id = text_field(data, "AgentID");
        send_locked(agent, from, "RegionHandshake",
                    Json{{"RegionInfo",
                          {{"RegionFlags", 0},
                           {"SimAccess", 13},
                           {"SimName", nul_terminated_base64(options_.region_name)},
                           {"SimOwner", "00000000-0000-0000-0000-000000000000"},
                           {"WaterHeight", 20.0},
                           {"BillableFactor", 1.0}}},
                         {"RegionInfo2", {{"RegionID", "8a8b8c8d-0000-4000-8000-000000000001"}}},
                         {"RegionInfo3", {{"ProductName", nul_terminated_base64("Zoph Test Grid")}}}},
                    true);
        send_locked(agent, from, "AgentMovementComplete",
                    Json{{"AgentData", {{"AgentID", agent.agent_id}, {"SessionID", agent.session_id}}},
                         {"Data",
                          {{"Position", Json::array({agent.position[0], agent.position[1], agent.position[2]})},
                           {"LookAt", Json::array({1.0, 0.0, 0.0})},
                           {"RegionHandle", "1099511628032000"},
                           {"Timestamp", 0}}},
                         {"SimData", {{"ChannelVersion", nul_terminated_base64("Zoph Test Simulator")}}}},
                    true);
    } else if (name == "RegionHandshakeReply") {
        agent.handshake_replied = true;
    } else if (name == "StartPingCheck") {
        const Json* ping = first_instance(msg, "PingID");
        send_locked(agent, from, "CompletePingCheck", Json{{"PingID", {{"PingID", number_field(ping, "PingID")}}}}, false);
    } else if (name == "LogoutRequest") {
        send_locked(agent, from, "LogoutReply",
                    Json{{"AgentData", {{"AgentID", agent.agent_id}, {"SessionID", agent.session_id}}}}, true);
        agent.logged_out = true;
    } else if (name == "ChatFromViewer") {
        relay_chat(agent, msg);
    } else if (name == "ImprovedInstantMessage") {
        relay_instant_message(agent, msg);
    }
}

// Nearby chat on the public channel reaches every logged-in agent within hearing range of the
// speaker, the speaker included (its own line comes back as the echo). Other channels are for
// scripts: no avatar hears them.
void Simulator::relay_chat(Agent& from, const Json& msg) {
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* chat = first_instance(msg, "ChatData");
    const std::int64_t type = static_cast<std::int64_t>(number_field(chat, "Type"));
    if (signed_field(chat, "Channel") != 0 || type < 0 || type > 2) return;
    const std::string text = variable_field(chat, "Message");
    const Json blocks{{"ChatData",
                       {{"FromName", variable_text_field(name_of(from.agent_id), 1)},
                        {"SourceID", from.agent_id},
                        {"OwnerID", from.agent_id},
                        {"SourceType", 1},
                        {"ChatType", type},
                        {"Audible", 1},
                        {"Position", Json::array({from.position[0], from.position[1], from.position[2]})},
                        {"Message", variable_text_field(text, 2)}}}};
    const double range = hearing_range(type);
    for (auto& [ep, listener] : agents_) {
        if (listener.logged_out || listener.agent_id.empty()) continue;
        if (distance(listener.position, from.position) > range) continue;
        send_locked(listener, ep, "ChatFromSimulator", blocks, true);
    }
}

// Instant messages and typing notices go to the recipient's circuit with the sender's name and
// the conversation's id; a message to a resident who is not logged in is answered in that
// resident's name as offline.
void Simulator::relay_instant_message(Agent& from, const Json& msg) {
    if (from.agent_id.empty() || from.logged_out) return;
    const Json* block = first_instance(msg, "MessageBlock");
    if (!block) return;
    const std::string to_id = text_field(block, "ToAgentID");
    const std::int64_t dialog = static_cast<std::int64_t>(number_field(block, "Dialog"));
    if (dialog != 0 && dialog != 41 && dialog != 42) return;  // the grid keeps no group sessions
    asio::ip::udp::endpoint target_ep;
    Agent* target = to_id == from.agent_id ? nullptr : find_agent(to_id, &target_ep);
    auto im = [&](const std::string& sender, std::int64_t dlg, const std::string& text, std::uint8_t offline,
                  const std::array<double, 3>& pos) {
        return Json{{"AgentData", {{"AgentID", sender}, {"SessionID", kNil}}},
                    {"MessageBlock",
                     {{"FromGroup", false},
                      {"ToAgentID", sender == from.agent_id ? to_id : from.agent_id},
                      {"ParentEstateID", 1},
                      {"RegionID", kNil},
                      {"Position", Json::array({pos[0], pos[1], pos[2]})},
                      {"Offline", offline},
                      {"Dialog", dlg},
                      {"ID", xor_ids(from.agent_id, to_id)},
                      {"Timestamp", 0},
                      {"FromAgentName", variable_text_field(name_of(sender), 1)},
                      {"Message", variable_text_field(text, 2)},
                      {"BinaryBucket", nul_terminated_base64("")}}}};
    };
    if (target) {
        send_locked(*target, target_ep, "ImprovedInstantMessage",
                    im(from.agent_id, dialog, variable_field(block, "Message"), 0, from.position),
                    dialog == 0);  // typing notices are never resent
    } else if (dialog == 0 && to_id != from.agent_id) {
        auto sender_ep = std::find_if(agents_.begin(), agents_.end(), [&](const auto& e) { return &e.second == &from; });
        if (sender_ep == agents_.end()) return;
        send_locked(from, sender_ep->first, "ImprovedInstantMessage",
                    im(to_id, 0, "User is not logged in. Message not saved.", 1, {0.0, 0.0, 0.0}), true);
    }
}

void Simulator::resend_tick() {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_->now_ms();
    for (auto& [ep, agent] : agents_) {
        for (auto& [seq, entry] : agent.unacked) {
            if (now - entry.second < kResendAfterMs) continue;
            entry.second = now;
            auto copy = entry.first;
            copy[0] |= PACKET_FLAG_RESENT;
            transmit(copy, ep);
        }
    }
}

}  // namespace zoph::grid
