#pragma once
// A circuit: one UDP association with one simulator and everything that rides on it. A session
// circuit carries a CircuitState; a raw circuit (opened for the page's own use) carries none and
// hands its datagrams to the page unparsed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "bridge/avatar/avatar_state.hpp"
#include "bridge/circuit/traffic.hpp"
#include "bridge/chat/chat_state.hpp"
#include "bridge/currency/currency_state.hpp"
#include "bridge/feeds/feeds_state.hpp"
#include "bridge/groups/groups_state.hpp"
#include "bridge/inventory/inventory_state.hpp"
#include "bridge/land/land_state.hpp"
#include "bridge/map/map_state.hpp"
#include "bridge/names/names_state.hpp"
#include "bridge/objects/objects_state.hpp"
#include "bridge/people/people_state.hpp"
#include "bridge/scripts/scripts_state.hpp"
#include "bridge/voice/voice_state.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "core/json.hpp"
#include "core/lru_map.hpp"

namespace zoph {

namespace asio = boost::asio;
struct AppState;

struct UnackedPacket {
    std::vector<std::uint8_t> datagram;  // exactly as first sent
    std::uint64_t last_sent_ms = 0;
    std::uint8_t resends = 0;
};

struct Vec3d {
    double x = 0, y = 0, z = 0;
};
struct Quatd {
    double x = 0, y = 0, z = 0, w = 1;
};

// The resident's session as one circuit carries it. Guarded as a whole by Circuit::state_mutex.
struct CircuitState {
    // Session identity.
    std::string agent_id;    // lower-case UUID text
    std::string session_id;  // the login session id (not the circuit key)
    std::uint32_t circuit_code = 0;
    std::string sim_ip;
    std::uint16_t sim_port = 0;
    std::unordered_map<std::string, std::string> caps;
    std::uint64_t dispatch_ms = 0;  // Unix ms at which the message now dispatched was handed over

    // Region.
    std::string region_name;
    std::string region_id;
    std::string region_product;
    std::uint64_t region_access = 0;
    std::uint64_t region_flags = 0;
    std::pair<std::uint64_t, std::uint64_t> region_grid{0, 0};
    bool region_ready = false;  // the region's RegionHandshake has been answered
    std::unordered_map<std::string, Json> neighbours;  // "x:y" -> neighbouring-region record
    std::optional<Json> teleport_target;
    // A teleport to another simulator is over when the destination answers (its handshake): the
    // arrival's "teleport-finish" payload waits here until then; `arrival_move` counts the moves,
    // so that the wait for one is never taken for the wait for the next.
    std::optional<Json> arrival_pending;
    std::uint64_t arrival_move = 0;
    // The region a teleport left, from the move until the destination answers: where the circuit
    // goes back to when the destination never does. It is the last region the resident was in:
    // a second finish while the first destination is still silent leaves it as it is.
    struct RegionLeft {
        std::string sim_ip;
        std::uint16_t sim_port = 0;
        std::unordered_map<std::string, std::string> caps;
        std::pair<std::uint64_t, std::uint64_t> grid{0, 0};
        std::string name, id;
        std::uint64_t access = 0;
        std::optional<Vec3d> position;
        // The simulator the circuit spoke to there and the seed capability and simulator IP it
        // entered by, noted by the move that left it (a later move keeps them).
        struct Way {
            boost::asio::ip::udp::endpoint address;
            std::optional<std::pair<std::string, std::string>> entry;
        };
        std::optional<Way> way;
    };
    std::optional<RegionLeft> region_left;
    // Counts the simulators the circuit was pointed at: a region entry begun for an earlier one
    // installs nothing.
    std::uint64_t region_visit = 0;
    // Counts the teleport messages (starts, progress and endings), so that a wait for news can
    // tell whether any came.
    std::uint64_t teleport_news = 0;
    // A teleport's start or progress came and no ending since (the arrival's wait is apart).
    bool teleport_under_way = false;
    bool teleport_watched = false;  // a wait for that teleport's news runs
    // The resident's teleport was given up (cancelled, or no news for too long): its late start
    // and progress change nothing until the next request.
    bool teleport_abandoned = false;

