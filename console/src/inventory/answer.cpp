/*
 * Cuts a JSON answer into its elements, checks each one, and later reads chosen members back
 * without parsing the whole again. Answer::parse finds the element boundaries with a light scan,
 * records each as an offset, a length and an escape flag, and has Reader::Impl::check run simdjson
 * over it at once. Reader::pick and Reader::keys then reopen a single element by index and rely on
 * those recorded spans. One Impl holds the parser and the scratch buffers for all of this, so each
 * read overwrites what the previous one left, including the text that picked values may point to.
 */
#include "console/src/inventory/answer.hpp"

#include "console/src/inventory/inventory.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

namespace kestrune::inventory {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

namespace {

// As deep as simdjson's own document reader goes.
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;
constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

std::string_view trim_end(std::string_view t) {
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

// RFC 8259's number grammar; the value itself is never converted.
bool is_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < n && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" only the 0 is taken, and the length test at the end
  // refuses the rest.
  if (i < n && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The bytes that the scan for element boundaries stops at.
enum : unsigned char { kQuote = 1, kEscape = 2, kBracket = 4 };
// Built at compile time. Each byte maps to a bit, so one lookup tests for any mix of stops.
constexpr auto kStops = [] {
  std::array<unsigned char, 256> t{};
  t['"'] = kQuote;
  t['\\'] = kEscape;
  t['{'] = t['['] = t['}'] = t[']'] = kBracket;
  return t;
}();

// Returns the size when nothing is found, and an `i` already past the end comes back unchanged;
// callers test against the size.
std::size_t skip_to(std::string_view s, std::size_t i, unsigned char stops) {
  while (i < s.size() && !(kStops[static_cast<unsigned char>(s[i])] & stops)) ++i;
  return i;
}

// Past the closing quote of the string whose opening quote is at `at`; `escaped` is set when the
// string holds a backslash.
std::size_t string_end(std::string_view s, std::size_t at, bool& escaped) {
  // Resuming two bytes on steps over the escaped character, so an escaped quote does not end the
  // string. In "a\"b" with its quotes, the backslash is at 2, the scan resumes at 4, finds the
  // quote at 5 and returns 6.
  for (std::size_t i = skip_to(s, at + 1, kQuote | kEscape); i < s.size();
       i = skip_to(s, i + 2, kQuote | kEscape)) {
    if (s[i] == '"') return i + 1;
    escaped = true;
  }
  return npos;
}

// Where the value that starts at `at` ends, following only strings and nesting: enough to cut a
// list into its elements. The parser then checks each element through and through.
std::size_t value_end(std::string_view s, std::size_t at, bool& escaped) {
  char first = s[at];
  if (first == '"') return string_end(s, at, escaped);
  if (first != '{' && first != '[') {
    std::size_t i = at;
    while (i < s.size() && !is_space(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == npos) ++i;
    // An empty token means a separator or closing bracket stands where a value is due, as in
    // "[,1]".
    return i == at ? npos : i;
  }
  // Bracket kinds are not matched here; "[}" is cut as one element and left for the parser to
  // refuse. The first byte is an opener, so depth is at least 1 whenever a closer is met. For
  // "[1,[2]],3" it goes 1, 2, 1, 0 and the end is 7.
  std::size_t depth = 0;
  for (std::size_t i = at; i < s.size(); i = skip_to(s, i, kQuote | kBracket)) {
    char c = s[i];
    if (c == '"') {
      i = string_end(s, i, escaped);
      if (i == npos) return npos;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (--depth == 0) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return npos;
}

Error failure(error_code e) { return fail(simdjson::error_message(e)); }

}  // namespace

// The buffers are kept between calls to reuse their memory, so one Impl serves one read at a time.
struct Reader::Impl {
  od::parser parser;
  std::string tail;  // an element too near the end of the answer, copied with room after it
  std::string picked;  // the picked values' text
  // For each wanted key, the offset and length of its text in `picked`; npos marks a value that is
  // not there.
  std::vector<std::pair<std::size_t, std::size_t>> where;
  // Per depth, the members of an object being written: their values' text, then sorted keys.
  struct Member {
    std::string_view key;
    std::size_t begin, end;
  };
  struct Level {
    std::string text;
    std::vector<Member> members;
  };
  // A deque, because object() holds a reference to its level while nested objects add deeper ones;
  // growing a vector would leave that reference dangling.
  std::deque<Level> levels;
  // The element being checked holds no backslash: its strings, already checked for UTF-8 and
  // control characters, need not be unescaped to be known good.
  bool plain = false;

  // simdjson may read SIMDJSON_PADDING bytes past the end of its input. In the middle of an answer
  // the following elements serve as that room; only an element near the end is copied and padded.
  // Iterating again also invalidates strings unescaped from the previous document.
  error_code open(const Answer& answer, std::size_t i, od::document& doc) {
    auto element = answer.element(i);
    std::size_t capacity = element.size() + answer.bytes_after(i);
    const char* at = element.data();
    if (answer.bytes_after(i) < simdjson::SIMDJSON_PADDING) {
      tail.assign(element);
      tail.append(simdjson::SIMDJSON_PADDING, ' ');
      at = tail.data();
      capacity = tail.size();
    }
    return parser.iterate(simdjson::padded_string_view(at, element.size(), capacity)).get(doc);
  }

  // Checks a value and, given `out`, writes it: compact, keys in byte order, numbers as written.
  error_code scalar(od::json_type type, std::string_view token, std::string* out) {
    // A raw token can carry the whitespace that follows it, which would fail the exact comparisons
    // below.
    token = trim_end(token);
    switch (type) {
      case od::json_type::number:
        // On-demand parsing does not check a number until it is converted, and it never is here,
        // so the grammar is checked by hand.
        if (!is_number(token)) return simdjson::NUMBER_ERROR;
        break;
      case od::json_type::boolean:
        if (token != "true" && token != "false") return simdjson::T_ATOM_ERROR;
        break;
      case od::json_type::null:
        if (token != "null") return simdjson::N_ATOM_ERROR;
        break;
      default: return simdjson::INCORRECT_TYPE;
    }
    if (out) out->append(token);
    return SUCCESS;
  }

  error_code array(od::array list, std::string* out, std::size_t depth) {
    // The bound also limits the recursion between array, object and value.
    if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
    if (out) *out += '[';
    bool first = true;
    for (auto item : list) {
      od::value v;
      if (auto e = std::move(item).get(v)) return e;
      if (out && !std::exchange(first, false)) *out += ',';
      if (auto e = value(v, out, depth + 1)) return e;
    }
    if (out) *out += ']';
    return SUCCESS;
  }

  error_code object(od::object fields, std::string* out, std::size_t depth) {
    if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
    if (!out) {
      // With nothing to write, members are only walked. Unescaping a key is itself the check of
      // its escapes, so a plain element skips it.
      for (auto item : fields) {
        od::field f;
        std::string_view key;
        if (auto e = std::move(item).get(f)) return e;
        if (!plain) {
          if (auto e = f.unescaped_key().get(key)) return e;
        }
        if (auto e = value(f.value(), nullptr, depth + 1)) return e;
      }
      return SUCCESS;
    }
    while (levels.size() <= depth) levels.emplace_back();
    // Values arrive in document order and can be read only once, forwards, so their text is
    // gathered here and the keys sorted afterwards. Members keep offsets, not views, because the
    // text may be reallocated as it grows.
    Level& level = levels[depth];
    level.text.clear();
    level.members.clear();
    for (auto item : fields) {
      od::field f;
      std::string_view key;
      if (auto e = std::move(item).get(f)) return e;
      if (auto e = f.unescaped_key().get(key)) return e;
      std::size_t begin = level.text.size();
      if (auto e = value(f.value(), &level.text, depth + 1)) return e;
      level.members.push_back({key, begin, level.text.size()});
    }
    auto& m = level.members;
    // Stability keeps equal keys in document order, which the duplicate rule below depends on.
    // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and is written {"a":2,"b":3}.
    std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    *out += '{';
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;  // a repeated key: the last wins
      if (!std::exchange(first, false)) *out += ',';
      append_utf8_json_string(*out, m[i].key);
      *out += ':';
      out->append(level.text, m[i].begin, m[i].end - m[i].begin);
    }
    *out += '}';
    return SUCCESS;
  }

  // The type is judged from the value's first byte; the calls in each branch do the real checking.
  error_code value(od::value v, std::string* out, std::size_t depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::array: {
        od::array list;
        if (auto e = v.get_array().get(list)) return e;
        return array(list, out, depth);
      }
      case od::json_type::object: {
        od::object fields;
        if (auto e = v.get_object().get(fields)) return e;
        return object(fields, out, depth);
      }
      case od::json_type::string: {
        // A value left unread is stepped over by the enclosing iteration.
        if (plain && !out) return SUCCESS;
        std::string_view text;
        if (auto e = v.get_string().get(text)) return e;
        if (out) append_utf8_json_string(*out, text);
        return SUCCESS;
      }
      default: return scalar(type, v.raw_json_token(), out);
    }
  }

  // The whole of one element, at `depth` in its answer.
  error_code check(const Answer& answer, std::size_t i, std::size_t depth, bool escaped) {
    // Consulted only on paths without output, so what one check leaves here does not affect the
    // values that pick writes.
    plain = !escaped;
    od::document doc;
    if (auto e = open(answer, i, doc)) return e;
    od::json_type type;
    if (auto e = doc.type().get(type)) return e;
    // The root is a document, not a value, so its cases are spelled out here; everything nested
    // goes through value().
    switch (type) {
      case od::json_type::array: {
        od::array list;
        if (auto e = doc.get_array().get(list)) return e;
        return array(list, nullptr, depth);
      }
      case od::json_type::object: {
        od::object fields;
        if (auto e = doc.get_object().get(fields)) return e;
        return object(fields, nullptr, depth);
      }
      case od::json_type::string: {
        std::string_view text;
        return plain ? SUCCESS : doc.get_string().get(text);
      }
      default: {
        std::string_view token;
        if (auto e = doc.raw_json_token().get(token)) return e;
        return scalar(type, token, nullptr);
      }
    }
  }
};

Result<std::shared_ptr<const Answer>> Answer::parse(std::string text) {
  // Checked before any offset is narrowed to 32 bits in the spans.
  if (text.size() > Answer::kMaxBytes) return failure(simdjson::CAPACITY);
  std::shared_ptr<Answer> answer(new Answer());
  answer->text_ = std::move(text);
  // Taken after the move, so that it views the bytes in their final place inside the answer.
  std::string_view s = answer->text_;
  Reader reader;
  auto element = [&](std::size_t at, std::size_t depth) -> Result<std::size_t> {
    bool escaped = false;
    std::size_t end = value_end(s, at, escaped);
    if (end == npos) return failure(simdjson::TAPE_ERROR);
    // The span is recorded before the check because check looks the element up by its index. If
    // the check fails, the whole answer is dropped with it.
    answer->spans_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end - at), escaped});
    if (auto e = reader.impl_->check(*answer, answer->spans_.size() - 1, depth, escaped))
      return failure(e);
    return end;
  };

