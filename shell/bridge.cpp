#include "shell/bridge.hpp"

#include <algorithm>

namespace kestrune::shell {

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool Grants::allows(std::string_view command, std::string_view window) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    return g.command == command &&
           std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end();
  });
}

namespace detail {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer: return "integer " + std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "integer " + std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::string mismatch(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace detail

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::prefix(std::string_view key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
}

}  // namespace kestrune::shell
