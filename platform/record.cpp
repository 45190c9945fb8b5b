#include "platform/record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace kestrune::platform {
namespace {

using Json = nlohmann::json;

// Lets the SAX pass know how far the lexer has read, for error positions.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** mark_;
};

// Error texts may quote the input; keep them valid UTF-8 so they can be written as JSON.
std::string valid_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF.
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (n == 2) ok = c >= 0xC2;
      if (n == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      if (n == 4) ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

class Reader final : public nlohmann::json_sax<Json> {
 public:
  Reader(std::string_view text, const RecordSpec& spec, const char** mark)
      : text_(text),
        spec_(spec),
        mark_(mark),
        values_(spec.fields.size()),
        seen_(spec.fields.size()) {}

  bool null() override { return scalar(Unexpected{"null"}, {}); }
  bool boolean(bool v) override {
    return scalar(Unexpected{std::string("boolean `") + (v ? "true" : "false") + "`"}, {});
  }
  bool number_integer(number_integer_t v) override {
    return scalar(Unexpected{"integer `" + std::to_string(v) + "`", true, true}, {});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Unexpected{"integer `" + std::to_string(v) + "`", true, true}, Number{v});
  }
  bool number_float(number_float_t, const string_t& s) override {
    return scalar(Unexpected{"floating point `" + s + "`", false, true}, {});
  }
  bool string(string_t& v) override {
    Unexpected what{"string \"" + v + "\""};
    return scalar(std::move(what), std::move(v));
  }
  bool binary(binary_t&) override { return scalar(Unexpected{"bytes"}, {}); }

  bool start_object(std::size_t) override { return open(Mode::Object, "map"); }
  bool start_array(std::size_t) override { return open(Mode::Array, "sequence"); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    auto it = std::find_if(spec_.fields.begin(), spec_.fields.end(),
                           [&](const RecordField& f) { return f.key == k; });
    if (it == spec_.fields.end()) {
      if (spec_.ignore_unknown) {
        field_ = kSkip;
        return true;
      }
      return failure("unknown field " + backticked(k) + ", " + expected_keys());
    }
    auto index = static_cast<std::size_t>(it - spec_.fields.begin());
    if (seen_[index]) return failure("duplicate field " + backticked(k));
    seen_[index] = true;
    field_ = index;
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // The library's text starts with its own id and position; keep only the description.
    std::string_view what = e.what();
    auto column = what.find("column ");
    auto colon = column == std::string_view::npos ? what.find(": ") : what.find(": ", column);
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    error_ = valid_utf8(what) + at(std::min(position, text_.size()));
    return false;
  }

  Result<std::vector<RecordValue>> finish(bool parsed) {
    if (error_) return fail(*error_);
    if (!parsed || mode_ != Mode::Done) return fail("EOF while parsing a value" + at(consumed()));
    for (auto i = consumed(); i < text_.size(); ++i) {
      char c = text_[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return fail("trailing characters" + at(i + 1));
    }
    return std::move(values_);
  }

 private:
  enum class Mode { Top, Object, Array, Done };
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
  using Number = std::uint64_t;
  using Value = std::variant<std::monostate, std::string, Number>;

  struct Unexpected {
    std::string text;
    bool integer = false;
    bool number = false;  // the lexer has read one byte past it
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*mark_ - text_.data()); }

  std::string at(std::size_t offset) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // A number is only known to have ended once the lexer has read the byte after it (if any).
  std::size_t value_end(const Unexpected& what) const {
    auto end = consumed();
    if (what.number && end > 0) {
      char c = text_[end - 1];
      bool digit =
          (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!digit) --end;
    }
    return end;
  }

  bool failure(std::string message, std::optional<std::size_t> offset = {}) {
    error_ = valid_utf8(message) + at(offset.value_or(consumed()));
    return false;
  }

  std::string expected_keys() const {
    const auto& f = spec_.fields;
    if (f.empty()) return "there are no fields";
    if (f.size() == 1) return "expected " + backticked(f[0].key);
    if (f.size() == 2) return "expected " + backticked(f[0].key) + " or " + backticked(f[1].key);
    std::string s = "expected one of ";
    for (std::size_t i = 0; i < f.size(); ++i) s += (i ? ", " : "") + backticked(f[i].key);
    return s;
  }

  std::string struct_name() const { return "struct " + std::string(spec_.name); }

  // The field that the next value belongs to, or kSkip; fails past the last array element.
  std::optional<std::size_t> next_field() {
    if (mode_ == Mode::Object) return std::exchange(field_, kSkip);
    if (index_ >= spec_.fields.size()) {
      failure("trailing characters");
      return std::nullopt;
    }
    return index_++;
  }

  bool open(Mode mode, const char* unexpected) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (mode_ == Mode::Top) {
      mode_ = mode;
      return true;
    }
    auto field = next_field();
    if (!field) return false;
    if (*field == kSkip) {
      skip_depth_ = 1;
      return true;
    }
    return failure(std::string("invalid type: ") + unexpected + ", expected " +
                   expectation(*field));
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (mode_ == Mode::Array && index_ < spec_.fields.size())
      return failure("invalid length " + std::to_string(index_) + ", expected " + struct_name() +
                     " with " + std::to_string(spec_.fields.size()) + " elements");
    if (mode_ == Mode::Object && !spec_.optional_fields) {
      for (std::size_t i = 0; i < seen_.size(); ++i)
        if (!seen_[i]) return failure("missing field " + backticked(spec_.fields[i].key));
    }
    mode_ = Mode::Done;
    return true;
  }

  std::string expectation(std::size_t field) const {
    return spec_.fields[field].type == RecordField::Type::U32 ? "u32" : "a string";
  }

  bool scalar(Unexpected what, Value value) {
    if (skip_depth_ > 0) return true;
    if (mode_ == Mode::Top)
      return failure("invalid type: " + what.text + ", expected " + struct_name(), value_end(what));
    auto field = next_field();
    if (!field) return false;
    if (*field == kSkip) return true;
    const auto& spec = spec_.fields[*field];
    if (std::holds_alternative<std::monostate>(value) && what.text == "null" &&
        spec_.optional_fields)
      return true;
    if (spec.type == RecordField::Type::U32) {
      if (auto* n = std::get_if<Number>(&value); n && *n <= UINT32_MAX) {
        values_[*field] = static_cast<std::uint32_t>(*n);
        return true;
      }
      auto kind = what.integer ? "invalid value: " : "invalid type: ";
      return failure(kind + what.text + ", expected u32", value_end(what));
    }
    auto* s = std::get_if<std::string>(&value);
    if (!s) return failure("invalid type: " + what.text + ", expected a string", value_end(what));
    if (spec.check) {
      if (auto refused = spec.check(*s)) return failure(*refused, value_end(what));
    }
    values_[*field] = std::move(*s);
    return true;
  }

  std::string_view text_;
  const RecordSpec& spec_;
  const char** mark_;
  Mode mode_ = Mode::Top;
  std::size_t field_ = kSkip;
  std::size_t index_ = 0;
  int skip_depth_ = 0;
  std::vector<RecordValue> values_;
  std::vector<bool> seen_;
  std::optional<std::string> error_;
};

}  // namespace

Result<std::vector<RecordValue>> read_record(std::string_view text, const RecordSpec& spec) {
  const char* mark = text.data();
  Reader reader(text, spec, &mark);
  bool parsed = Json::sax_parse(CountingIterator(text.data(), &mark),
                                CountingIterator(text.data() + text.size(), &mark), &reader,
                                Json::input_format_t::json, /*strict=*/false);
  return reader.finish(parsed);
}

}  // namespace kestrune::platform