    // Agent.
    std::optional<Vec3d> position;
    std::optional<std::pair<double, double>> position_jump;
    std::optional<Quatd> rotation;
    std::uint64_t control_flags = 0;
    bool seated = false;
    bool sit_pending = false;
    std::string sit_object;
    bool flying = false;
    bool object_scan = false;
    std::uint64_t scan_mark = 0;

    // Shared by both dispatchers (bridge/session_tables.hpp).
    // Neighbouring simulators: "ip:port" -> (grid x, grid y); emptied on every region change.
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> neighbour_sims;
    // Conversation lines already shown by one road: key -> dispatch time (ms).
    std::unordered_map<std::string, std::uint64_t> im_echo_keys;

    // Each capability room's slice (bridge/<room>/<room>_state.hpp), in the order of areas.
    ChatState chat;
    GroupsState groups;
    NamesState names;
    PeopleState people;
    ObjectsState objects;
    AvatarState avatar;
    MapState map;
    LandState land;
    InventoryState inventory;
    ScriptsState scripts;
    VoiceState voice;
    CurrencyState currency;
    FeedsState feeds;
};

// What opening a session circuit puts into its state.
struct SessionParams {
    std::string agent_id;
    std::string session_id;
    std::string sim_ip;
    std::unordered_map<std::string, std::string> caps;
    std::uint32_t circuit_code = 0;
    std::uint16_t sim_port = 0;
};

// The running event-queue poller of the region; its owner fills it in. Circuit shutdown takes
// the record out and calls `stop`, which aborts the poll and starts its sign-off.
struct EventQueueHandle {
    std::function<void()> stop;
    std::shared_ptr<void> record;
};

// Outcome of one send (callers may ignore it).
struct SendOutcome {
    enum class Status { Sent, UnknownMessage, Closed, Failed };
    Status status = Status::Failed;
    std::uint32_t seq = 0;
    std::size_t bytes = 0;
};

// The name-lookup window keeps at most this many recent requests.
inline constexpr std::size_t kNameRequestCapacity = 10000;

class Circuit : public std::enable_shared_from_this<Circuit> {
public:
    Circuit(std::string key, std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<const MessageTemplate> tmpl,
            std::optional<CircuitState> state, asio::ip::udp::endpoint sim_addr, std::shared_ptr<CircuitClock> clock);
    ~Circuit();
    Circuit(const Circuit&) = delete;
    Circuit& operator=(const Circuit&) = delete;

    const std::string& key() const { return key_; }
    std::uint16_t local_port() const { return local_port_; }
    const std::shared_ptr<const MessageTemplate>& message_template() const { return template_; }
    CircuitClock& clock() const { return *clock_; }
    const std::shared_ptr<CircuitClock>& clock_handle() const { return clock_; }
    std::uint64_t now_ms() const { return clock_->now_ms(); }

    // Takes the next sequence number, encodes, keeps a reliable datagram for resending (not once
    // the circuit is closed) and sends it. Never throws.
    asio::awaitable<SendOutcome> send_message(std::string message_name, Json blocks, bool reliable);
    // The same, completing at once (the send never waits on the network).
    SendOutcome send_message_now(std::string_view message_name, const Json& blocks, bool reliable);
    // The same for a message in its typed form (codec/outgoing.hpp): no JSON on the way.
    SendOutcome send_message_now(const outgoing::Message& message, bool reliable);
    // Sends one datagram to the simulator; 0 when closed or when the send fails.
    asio::awaitable<std::size_t> send_raw(std::vector<std::uint8_t> datagram);
    std::size_t send_raw_now(std::span<const std::uint8_t> datagram);
    // Sends to another address from the circuit's socket (not counted; 0 when closed).
    std::size_t send_to_now(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& target);

