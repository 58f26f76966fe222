#pragma once
// Bytes written as hexadecimal text in tests: pairs of digits, anything else (spaces, "|") skipped.
#include <cstdint>
#include <string_view>

#include "codec/mod.hpp"

namespace zoph {

inline Bytes hex_bytes(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | d));
            hi = -1;
        }
    }
    return out;
}

}  // namespace zoph
