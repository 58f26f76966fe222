#pragma once
// The one list of addresses an outbound connection (HTTP or a simulator circuit) must not reach
// unless the command line allows private hosts: every range the special-purpose address
// registries mark as not globally reachable, multicast, and the addresses of this machine's own
// interfaces, read afresh at each check since they change.
#include <boost/asio/ip/address.hpp>
#include <vector>

namespace zoph {

// In a range that is not globally reachable (IPv4 forms inside IPv6 judged by their IPv4 part).
bool is_special_purpose_address(const boost::asio::ip::address& a);

// The addresses of this machine's interfaces as the system lists them now.
std::vector<boost::asio::ip::address> own_interface_addresses();

// A special-purpose address, or one of this machine's own (also in an IPv4-mapped IPv6 form).
bool is_private_address(const boost::asio::ip::address& a);

// Replaces the interface list (empty restores the system's). Tests only.
void set_own_interface_addresses_for_tests(std::vector<boost::asio::ip::address> addresses);

}  // namespace zoph
