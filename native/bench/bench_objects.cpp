// The object table's hot paths on a busy region: 5,000 or 20,000 prims in linksets of five, and 20
// avatars wearing 100 attachments. Object updates (full and terse) are decoded and dispatched into
// the filled table as the receive loop does it; the nearby-object list is built over the whole
// table, in the rows form and in the paged text form the objects view reads (every page, and
// what its answer costs: the first page), and the part of it taken under the session mutex is
// measured alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/circuit/circuit.hpp"
#include "bridge/dispatch/udp_dispatch.hpp"
#include "bridge/objects/nearby.hpp"
#include "bridge/util.hpp"
#include "codec/mod.hpp"
#include "codec/view.hpp"
#include "codec/template.hpp"

using namespace zoph;

namespace {

constexpr const char* kAgent = "11111111-2222-3333-4444-555555555555";
constexpr int kLinkSize = 5, kAvatars = 20, kWornEach = 5, kPerMessage = 10;
constexpr std::uint32_t kPrimBase = 10000, kAvatarBase = 100, kWornBase = 60000, kOwnAvatar = 99;

std::string id_text(std::uint32_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0b1ec700-0000-4000-8000-%012u", n);
    return buf;
}

void put_floats(std::string& out, std::size_t at, float x, float y, float z) {
    const float v[3] = {x, y, z};
    std::memcpy(&out[at], v, 12);
}

struct Prim {
    std::uint32_t local, parent;
    int pcode;
    float x, y, z;
    std::string id;
};

// The whole scene: the own avatar, the other avatars and what they wear, then the linksets.
std::vector<Prim> scene(int linksets) {
    std::vector<Prim> out;
    out.push_back({kOwnAvatar, 0, 47, 128, 128, 25, kAgent});
    for (int a = 0; a < kAvatars; ++a) {
        const std::uint32_t avatar = kAvatarBase + a;
        out.push_back({avatar, 0, 47, 100.0f + a * 3, 120, 25, id_text(avatar)});
        for (int w = 0; w < kWornEach; ++w) {
            const std::uint32_t worn = kWornBase + a * kWornEach + w;
            out.push_back({worn, avatar, 9, 0, 0, 0.2f * w, id_text(worn)});
        }
    }
    const int columns = linksets > 1000 ? 80 : 40, rows = (linksets + columns - 1) / columns;
    for (int l = 0; l < linksets; ++l) {
        const std::uint32_t root = kPrimBase + l * kLinkSize;
        const float x = 8.0f + (l % columns) * (240.0f / columns), y = 8.0f + (l / columns) * (240.0f / rows);
        out.push_back({root, 0, 9, x, y, 22, id_text(root)});
        for (int c = 1; c < kLinkSize; ++c) out.push_back({root + c, root, 9, 0.5f * c, 0, 0.25f, id_text(root + c)});
    }
    return out;
}

Json full_block(const Prim& p, float shift) {
    std::string motion(60, '\0');
    put_floats(motion, 0, p.x + (p.parent ? 0 : shift), p.y, p.z);
    return Json{{"ID", p.local},           {"FullID", p.id}, {"PCode", p.pcode}, {"ParentID", p.parent},
                {"ObjectData", base64_encode(motion)}, {"Scale", Json::array({0.5, 0.5, 0.5})}};
}

std::string terse_record(const Prim& p, float shift) {
    std::string r(4, '\0');
    std::memcpy(&r[0], &p.local, 4);
    r.push_back(0);
    r.push_back(p.pcode == 47 ? 1 : 0);
    if (p.pcode == 47) r.append(16, '\0');
    const std::size_t at = r.size();
    r.append(12 + 26, '\0');
    put_floats(r, at, p.x + (p.parent ? 0 : shift), p.y, p.z);
    return r;
}

// Datagrams of kPerMessage objects each, for the whole scene.
std::vector<Bytes> datagrams(const std::vector<Prim>& prims, bool terse, float shift) {
    auto tmpl = embedded_message_template();
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < prims.size(); at += kPerMessage) {
        Json data = Json::array();
        for (std::size_t i = at; i < std::min(prims.size(), at + kPerMessage); ++i)
            data.push_back(terse ? Json{{"Data", base64_encode(terse_record(prims[i], shift))}, {"TextureEntry", ""}}
                                 : full_block(prims[i], shift));
        Json blocks{{"RegionData", Json::array({{{"RegionHandle", 1099511628032000ULL}, {"TimeDilation", 65535}}})},
                    {"ObjectData", data}};
        if (auto d = encode_message(*tmpl, terse ? "ImprovedTerseObjectUpdate" : "ObjectUpdate", blocks,
                                    static_cast<std::uint32_t>(out.size() + 1), 0))
            out.push_back(std::move(*d));
    }
    return out;
}

CircuitState filled_state(const std::vector<Prim>& prims) {
    CircuitState state;
    state.agent_id = kAgent;
    state.session_id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    state.dispatch_ms = 1'000'000;
    auto tmpl = embedded_message_template();
    for (const Bytes& d : datagrams(prims, false, 0)) {
        if (auto m = decode_view(*tmpl, d)) (void)dispatch_udp_message(state, *m);
    }
    return state;
}

