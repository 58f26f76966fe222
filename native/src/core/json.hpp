#pragma once
#include <nlohmann/json.hpp>

namespace zoph {
using Json = nlohmann::json;
}
