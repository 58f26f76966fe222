// The codec's hot paths: template parse at start-up, datagram decode and encode, LLSD parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec/llsd.hpp"
#include "codec/mod.hpp"
#include "codec/outgoing.hpp"
#include "codec/view.hpp"
#include "core/events.hpp"

using namespace zoph;

namespace {

// Held once, as a circuit holds it: no reference count is taken per message.
const MessageTemplate& tmpl() {
    static const std::shared_ptr<const MessageTemplate> held = embedded_message_template();
    return *held;
}

const char* kAgent = "11677aca-0f81-4e18-94a4-5adf5deea9b4";
const char* kSession = "57af5ef8-f6dd-4b57-ae29-362cc451a87e";
const char* kChatLine = "Hello there, this is an ordinary line of nearby chat.";
const char* kImLine = "Are you coming to the meeting at the sandbox later today?";

struct Sample {
    const char* name;
    Json blocks;
    std::vector<std::uint32_t> acks;
};

Sample chat_from_simulator() {
    return {"ChatFromSimulator",
            Json{{"ChatData",
                  {{"FromName", nul_terminated_base64("Test User")},
                   {"SourceID", kAgent},
                   {"OwnerID", kAgent},
                   {"SourceType", 1},
                   {"ChatType", 1},
                   {"Audible", 1},
                   {"Position", {128.5, 127.25, 26.0}},
                   {"Message", nul_terminated_base64(kChatLine)}}}},
            {}};
}

Sample improved_instant_message() {
    return {"ImprovedInstantMessage",
            Json{{"AgentData", {{"AgentID", kAgent}, {"SessionID", kSession}}},
                 {"MessageBlock",
                  {{"FromGroup", false},
                   {"ToAgentID", kSession},
                   {"RegionID", kAgent},
                   {"Position", {128.0, 128.0, 25.0}},
                   {"Dialog", 0},
                   {"ID", kSession},
                   {"Timestamp", 1700000000},
                   {"FromAgentName", nul_terminated_base64("Test User")},
                   {"Message", nul_terminated_base64(kImLine)},
                   {"BinaryBucket", "AA=="}}},
                 {"EstateBlock", {{"EstateID", 1}}}},
            {}};
}

// `count` prims as a region describes them: motion, texture entry and name value. Forty such
// prims would pass the decoder's 8,192-byte limit for the zero-decoded message, so the 40-object
// sample sends the short (32-byte) motion record and no texture entry or name, as a region does
// for plain prims in a full datagram; the decode benches check that every object is read.
Sample object_update_of(int count, bool full) {
    Json objects = Json::array();
    for (int i = 0; i < count; ++i) {
        Bytes data(full ? 60 : 32, 0);
        data[0] = static_cast<std::uint8_t>(i);
        data[30] = 0x3F;
        Json data_json = Json::array();
        for (auto b : data) data_json.push_back(b);
        objects.push_back({{"ID", 70216750 + i},
                           {"FullID", kAgent},
                           {"PCode", 9},
                           {"Material", 3},
                           {"Scale", {0.5, 0.5, 0.5}},
                           {"ObjectData", data_json},
                           {"PathCurve", 16},
                           {"ProfileCurve", 1},
                           {"TextureEntry", full ? "wijRz0tdS6iE9ImaB5aqlwAAAAAAAAAAgD8AAACAPwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" : ""},
                           {"NameValue", full ? nul_terminated_base64("Name STRING RW SV Object") : Json("")}});
    }
    return {"ObjectUpdate", Json{{"RegionData", {{"RegionHandle", "1099511628032000"}, {"TimeDilation", 65535}}},
                                 {"ObjectData", objects}},
            {}};
}

Sample object_update() { return object_update_of(40, false); }
Sample object_update10() { return object_update_of(10, true); }

Sample agent_update() {
    return {"AgentUpdate",
            Json{{"AgentData",
                  {{"AgentID", kAgent},
                   {"SessionID", kSession},
                   {"BodyRotation", {0, 0, 0.7071, 0.7071}},
                   {"HeadRotation", {0, 0, 0.7071, 0.7071}},
                   {"CameraCenter", {128.0, 128.0, 27.0}},
                   {"CameraAtAxis", {1.0, 0.0, 0.0}},
                   {"CameraLeftAxis", {0.0, 1.0, 0.0}},
                   {"CameraUpAxis", {0.0, 0.0, 1.0}},
                   {"Far", 128.0},
                   {"ControlFlags", 0}}}},
            {}};
}

Sample packet_ack() {
    Json packets = Json::array();
    for (int i = 0; i < 20; ++i) packets.push_back({{"ID", 1000 + i}});
    std::vector<std::uint32_t> acks;
    for (std::uint32_t i = 0; i < 8; ++i) acks.push_back(2000 + i);
    return {"PacketAck", Json{{"Packets", packets}}, acks};
}

Sample chat_from_viewer() {
    return {"ChatFromViewer",
            Json{{"AgentData", {{"AgentID", kAgent}, {"SessionID", kSession}}},
                 {"ChatData", {{"Message", variable_text_field(kChatLine, 2)}, {"Type", 1}, {"Channel", 0}}}},
            {}};
}

Sample complete_ping_check() { return {"CompletePingCheck", Json{{"PingID", {{"PingID", 7}}}}, {}}; }

// What a send starts from: the session's ids as texts (as the session keeps them) and the text the
// resident typed, copied into the message as the commands do.
struct SessionTexts {
    std::string agent_id = kAgent;
    std::string session_id = kSession;
};
const SessionTexts& session() {
    static const SessionTexts s;
    return s;
}
outgoing::AgentData agent_data() { return outgoing::AgentData::of(session().agent_id, session().session_id); }

// The sent messages in their typed form, built as their senders build them, with the same values
// as their JSON samples. `anchor`: the reference library's figure for the same datagram, where
// one was measured (see the README's benchmark section), as quoted_anchor labels it.
struct TypedSample {
    outgoing::Message (*build)();
    Sample (*json)();
    std::vector<std::uint32_t> acks;
    const char* anchor = nullptr;
};

TypedSample typed_agent_update() {
    return {[] {
                outgoing::AgentUpdate u;
                u.agent = agent_data();
                u.body_rotation = u.head_rotation = {0, 0, 0.7071, 0.7071};
                u.camera_center = {128.0, 128.0, 27.0};
                u.far = 128.0;
                return outgoing::Message(u);
            },
            agent_update,
            {}};
}

TypedSample typed_chat_from_viewer() {
    return {[] {
                outgoing::ChatFromViewer chat;
                chat.agent = agent_data();
                chat.message = std::string(std::string_view(kChatLine));
                return outgoing::Message(std::move(chat));
            },
            chat_from_viewer,
            {}};
}

TypedSample typed_improved_instant_message() {
    return {[] {
                outgoing::ImprovedInstantMessage m;
                m.agent = agent_data();
                m.to_agent_id = uuid_bytes(session().session_id);
                m.region_id = uuid_bytes(session().agent_id);
                m.position = {128.0, 128.0, 25.0};
                m.id = uuid_bytes(session().session_id);
                m.timestamp = 1700000000;
                m.from_agent_name = std::string(std::string_view("Test User"));
                m.message = std::string(std::string_view(kImLine));
                m.estate_id = 1;
                return outgoing::Message(std::move(m));
            },
            improved_instant_message,
            {}};
}

TypedSample typed_complete_ping_check() {
    return {[] { return outgoing::Message(outgoing::CompletePingCheck{7}); }, complete_ping_check, {}, "36-40 ns"};
}

TypedSample typed_packet_ack() {
    return {[] {
                // As the acknowledgement flush takes them from the numbers owed.
                static const std::vector<std::uint32_t> owed = [] {
                    std::vector<std::uint32_t> v;
                    for (std::uint32_t i = 0; i < 20; ++i) v.push_back(1000 + i);
                    return v;
                }();
                outgoing::Message ack{outgoing::PacketAck{}};
                std::get<outgoing::PacketAck>(ack).ids.assign(owed.begin(), owed.end());
                return ack;
            },
            packet_ack,
            packet_ack().acks,
            "217-224 ns"};
}

Bytes datagram(const Sample& s) {
    Bytes d = *encode_message(tmpl(), s.name, s.blocks, 42, PACKET_FLAG_RELIABLE);
    append_acks(d, s.acks);
    return d;
}

// Every instance of every block given reaches the decoded form (no silent cut at a limit).
bool decodes_whole(const Sample& s, const Bytes& d) {
    auto m = decode_view(tmpl(), d);
    if (!m) return false;
    for (const auto& [name, given] : s.blocks.items())
        if (given.is_array() && m->block(name).size() != given.size()) return false;
    return true;
}

// Every field of every instance read as the arms read them (by name, in the reader of its type):
// what the receive path pays for a message whose arm reads it all.
std::uint64_t read_every_field(const MessageView& m) {
    std::uint64_t sink = 0;
    for (const BlockDef& b : m.def()->blocks) {
        for (InstanceView inst : m.block(b.name)) {
            for (const FieldDef& f : b.fields) {
                switch (f.type) {
                    case FieldType::F32:
                    case FieldType::F64: sink += static_cast<std::uint64_t>(inst.real(f.name).value_or(0)); break;
                    case FieldType::LLUUID: sink += (*inst.uuid(f.name))[15]; break;
                    case FieldType::Fixed:
                    case FieldType::Variable: sink += inst.data(f.name)->size(); break;
                    case FieldType::LLVector3:
                    case FieldType::LLVector3d:
                    case FieldType::LLVector4:
                    case FieldType::LLQuaternion:
                    case FieldType::IPADDR: {
                        const auto bytes = inst.field_bytes(*inst.index(f.name));
                        float c[4] = {};
                        std::memcpy(c, bytes.data(), std::min(sizeof c, bytes.size()));
                        sink += static_cast<std::uint64_t>(c[0] + c[1] + c[2]);
                        break;
                    }
                    default: sink += static_cast<std::uint64_t>(inst.integer(f.name).value_or(0)); break;
                }
            }
        }
    }
    return sink;
}

enum class DecodeForm { Json, View, ViewUnread };

// BM_DecodeJson: the JSON form (MessageJson), which the receive path no longer makes but for the
// few arms that read it; BM_DecodeView: the receive path's decode in place into a reused view,
// then every field read; BM_DecodeViewUnread: the decode alone, no field read.
void decode_bench(benchmark::State& state, Sample (*make)(), DecodeForm form) {
    Sample s = make();
    Bytes d = datagram(s);
    if (!decodes_whole(s, d)) {
        state.SkipWithError("the datagram does not decode whole");
        return;
    }
    MessageView view;
    for (auto _ : state) {
        if (form == DecodeForm::Json) {
            benchmark::DoNotOptimize(decode_message(tmpl(), d));
            continue;
        }
        benchmark::DoNotOptimize(decode_view(tmpl(), d, view));
        if (form == DecodeForm::View) benchmark::DoNotOptimize(read_every_field(view));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.size()));
}

