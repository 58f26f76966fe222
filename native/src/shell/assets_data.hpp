#pragma once
// Layout of the generated front-end data (written at build time by zoph-embed-assets).
#include <cstddef>
#include <string_view>

namespace zoph::assets_data {

struct AssetEntry {
    std::string_view path;        // "/" + path under the front-end folder
    std::string_view compressed;  // brotli
    std::size_t size;             // uncompressed size
};

struct CspDirective {
    std::string_view name;
    std::string_view sources;
};

extern const AssetEntry kAssets[];  // sorted by path
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];  // sorted
extern const std::size_t kScriptHashCount;
extern const CspDirective kCsp[];  // in policy order
extern const std::size_t kCspCount;
extern const std::string_view kBridgeScript;
extern const std::string_view kProductName;
extern const std::string_view kIdentifier;
extern const std::string_view kVersionText;

}  // namespace zoph::assets_data