  std::size_t at = skip_space(s, 0);
  if (at == s.size()) return failure(simdjson::EMPTY);
  if (s[at] == '[') {
    answer->shape_ = Shape::list;
    at = skip_space(s, at + 1);
    // An empty list is valid and has no spans.
    if (at < s.size() && s[at] == ']') {
      ++at;
    } else {
      for (;;) {
        // Depth 1, because the list's own bracket counts towards the nesting limit; a lone value
        // starts at 0.
        auto end = element(at, 1);
        if (!end) return end.error();
        at = skip_space(s, *end);
        if (at < s.size() && s[at] == ',') {
          at = skip_space(s, at + 1);
          // "[1," is refused here, while "[1,]" fails in value_end, which finds no value at the
          // bracket.
          if (at == s.size()) return failure(simdjson::TAPE_ERROR);
        } else if (at < s.size() && s[at] == ']') {
          ++at;
          break;
        } else {
          return failure(simdjson::TAPE_ERROR);
        }
      }
    }
  } else {
    // The first byte only names the shape; the check that follows refuses a word such as "nope".
    answer->shape_ = s[at] == '{' ? Shape::object : s[at] == 'n' ? Shape::null : Shape::other;
    auto end = element(at, 0);
    if (!end) return end.error();
    at = *end;
  }
  // Only whitespace may follow, so "{} x" is refused.
  if (skip_space(s, at) != s.size()) return failure(simdjson::TRAILING_CONTENT);
  return std::shared_ptr<const Answer>(std::move(answer));
}

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying it needs the full type.
Reader::~Reader() = default;

// Results pair with the keys by index, so both spans need the same length. An element that is not
// an object gives false with every result reset. The views returned point into the answer or into
// this reader's buffers: they hold only while the answer lives and until the next read.
Result<bool> Reader::pick(const Answer& answer, std::size_t i, std::span<const std::string_view> keys,
                          std::span<Picked> out) {
  for (auto& p : out) p = Picked{};
  od::document doc;
  if (auto e = impl_->open(answer, i, doc)) return failure(e);
  od::json_type type;
  if (auto e = doc.type().get(type)) return failure(e);
  if (type != od::json_type::object) return false;
  od::object fields;
  if (auto e = doc.get_object().get(fields)) return failure(e);
  // Without a backslash in the element, every key and string is its own raw text, and each
  // string value is already written as the snapshot writes it.
  bool plain = !answer.spans_[i].escaped;
  // Values that have to be rewritten go to one buffer; their views are made once it stops growing.
  auto& where = impl_->where;
  where.assign(keys.size(), {npos, 0});
  std::string& text = impl_->picked;
  text.clear();
  for (auto item : fields) {
    od::field f;
    std::string_view key;
    if (auto e = std::move(item).get(f)) return failure(e);
    std::size_t k = 0;
    if (plain) {
      // The raw key ends at its first quote; the element's padding covers reads past it.
      const char* raw = f.key().raw();
      // The quote test rejects longer keys: wanted "id" matches raw id" but not idx", whose byte
      // at offset 2 is x. When nothing matches, k ends at keys.size().
      while (k < keys.size() &&
             !(raw[keys[k].size()] == '"' && std::memcmp(raw, keys[k].data(), keys[k].size()) == 0))
        ++k;
    } else {
      if (auto e = f.unescaped_key().get(key)) return failure(e);
      k = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    }
    // Values nobody asked for are skipped without being unescaped or rewritten.
    if (k == keys.size()) continue;
    od::value v = f.value();
    od::json_type value_type;
    if (auto e = v.type().get(value_type)) return failure(e);
    // A fresh result each time, so a repeated key replaces the earlier one entirely and the last
    // wins, as in object().
    out[k] = Picked{true, {}, std::nullopt};
    where[k] = {npos, 0};
    if (value_type == od::json_type::string && plain) {
      out[k].json = trim_end(v.raw_json_token());
      // Drops the two quotes: the 4-byte token "ab" gives the 2-byte string ab.
      out[k].string = out[k].json.substr(1, out[k].json.size() - 2);
    } else if (value_type == od::json_type::string) {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return failure(e);
      out[k].string = s;  // in the parser's own buffer, which lives until the next read
      where[k].first = text.size();
      append_utf8_json_string(text, s);
      where[k].second = text.size() - where[k].first;
    } else if (value_type == od::json_type::object || value_type == od::json_type::array) {
      where[k].first = text.size();
      // Depth 2 counts a list and the element around this value.
      if (auto e = impl_->value(v, &text, 2)) return failure(e);
      where[k].second = text.size() - where[k].first;
    } else {
      // Numbers, booleans and null are passed on as written; parse has already checked them.
      out[k].json = trim_end(v.raw_json_token());
    }
  }
  // Only now is the buffer complete; views taken earlier could dangle after a reallocation.
  for (std::size_t k = 0; k < out.size(); ++k)
    if (where[k].first != npos) out[k].json = std::string_view(text).substr(where[k].first, where[k].second);
  return true;
}

// Returns copies, so unlike the results of pick they outlive the next read. An element that is not
// an object gives an empty list, not an error.
Result<std::vector<std::string>> Reader::keys(const Answer& answer, std::size_t i) {
  std::vector<std::string> names;
  od::document doc;
  if (auto e = impl_->open(answer, i, doc)) return failure(e);
  od::json_type type;
  if (auto e = doc.type().get(type)) return failure(e);
  if (type != od::json_type::object) return names;
  od::object fields;
  if (auto e = doc.get_object().get(fields)) return failure(e);
  for (auto item : fields) {
    od::field f;
    std::string_view key;
    if (auto e = std::move(item).get(f)) return failure(e);
    if (auto e = f.unescaped_key().get(key)) return failure(e);
    names.emplace_back(key);
  }
  std::sort(names.begin(), names.end());
  // unique removes only neighbouring duplicates, so the sort has to come first: keys b, a, b
  // become a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace kestrune::inventory
