#include "platform/address_ranges.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace zoph {

namespace {

using boost::asio::ip::address;
using Bytes6 = std::array<unsigned char, 16>;

struct V4Range {
    std::uint32_t net;
    int bits;
};

// Not globally reachable in the IPv4 special-purpose address registry, with multicast
// (224.0.0.0/4), which no host answers as a unicast target.
constexpr V4Range kRefusedV4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private use
    {0x64400000, 10},  // shared address space
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link local
    {0xAC100000, 12},  // private use
    {0xC0000000, 24},  // IETF protocol assignments (but see kReachableV4)
    {0xC0000200, 24},  // documentation (TEST-NET-1)
    {0xC0A80000, 16},  // private use
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation (TEST-NET-2)
    {0xCB007100, 24},  // documentation (TEST-NET-3)
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the limited broadcast address
};

// The registry's more specific entries inside a refused range that are globally reachable.
constexpr V4Range kReachableV4[] = {
    {0xC0000009, 32},  // port control protocol anycast
    {0xC000000A, 32},  // traversal using relays around NAT anycast
};

struct V6Range {
    Bytes6 net;
    int bits;
};

constexpr V6Range kRefusedV6[] = {
    {{}, 128},                                                          // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},            // loopback
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},                         // local-use IPv4/IPv6 translation
    {{0x01, 0x00}, 64},                                                 // discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 1}, 64},                               // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},                                     // IETF protocol assignments (see kReachableV6)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                                     // documentation
    {{0x3f, 0xff}, 20},                                                 // documentation
    {{0x5f, 0x00}, 16},                                                 // segment routing identifiers
    {{0xfc}, 7},                                                        // unique local
    {{0xfe, 0x80}, 10},                                                 // link local
    {{0xff}, 8},                                                        // multicast
};

constexpr V6Range kReachableV6[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // port control protocol anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128},  // DNS-SD service registration anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                       // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                           // AS112-v6
    {{0x20, 0x01, 0x00, 0x20}, 28},                                       // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                       // drone remote identification
};

bool in_v4(std::uint32_t v, const V4Range& r) { return r.bits == 0 || (v >> (32 - r.bits)) == (r.net >> (32 - r.bits)); }

bool in_v6(const Bytes6& b, const V6Range& r) {
    const int whole = r.bits / 8, rest = r.bits % 8;
    if (!std::equal(b.begin(), b.begin() + whole, r.net.begin())) return false;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (b[whole] & mask) == (r.net[whole] & mask);
}

bool refused_v4(std::uint32_t v) {
    auto in = [v](const V4Range& r) { return in_v4(v, r); };
    return std::any_of(std::begin(kRefusedV4), std::end(kRefusedV4), in) &&
           std::none_of(std::begin(kReachableV4), std::end(kReachableV4), in);
}

std::uint32_t u32_at(const Bytes6& b, int i) {
    return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) | b[i + 3];
}

bool zero(const Bytes6& b, int from, int to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
}

// The IPv4 address an IPv6 form stands for: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d), the well-known translation prefix (64:ff9b::a.b.c.d) and 6to4 (2002:AABB:CCDD::).
std::optional<std::uint32_t> embedded_v4(const Bytes6& b) {
    if (zero(b, 0, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) return u32_at(b, 12);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(b, 4, 12)) return u32_at(b, 12);
    if (b[0] == 0x20 && b[1] == 0x02) return u32_at(b, 2);
    return std::nullopt;
}

// The address itself, or the IPv4 address of an IPv4-mapped IPv6 form, without scope.
address plain(const address& a) {
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        return boost::asio::ip::address_v6(v6.to_bytes());
    }
    return a;
}

std::mutex g_interfaces_mutex;
std::optional<std::vector<address>> g_interfaces_for_tests;

}  // namespace

bool is_special_purpose_address(const address& a) {
    if (a.is_v4()) return refused_v4(a.to_v4().to_uint());
    const Bytes6 b = a.to_v6().to_bytes();
    // "::" and "::1" are IPv4-compatible in form only.
    for (const V6Range& r : kRefusedV6)
        if (in_v6(b, r)) return std::none_of(std::begin(kReachableV6), std::end(kReachableV6), [&](const V6Range& x) { return in_v6(b, x); });
    if (auto v4 = embedded_v4(b)) return refused_v4(*v4);
    return false;
}

std::vector<address> own_interface_addresses() {
    {
        std::lock_guard lock(g_interfaces_mutex);
        if (g_interfaces_for_tests) return *g_interfaces_for_tests;
    }
    std::vector<address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.push_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            Bytes6 bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            out.push_back(boost::asio::ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool is_private_address(const address& a) {
    if (is_special_purpose_address(a)) return true;
    const address target = plain(a);
    for (const address& own : own_interface_addresses())
        if (plain(own) == target) return true;
    return false;
}

void set_own_interface_addresses_for_tests(std::vector<address> addresses) {
    std::lock_guard lock(g_interfaces_mutex);
    if (addresses.empty()) g_interfaces_for_tests.reset();
    else g_interfaces_for_tests = std::move(addresses);
}

}  // namespace zoph
