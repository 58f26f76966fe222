/*
 * Both factories copy the name and take over the JSON; send also asks for reliability.
 */
#include "bridge/effect.hpp"

namespace zoph {

Effect Effect::send(std::string_view name, Json blocks) { return Send{std::string(name), std::move(blocks), true}; }

Effect Effect::emit(std::string_view name, Json payload) { return Emit{std::string(name), std::move(payload)}; }

}  // namespace zoph