void BM_DecodeJson(benchmark::State& state, Sample (*make)()) { decode_bench(state, make, DecodeForm::Json); }
void BM_DecodeView(benchmark::State& state, Sample (*make)()) { decode_bench(state, make, DecodeForm::View); }
void BM_DecodeViewUnread(benchmark::State& state, Sample (*make)()) { decode_bench(state, make, DecodeForm::ViewUnread); }

// Recorded datagrams of a real region, decoded in place with every field read, and (Json) into MessageJson.
// The reference library's figure in a label: not measured by this run, but quoted from the
// measurement that timed it beside ours (the README's benchmark section).
std::string quoted_anchor(const char* figure) {
    return figure ? std::string("; anchor ") + figure + " (quoted from an earlier measurement, not run here)" : std::string();
}

// `anchor`: the reference library's figure for the same datagram (see the README's benchmark section).
void BM_DecodeRecorded(benchmark::State& state, const char* file, bool json_form, const char* anchor = nullptr) {
    std::ifstream in(std::string(ZOPH_FIXTURES) + "/recorded/" + file, std::ios::binary);
    Bytes d{std::istreambuf_iterator<char>(in), {}};
    MessageView view;
    if (d.empty() || !decode_view(tmpl(), d, view) || view.name().empty()) {
        state.SkipWithError("the recorded datagram does not decode");
        return;
    }
    for (auto _ : state) {
        if (json_form) {
            benchmark::DoNotOptimize(decode_message(tmpl(), d));
        } else {
            benchmark::DoNotOptimize(decode_view(tmpl(), d, view));
            benchmark::DoNotOptimize(read_every_field(view));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(view.name()) + ", " + std::to_string(d.size()) + " bytes" + quoted_anchor(anchor));
}

// Every datagram a real region sent in the recordings (in_*.bin), one after another, decoded in
// place with every field read: the receive path's mix, per datagram.
void BM_DecodeRecordedAll(benchmark::State& state) {
    std::vector<Bytes> datagrams;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(ZOPH_FIXTURES) + "/recorded"))
        if (e.path().extension() == ".bin" && e.path().filename().string().starts_with("in_")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    MessageView view;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        Bytes d{std::istreambuf_iterator<char>(in), {}};
        if (decode_view(tmpl(), d, view) && view.def()) datagrams.push_back(std::move(d));
    }
    if (datagrams.empty()) {
        state.SkipWithError("no recorded datagram decodes");
        return;
    }
    for (auto _ : state) {
        for (const Bytes& d : datagrams) {
            benchmark::DoNotOptimize(decode_view(tmpl(), d, view));
            benchmark::DoNotOptimize(read_every_field(view));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
    state.SetLabel(std::to_string(datagrams.size()) + " datagrams; the time is for all of them");
}

// BM_EncodeJson: a message from its JSON form (the tree built beforehand); BM_EncodeTyped: a sent
// message from its typed form, with the same values and bytes.
void BM_EncodeJson(benchmark::State& state, Sample (*make)()) {
    Sample s = make();
    std::size_t size = datagram(s).size();
    for (auto _ : state) {
        auto d = encode_message(tmpl(), s.name, s.blocks, 42, PACKET_FLAG_RELIABLE);
        if (!s.acks.empty()) append_acks(*d, s.acks);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The label of a sent message's figure: its wire form, and the reference library's figure.
std::string send_label(const TypedSample& s, const outgoing::Message& m) {
    const MessageDef* def = tmpl().by_name(outgoing::message_name(m));
    std::string label = def && def->zerocoded ? "zero-coded" : "not zero-coded";
    if (!s.acks.empty()) label += ", " + std::to_string(s.acks.size()) + " acknowledgements appended";
    label += quoted_anchor(s.anchor);
    return label;
}

// The typed form of a message built beforehand: the encode alone.
void BM_EncodeTyped(benchmark::State& state, TypedSample (*make)()) {
    TypedSample s = make();
    const outgoing::Message message = s.build();
    auto typed = outgoing::encode(tmpl(), message, 42, PACKET_FLAG_RELIABLE);
    if (!typed || (append_acks(*typed, s.acks), *typed != datagram(s.json()))) {
        state.SkipWithError("the typed form does not give the JSON form's bytes");
        return;
    }
    for (auto _ : state) {
        auto d = outgoing::encode(tmpl(), message, 42, PACKET_FLAG_RELIABLE);
        if (!s.acks.empty()) append_acks(*d, s.acks);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(typed->size()));
    state.SetLabel(send_label(s, message));
}

// The codec's part of a send: the message built from the session's id texts with its text copied,
// as the sender does, then encoded. The whole send through a circuit is BM_SendThroughCircuit
// (bench_circuit_receive.cpp).
void BM_BuildEncodeTyped(benchmark::State& state, TypedSample (*make)()) {
    TypedSample s = make();
    const outgoing::Message message = s.build();
    auto typed = outgoing::encode(tmpl(), message, 42, PACKET_FLAG_RELIABLE);
    if (!typed || (append_acks(*typed, s.acks), *typed != datagram(s.json()))) {
        state.SkipWithError("the typed form does not give the JSON form's bytes");
        return;
    }
    for (auto _ : state) {
        auto d = outgoing::encode(tmpl(), s.build(), 42, PACKET_FLAG_RELIABLE);
        if (!s.acks.empty()) append_acks(*d, s.acks);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(typed->size()));
    state.SetLabel(send_label(s, message));
}

void BM_TemplateParse(benchmark::State& state) {
    std::string_view text = embedded_message_template_text();
    for (auto _ : state) benchmark::DoNotOptimize(parse_message_template(text));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

std::string event_queue_body(int events) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><llsd><map><key>events</key><array>";
    for (int i = 0; i < events; ++i) {
        body += "<map><key>message</key><string>ChatterBoxInvitation</string><key>body</key><map>"
                "<key>session_id</key><uuid>57af5ef8-f6dd-4b57-ae29-362cc451a87e</uuid>"
                "<key>from_name</key><string>Test User</string>"
                "<key>instantmessage</key><map><key>message_params</key><map>"
                "<key>message</key><string>Hello &amp; welcome to the group chat, number " + std::to_string(i) + "</string>"
                "<key>timestamp</key><integer>1700000000</integer><key>offline</key><integer>0</integer>"
                "<key>position</key><array><real>128.5</real><real>127.25</real><real>26</real></array>"
                "<key>binary_bucket</key><binary encoding=\"base64\">AQIDBAUGBwg=</binary>"
                "<key>from_group</key><boolean>true</boolean></map></map></map></map>";
    }
    body += "</array><key>id</key><integer>7</integer></map></llsd>";
    return body;
}

void BM_LlsdParseEventQueue(benchmark::State& state) {
    std::string body = event_queue_body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decode_response_body(body, "application/llsd+xml"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

}  // namespace

BENCHMARK(BM_TemplateParse)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeJson, ChatFromSimulator, chat_from_simulator);
BENCHMARK_CAPTURE(BM_DecodeJson, ImprovedInstantMessage, improved_instant_message);
BENCHMARK_CAPTURE(BM_DecodeJson, ObjectUpdate10, object_update10);
BENCHMARK_CAPTURE(BM_DecodeJson, ObjectUpdate40, object_update);
BENCHMARK_CAPTURE(BM_DecodeJson, AgentUpdate, agent_update);
BENCHMARK_CAPTURE(BM_DecodeJson, PacketAckWithAcks, packet_ack);
BENCHMARK_CAPTURE(BM_DecodeView, ChatFromSimulator, chat_from_simulator);
BENCHMARK_CAPTURE(BM_DecodeView, ImprovedInstantMessage, improved_instant_message);
BENCHMARK_CAPTURE(BM_DecodeView, ObjectUpdate10, object_update10);
BENCHMARK_CAPTURE(BM_DecodeView, ObjectUpdate40, object_update);
BENCHMARK_CAPTURE(BM_DecodeView, AgentUpdate, agent_update);
BENCHMARK_CAPTURE(BM_DecodeView, PacketAckWithAcks, packet_ack);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, ChatFromSimulator, chat_from_simulator);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, ImprovedInstantMessage, improved_instant_message);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, ObjectUpdate10, object_update10);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, ObjectUpdate40, object_update);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, AgentUpdate, agent_update);
BENCHMARK_CAPTURE(BM_DecodeViewUnread, PacketAckWithAcks, packet_ack);
BENCHMARK_CAPTURE(BM_DecodeRecorded, ChatFromSimulator, "opensim-features/scripts/in_013_ChatFromSimulator.bin", false);
BENCHMARK_CAPTURE(BM_DecodeRecorded, ChatFromSimulatorJson, "opensim-features/scripts/in_013_ChatFromSimulator.bin", true);
BENCHMARK_CAPTURE(BM_DecodeRecorded, ObjectUpdate, "opensim-login/in_0005_ObjectUpdate.bin", false, "2.05-2.11 us");
BENCHMARK_CAPTURE(BM_DecodeRecorded, ObjectUpdateJson, "opensim-login/in_0005_ObjectUpdate.bin", true);
BENCHMARK_CAPTURE(BM_DecodeRecorded, ImprovedTerseObjectUpdate, "opensim-features/avatar/in_009_B_ImprovedTerseObjectUpdate.bin", false);
BENCHMARK_CAPTURE(BM_DecodeRecorded, ImprovedTerseObjectUpdateJson, "opensim-features/avatar/in_009_B_ImprovedTerseObjectUpdate.bin", true);
BENCHMARK(BM_DecodeRecordedAll)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EncodeJson, ChatFromSimulator, chat_from_simulator);
BENCHMARK_CAPTURE(BM_EncodeJson, ObjectUpdate10, object_update10);
BENCHMARK_CAPTURE(BM_EncodeJson, ObjectUpdate40, object_update);
// The messages a resident sends: the JSON form, the typed form built beforehand, and the whole
// send from the session's texts.
BENCHMARK_CAPTURE(BM_EncodeJson, AgentUpdate, agent_update);
BENCHMARK_CAPTURE(BM_EncodeTyped, AgentUpdate, typed_agent_update);
BENCHMARK_CAPTURE(BM_BuildEncodeTyped, AgentUpdate, typed_agent_update);
BENCHMARK_CAPTURE(BM_EncodeJson, ChatFromViewer, chat_from_viewer);
BENCHMARK_CAPTURE(BM_EncodeTyped, ChatFromViewer, typed_chat_from_viewer);
BENCHMARK_CAPTURE(BM_BuildEncodeTyped, ChatFromViewer, typed_chat_from_viewer);
BENCHMARK_CAPTURE(BM_EncodeJson, ImprovedInstantMessage, improved_instant_message);
BENCHMARK_CAPTURE(BM_EncodeTyped, ImprovedInstantMessage, typed_improved_instant_message);
BENCHMARK_CAPTURE(BM_BuildEncodeTyped, ImprovedInstantMessage, typed_improved_instant_message);
BENCHMARK_CAPTURE(BM_EncodeJson, CompletePingCheck, complete_ping_check);
BENCHMARK_CAPTURE(BM_EncodeTyped, CompletePingCheck, typed_complete_ping_check);
BENCHMARK_CAPTURE(BM_BuildEncodeTyped, CompletePingCheck, typed_complete_ping_check);
BENCHMARK_CAPTURE(BM_EncodeJson, PacketAckWithAcks, packet_ack);
BENCHMARK_CAPTURE(BM_EncodeTyped, PacketAckWithAcks, typed_packet_ack);
BENCHMARK_CAPTURE(BM_BuildEncodeTyped, PacketAckWithAcks, typed_packet_ack);
BENCHMARK(BM_LlsdParseEventQueue)->Arg(200)->Unit(benchmark::kMicrosecond);
