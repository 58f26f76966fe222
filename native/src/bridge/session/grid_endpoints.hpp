#pragma once
// Fixed addresses of the two grids' services (main grid "agni", beta grid "aditi").
#include <string_view>

namespace zoph {

inline constexpr std::string_view kMainGridLoginUrl = "https://login.agni.lindenlab.com/cgi-bin/login.cgi";
inline constexpr std::string_view kBetaGridLoginUrl = "https://login.aditi.lindenlab.com/cgi-bin/login.cgi";
inline constexpr std::string_view kMainGridHelperUri = "https://secondlife.com/app/currency/";
inline constexpr std::string_view kBetaGridHelperUri = "https://secondlife.aditi.lindenlab.com/app/currency/";

}  // namespace zoph
