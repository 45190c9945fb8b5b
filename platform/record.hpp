// Strict reading of a JSON record from raw text: a JSON object with declared keys in any order,
// or the positional form (an array of the values in field order). Unlike a parse into a tree it
// sees every key, so a key given twice is refused. Every error names what went wrong and ends
// with " at line L column C".
#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::platform {

struct RecordField {
  enum class Type { String, U32 };
  std::string_view key;
  Type type = Type::String;
  // For a string field: the error text for a value the field refuses, or nullopt when it passes.
  std::function<std::optional<std::string>(std::string_view)> check = {};
};

struct RecordSpec {
  std::string_view name;  // errors say "struct <name>"
  std::span<const RecordField> fields;
  bool optional_fields = false;  // a missing key or null means absent instead of an error
  bool ignore_unknown = false;   // an undeclared key is skipped with its value instead of refused
};

// Absent (optional fields only), a string, or an unsigned 32-bit integer.
using RecordValue = std::variant<std::monostate, std::string, std::uint32_t>;

// One value per field, in field order.
Result<std::vector<RecordValue>> read_record(std::string_view text, const RecordSpec& spec);

}  // namespace kestrune::platform
