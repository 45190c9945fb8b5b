#include "console/src/identity/identity.hpp"

#include "platform/file.hpp"
#include "platform/record.hpp"

#include <system_error>

namespace kestrune::identity {
namespace {

using platform::RecordField;
using platform::RecordValue;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string bad_character(std::string_view text, std::size_t index) {
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(1, text[index]) + "` at " + std::to_string(index + 1);
}

const RecordField kFields[] = {
    {"schema", RecordField::Type::U32},
    {"workspace_id", RecordField::Type::String,
     [](std::string_view s) -> std::optional<std::string> {
       auto id = Uuid::parse(s);
       if (id) return std::nullopt;
       return "UUID parsing failed: " + id.error().message;
     }},
    {"name"},
    {"root"},
    {"backend"},
    {"tofu_workspace"},
    {"tofu_binary"},
};

const platform::RecordSpec kSpec{.name = "Identity", .fields = kFields};

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::string_view digits = text;
  std::size_t offset = 0;  // of `digits` in `text`, for the positions in messages
  if (text.size() == 45) {
    if (!starts_with_nocase(text, "urn:uuid:")) {
      for (std::size_t i = 0; i < 9; ++i)
        if (!starts_with_nocase(text.substr(i, 1), std::string_view("urn:uuid:").substr(i, 1)))
          return fail(bad_character(text, i));
    }
    digits = text.substr(9);
    offset = 9;
  } else if (text.size() == 38) {
    if (text.front() != '{') return fail(bad_character(text, 0));
    if (text.back() != '}') return fail(bad_character(text, 37));
    digits = text.substr(1, 36);
    offset = 1;
  } else if (text.size() != 36 && text.size() != 32) {
    return fail("invalid length: expected length 32 for simple format, found " +
                std::to_string(text.size()));
  }

  Uuid id;
  std::size_t nibble = 0;
  auto take = [&](std::size_t i) -> bool {
    int v = hex_digit(digits[i]);
    if (v < 0) return false;
    auto& byte = id.bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 ? byte | v : v << 4);
    ++nibble;
    return true;
  };

  if (digits.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i)
      if (!take(i)) return fail(bad_character(text, offset + i));
    return id;
  }
  // Hyphenated: check the group shape first, so "1234-..." says which group is wrong.
  std::size_t start = 0, group = 0;
  for (std::size_t i = 0; i <= digits.size(); ++i) {
    if (i < digits.size() && digits[i] != '-') continue;
    if (group < 5 && i - start != kGroups[group])
      return fail("invalid group length in group " + std::to_string(group + 1) + ": expected " +
                  std::to_string(kGroups[group]) + ", found " + std::to_string(i - start));
    ++group;
    start = i + 1;
  }
  if (group != 5) return fail("invalid group count: expected 5, found " + std::to_string(group));
  for (std::size_t i = 0; i < digits.size(); ++i)
    if (digits[i] != '-' && !take(i)) return fail(bad_character(text, offset + i));
  return id;
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xF];
  }
  return s;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !(parts.empty() && start == 0))) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

Result<Identity> Identity::load(const std::filesystem::path& execution_root) {
  // Canonicalised, the name would end at the NUL: another root's identity.
  if (platform::holds_nul(execution_root.native())) return fail(std::string(platform::kNulInPath));
  std::error_code ec;
  auto root = std::filesystem::canonical(execution_root, ec);
  if (ec) return fail(ec.message());
  auto text = platform::read_regular_file(root / kIdentityPath, kMaxIdentityBytes);
  if (!text) return text.error();
  auto values = platform::read_record(*text, kSpec);
  if (!values) return values.error();
  auto& v = *values;
  auto str = [&](std::size_t i) { return std::move(std::get<std::string>(v[i])); };

  Identity id;
  id.schema = std::get<std::uint32_t>(v[0]);
  id.workspace_id = *Uuid::parse(std::get<std::string>(v[1]));
  id.name = str(2);
  id.root = str(3);
  id.backend = str(4);
  id.tofu_workspace = str(5);
  id.tofu_binary = str(6);
  if (id.schema != kSchema) return fail(std::string(kMovedOrSchema));
  if (!same_path(id.root.native(), root.native())) return fail(std::string(kMovedOrSchema));
  return id;
}

}  // namespace kestrune::identity