    // Reliability bookkeeping.
    void remove_acked(const std::vector<std::uint32_t>& seqs);
    asio::awaitable<void> flush_acks();
    void flush_acks_now();
    // Empties pending acknowledgements, duplicate window and unacknowledged table (move to another simulator).
    void reset_reliability();

    // The simulator address.
    asio::ip::udp::endpoint sim_address() const;
    void set_sim_address(const asio::ip::udp::endpoint& addr);

    // Session-state lookups: none for a raw circuit.
    bool has_state() const;
    std::optional<std::pair<std::string, std::string>> session_ids() const;
    // Registers the one notecard or script download the circuit waits for, replacing a pending
    // one (defined by the inventory room).
    void expect_transfer(const std::string& transfer_id, const std::string& item_id, bool notecard);
    std::optional<std::string> cap_url(const std::string& name) const;
    std::optional<Vec3d> known_agent_position() const;
    std::string region_name() const;  // "" when not known
    // The parcel snapshot (a copy), the region id ("" when unknown) and the removal of one
    // gathered access list (defined by the land room).
    std::optional<ParcelSnapshot> parcel_snapshot() const;
    std::string region_id() const;
    void reset_access_list(std::int64_t local_id, std::uint32_t list_bit);

    // ---- agent state: each takes the session mutex for that one access; without session
    // state the readers answer false or 0 and the writers do nothing ----
    bool is_seated() const;
    void set_seated(bool seated);  // false also empties the sit target
    bool is_flying() const;
    void set_flying(bool flying);
    void set_sit_pending(bool pending);
    // Control flags held between messages and ORed into every AgentUpdate; a walk to a point
    // runs while they equal AT_POS alone.
    std::uint64_t persistent_controls() const;
    void set_persistent_controls(std::uint64_t mask);
    // Where a teleport this client started is going (none clears it); a new request.
    void set_teleport_target(std::optional<Json> target);
    // The resident gives the teleport up: no target, and its late news is dropped.
    void abandon_teleport();
    // Before a teleport to the square (grid_x, grid_y): another region's square empties the
    // object table, keeping its ids as stale (defined by the map room).
    void reset_objects_for_region_change(std::int64_t grid_x, std::int64_t grid_y);

    // Empties the object table, its cached ids and the stale ids (region changes; the caller
    // holds the session mutex). Defined by the objects room.
    static void clear_objects(ObjectsState& objects);

    // Runs `fn` on the session state under the session mutex; false for a raw circuit.
    template <class F>
    bool with_state(F&& fn) {
        std::lock_guard lock(state_mutex);
        if (!state) return false;
        fn(*state);
        return true;
    }

    // ---- task control ----
    // Starts a task of this circuit on its own strand of the runtime (or of `context`); shutdown
    // aborts it.
    void spawn_task(std::function<asio::awaitable<void>()> body);
    void spawn_task(std::function<asio::awaitable<void>()> body, asio::io_context& context);
    // Sets `closed` and aborts every task; idempotent.
    void shutdown();
    std::size_t task_count() const;
    // Tasks still running (tests wait for 0 after a shutdown).
    std::size_t running_tasks() const;
    bool wait_stopped(std::uint64_t limit_ms = 5000) const;

