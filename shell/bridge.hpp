// The command bridge's rules, without GTK: which window may call which command (grants), the
// refusal texts, and argument decoding with the texts a page sees when a value does not fit.
// The App (shell/app.hpp) carries calls from pages to the commands registered here.
#pragma once

#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrune::shell {

// Ordered, so results keep the field order their writers chose.
using Json = nlohmann::ordered_json;

std::string not_allowed(std::string_view command);  // "Command <name> not allowed by ACL"
std::string not_found(std::string_view command);    // "Command <name> not found"

// One command granted to the windows with these labels. A command that no grant lists, or a
// window that its grant does not name, is refused before anything runs.
struct Grant {
  std::string command;
  std::vector<std::string> windows;
};

class Grants {
 public:
  Grants() = default;
  explicit Grants(std::vector<Grant> grants) : grants_(std::move(grants)) {}
  bool allows(std::string_view command, std::string_view window) const;

 private:
  std::vector<Grant> grants_;
};

// For each argument whose value is an object, the keys given twice in that object. The parse
// keeps a repeated key's last value; a reader whose record refuses repeats learns of them here.
using Repeats = std::map<std::string, std::vector<std::string>, std::less<>>;

// A call as a command receives it: the page's argument object and the label of the calling
// window.
struct Call {
  std::string command;
  Json args = Json::object();
  std::string window;
  Repeats repeated;
};

// The call's body into `args` and `repeated`; an empty body is no arguments. False for text that
// is not JSON.
bool read_arguments(std::string_view body, Call& call);

// How a JSON value reads as T; the error is the reader's description of the mismatch.
template <class T, class = void>
struct Decode;

namespace detail {
std::string describe(const Json& value);  // "string \"x\"", "integer 5", "null", ...
std::string mismatch(const Json& value, std::string_view expected);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "an unsigned 8-bit integer";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "an unsigned 16-bit integer";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "an 8-bit integer";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "a 16-bit integer";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "a 32-bit integer";
  else return "a 64-bit integer";
}
}  // namespace detail

template <>
struct Decode<bool> {
  static Result<bool> from(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(detail::mismatch(v, "a boolean"));
  }
};

template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(detail::mismatch(v, "a string"));
  }
};

template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> from(const Json& v) {
    constexpr auto expected = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail("invalid value: integer " + std::to_string(n) + ", expected " +
                    std::string(expected));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return fail("invalid value: integer " + std::to_string(n) + ", expected " +
                    std::string(expected));
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return fail("invalid value: integer " + std::to_string(n) + ", expected " +
                      std::string(expected));
        return static_cast<T>(n);
      }
    }
    return fail(detail::mismatch(v, expected));
  }
};

template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& v) {
    if (!v.is_array()) return fail(detail::mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = Decode<T>::from(item);
      if (!one) return one.error();
      out.push_back(std::move(*one));
    }
    return out;
  }
};

// The arguments of one call, read key by key in the order the command asks for them; the first
// failure is the call's answer.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}
  explicit Args(const Call& call)
      : command_(call.command), args_(call.args), repeated_(&call.repeated) {}

  template <class T>
  Result<T> required(std::string_view key) const {
    return required<T>(key, [](const Json& v) { return Decode<T>::from(v); });
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return optional<T>(key, [](const Json& v) { return Decode<T>::from(v); });
  }

  // With a reader of the caller's own (a record with its own rules); it returns Result<T>. A
  // reader that also takes a list of keys gets those given twice in the value (see Repeats).
  template <class T, class Read>
  Result<T> required(std::string_view key, Read read) const {
    const Json* v = find(key);
    if (!v) return fail(prefix(key) + "command " + command_ + " missing required key " +
                        std::string(key));
    Result<T> got = apply<T>(read, key, *v);
    if (!got) return fail(prefix(key) + got.error().message);
    return got;
  }
  template <class T, class Read>
  Result<std::optional<T>> optional(std::string_view key, Read read) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    Result<T> got = apply<T>(read, key, *v);
    if (!got) return fail(prefix(key) + got.error().message);
    return std::optional<T>(std::move(*got));
  }

 private:
  const Json* find(std::string_view key) const;
  std::string prefix(std::string_view key) const;
  const std::vector<std::string>& repeated(std::string_view key) const;

  template <class T, class Read>
  Result<T> apply(Read& read, std::string_view key, const Json& v) const {
    if constexpr (std::is_invocable_v<Read&, const Json&, const std::vector<std::string>&>)
      return read(v, repeated(key));
    else
      return read(v);
  }

  std::string command_;
  const Json& args_;
  const Repeats* repeated_ = nullptr;
};

}  // namespace kestrune::shell
