/*
 * Decides whether a window may call a command, words refusals and turns a call's body into
 * arguments found by key. read_arguments fills a Call; an Args built from it reads the values and
 * repeated keys by reference, so the Call must outlive it.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <set>

namespace kestrune::shell {

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// Names match exactly, and grants for the same command add up: one that names the window is
// enough.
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
    // Read as unsigned because a value above 2^63-1, such as 18446744073709551615, would turn
    // negative as int64.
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

bool read_arguments(std::string_view body, Call& call) {
  call.args = Json::object();
  call.repeated.clear();
  if (body.empty()) return true;
  std::string argument;        // the top-level key whose value is being read
  std::set<std::string> keys;  // the keys of that value's own object so far
  // Depth counts the containers already open: in {"a":{"x":1,"x":2}} key a comes at depth 1, its
  // object starts at depth 1 and both x come at depth 2, leaving repeated["a"] = ["x"]. Objects
  // nested deeper, or inside an argument's array, go unchecked.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      // Only the value that is kept counts.
      argument = parsed.get<std::string>();
      call.repeated.erase(argument);
    } else if (event == Json::parse_event_t::object_start && depth == 1) {
      keys.clear();
    } else if (event == Json::parse_event_t::key && depth == 2 &&
               !keys.insert(parsed.get<std::string>()).second) {
      call.repeated[argument].push_back(parsed.get<std::string>());
    }
    return true;
  };
  // With exceptions off, bad text yields a discarded value. Valid JSON that is not an object still
  // passes, and Args::find then finds no key in it.
  call.args = Json::parse(body.begin(), body.end(), watch, false);
  return !call.args.is_discarded();
}

const std::vector<std::string>& Args::repeated(std::string_view key) const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<std::string> none;
  if (!repeated_) return none;
  auto it = repeated_->find(key);
  return it == repeated_->end() ? none : it->second;
}

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::prefix(std::string_view key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
}

}  // namespace kestrune::shell