    // Receive side: accepted datagrams are counted so a wait for "anything at all" cannot miss
    // one that arrived in the same millisecond as its baseline.
    std::atomic<std::uint64_t> receive_count{0};
    std::atomic<std::uint64_t> last_receive_ms{0};
    std::atomic<std::uint32_t> next_seq{1};
    std::atomic<std::uint32_t> eq_recoveries{0};
    std::atomic<std::uint64_t> nearby_queries{0};
    std::atomic<std::uint64_t> last_stand_ms{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> logout_seen{false};
    // The grid ended the session on purpose (a kick, a logout it started): nothing of it is told
    // to the page any more.
    mutable std::atomic<bool> session_ended{false};
    // The page has been told that the session is over, however it ended: no stream plays for it.
    mutable std::atomic<bool> end_told{false};
    std::atomic<bool> probe_running{false};

    mutable std::mutex state_mutex;  // the session mutex
    std::optional<CircuitState> state;

    mutable std::mutex unacked_mutex;
    std::unordered_map<std::uint32_t, UnackedPacket> unacked;

    mutable std::mutex pending_acks_mutex;
    std::vector<std::uint32_t> pending_acks;

    mutable std::mutex dup_window_mutex;
    std::deque<std::pair<std::uint32_t, std::uint64_t>> dup_window;
    // The sequence numbers of dup_window, so a look-up does not walk up to 8192 entries.
    std::unordered_set<std::uint32_t> dup_seqs;

    mutable std::mutex name_requests_mutex;
    // Lower-case agent id -> when its name was last asked for, oldest first; bounded by count
    // as well as by age.
    LruMap<std::string, std::uint64_t> name_requests{kNameRequestCapacity};

    mutable std::mutex event_queue_mutex;
    std::optional<EventQueueHandle> event_queue;

    mutable std::mutex region_entry_mutex;
    std::optional<std::pair<std::string, std::string>> region_entry;  // seed capability URL, simulator IP

    // The UDP socket (read by the receiver only; sends go through send_raw).
    const std::shared_ptr<asio::ip::udp::socket>& socket() const { return socket_; }
    // Closes the UDP socket (the receiver does this when it is aborted).
    void close_socket();

private:
    // Keeps a reliable datagram for resending and sends it (UnknownMessage when there is none).
    SendOutcome send_encoded_now(std::uint32_t seq, std::optional<Bytes> datagram, bool reliable);

    struct Task {
        std::shared_ptr<asio::cancellation_signal> signal;
        asio::strand<asio::io_context::executor_type> strand;
    };
    struct Running {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t count = 0;
    };
    std::string key_;
    std::shared_ptr<asio::ip::udp::socket> socket_;
    std::mutex socket_mutex_;  // serialises sends and the close of the socket
    std::shared_ptr<const MessageTemplate> template_;
    std::shared_ptr<CircuitClock> clock_;
    std::uint16_t local_port_ = 0;

    mutable std::mutex sim_addr_mutex_;
    asio::ip::udp::endpoint sim_addr_;

    mutable std::mutex tasks_mutex_;
    std::vector<Task> tasks_;
    bool aborted_ = false;
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// The circuit's key, the circuit and its local port, or an error text.
struct OpenedCircuit {
    std::string key;
    std::shared_ptr<Circuit> circuit;
    std::uint16_t local_port = 0;
};
struct OpenResult {
    std::optional<OpenedCircuit> opened;
    std::string error;
};

// Resolves the simulator address, binds a UDP socket on 0.0.0.0, makes the circuit (with a
// session state when `params` is given) and starts its tasks.
// With `public_only`, a simulator address that sim_target_allowed refuses is refused too.
asio::awaitable<OpenResult> open_circuit(std::shared_ptr<AppState> app, std::optional<SessionParams> params,
                                         std::shared_ptr<const MessageTemplate> tmpl, std::string sim_ip,
                                         std::uint16_t sim_port, bool public_only = false);

// UseCircuitCode, then CompleteAgentMovement, both reliable.
asio::awaitable<void> send_circuit_handshake(std::shared_ptr<Circuit> circuit, std::string agent_id,
                                             std::string session_id, std::uint32_t circuit_code);

// Sets `closed`, aborts every task of the circuit and takes its event-queue record out.
void shutdown_circuit(const std::shared_ptr<Circuit>& circuit);

// IP address text from a JSON value (integers and all-digit texts as dotted IPv4).
std::string json_to_ip_string(const Json& value);

// Parses "ip:port" (IPv4, or [IPv6]:port) without any name lookup.
std::optional<asio::ip::udp::endpoint> parse_socket_address(const std::string& ip, std::uint16_t port);

// Whether a simulator target may be used: unicast IPv4 with a port that is_private_address
// does not refuse (no special-purpose range, not this machine), or any unicast IPv4 when
// private hosts are allowed on the command line.
bool sim_target_allowed(const asio::ip::udp::endpoint& target);

}  // namespace zoph