void updates_into_table(benchmark::State& st, bool terse) {
    const auto prims = scene(static_cast<int>(st.range(0)));
    CircuitState state = filled_state(prims);
    if (state.objects.table.objects.size() != prims.size()) {
        st.SkipWithError("the scene did not fill the table");
        return;
    }
    const auto moved = datagrams(prims, terse, 0.75f), back = datagrams(prims, terse, 0);
    auto tmpl = embedded_message_template();
    std::size_t n = 0;
    MessageView m;
    for (auto _ : st) {
        const auto& set = (n / moved.size()) % 2 ? back : moved;
        decode_view(*tmpl, set[n % set.size()], m);
        ++n;
        Effects effects = dispatch_udp_message(state, m);
        benchmark::DoNotOptimize(effects);
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * kPerMessage);
    st.SetLabel(std::to_string(state.objects.table.objects.size()) + " objects in the table, " +
                std::to_string(kPerMessage) + " per message");
}

void ObjectUpdateIntoTable(benchmark::State& st) { updates_into_table(st, false); }
void TerseUpdateIntoTable(benchmark::State& st) { updates_into_table(st, true); }

// The whole query (what the command costs), and the part of it taken under the session mutex
// (the copy of what the rows need; the rows are built after the mutex is released).
void nearby(benchmark::State& st, bool locked_part_only) {
    const int linksets = static_cast<int>(st.range(0));
    const auto prims = scene(linksets);
    CircuitState state = filled_state(prims);
    std::size_t rows = 0, attachments = 0;
    for (auto _ : st) {
        if (locked_part_only) {
            NearbySnapshot snap = nearby_object_snapshot(state, 384.0f, true, true);
            rows = snap.listed.size();
            attachments = snap.counts.attachments_in_range;
            benchmark::DoNotOptimize(snap);
        } else {
            NearbyQueryResult q = nearby_object_query(state, 384.0f, true, true);
            rows = q.rows.size();
            attachments = q.attachments_in_range;
            benchmark::DoNotOptimize(q);
        }
    }
    st.counters[locked_part_only ? "prims_listed" : "roots_listed"] = static_cast<double>(rows);
    st.counters["attachments_in_range"] = static_cast<double>(attachments);
    st.SetLabel(std::to_string(state.objects.table.objects.size()) + " objects, " + std::to_string(linksets) +
                " linksets, " + std::to_string(kAvatars * kWornEach) + " attachments");
}

// The paged form the objects view asks for: the copy under the mutex, then every page written as
// text (what the command costs before its answer is sent).
void NearbyObjectPages(benchmark::State& st) {
    const int linksets = static_cast<int>(st.range(0));
    CircuitState state = filled_state(scene(linksets));
    std::size_t pages = 0, bytes = 0;
    for (auto _ : st) {
        NearbyQueryResult q = nearby_pages(nearby_object_snapshot(state, 384.0f, true, true), NearbyPaging{});
        pages = q.pages.size();
        bytes = 0;
        for (const std::string& p : q.pages) bytes += p.size();
        benchmark::DoNotOptimize(q);
    }
    st.counters["pages"] = static_cast<double>(pages);
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetLabel(std::to_string(state.objects.table.objects.size()) + " objects, " + std::to_string(linksets) + " linksets");
}

// What the table form's answer costs before it is sent: the copy under the mutex, the owners and
// creators collected and the first page written (the later pages are written when asked for).
void NearbyObjectFirstPage(benchmark::State& st) {
    const int linksets = static_cast<int>(st.range(0));
    CircuitState state = filled_state(scene(linksets));
    std::size_t rows = 0, bytes = 0;
    for (auto _ : st) {
        NearbySnapshot snap = nearby_object_snapshot(state, 384.0f, true, true);
        const std::vector<std::string> people = nearby_people(snap.listed);
        const auto pages = nearby_page_ranges(snap.listed, NearbyPaging{});
        const std::string first = nearby_page_text(snap.listed, pages.front().first, pages.front().second);
        rows = pages.front().second - pages.front().first;
        bytes = first.size();
        benchmark::DoNotOptimize(people);
        benchmark::DoNotOptimize(first);
    }
    st.counters["first_page_rows"] = static_cast<double>(rows);
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetLabel(std::to_string(state.objects.table.objects.size()) + " objects, " + std::to_string(linksets) + " linksets");
}

// One look-up of an avatar by UUID, as the agent's position is found for every nearby listing and
// property pass: through the table's index by full id (a walk over the whole table without it).
void AvatarLookupByUuid(benchmark::State& st) {
    const auto prims = scene(static_cast<int>(st.range(0)));
    CircuitState state = filled_state(prims);
    for (auto _ : st) benchmark::DoNotOptimize(state.objects.table.avatar_local_id(kAgent));
    st.SetLabel(std::to_string(state.objects.table.objects.size()) + " objects");
}

void NearbyObjectQuery(benchmark::State& st) { nearby(st, false); }
void NearbyObjectQueryUnderLock(benchmark::State& st) { nearby(st, true); }

}  // namespace

// 5,000 and 20,000 prims.
BENCHMARK(ObjectUpdateIntoTable)->Arg(1000)->Arg(4000);
BENCHMARK(TerseUpdateIntoTable)->Arg(1000)->Arg(4000);
BENCHMARK(AvatarLookupByUuid)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NearbyObjectQuery)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(NearbyObjectQueryUnderLock)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(NearbyObjectPages)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(NearbyObjectFirstPage)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
