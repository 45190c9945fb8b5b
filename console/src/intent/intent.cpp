/*
 * Decides where an intent goes and reads that intent out of a request body. classify tries a typed
 * action against a fixed table first, and searches the lower-cased free text only when there is no
 * action. read_intent drives IntentReader, a SAX handler, over the body through CountingIterator;
 * all copies of the iterator share one byte counter, which gives each refusal its line and column.
 * Handler calls that return false stop the parse, leaving the reason in error_, and a finished
 * value sets done_; read_intent looks at both afterwards. is_json_content_type stands apart and
 * works on a header value alone.
 */
#include "console/src/intent/intent.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

namespace kestrune::intent {

namespace {

struct Action {
  std::string_view name;
  std::string_view route;
  std::string_view reason;
};

// Names are compared exactly and in lower case, so "Restart" finds no row and ends as an
// unsupported action.
constexpr Action kActions[] = {
    {"snapshot", kTypedRead, kDiagnosticReason},
    {"logs", kTypedRead, kDiagnosticReason},
    {"restart", kOperational, kTransactionReason},
    {"stop", kOperational, kTransactionReason},
    {"init", kKestrune, kDeclarativeActionReason},
    {"plan", kKestrune, kDeclarativeActionReason},
    {"validate", kKestrune, kDeclarativeActionReason},
    {"apply", kKestrune, kDeclarativeActionReason},
};

std::string lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

Decision classify(const Intent& intent) {
  // A non-empty action settles the matter alone: the text is not consulted, even when the action
  // is unknown.
  if (!intent.action.empty()) {
    for (const auto& a : kActions)
      if (a.name == intent.action) return {a.route, a.reason, false};
    return {kClarification, kUnsupportedReason, false};
  }
  auto text = lower(intent.text);
  // This is a substring search, so "Redeclared" matches "declare". The words themselves must be
  // lower case, since only the text is folded.
  for (auto word : kDesiredStateWords)
    if (text.find(word) != std::string::npos) return {kKestrune, kDesiredStateReason, false};
  // Empty text contains none of the words and lands here too.
  return {kTembrisk, kAmbiguousReason, false};
}

nlohmann::json to_json(const Decision& d) {
  return nlohmann::json{{"route", d.route}, {"reason", d.reason}, {"executable", d.executable}};
}

bool is_json_content_type(std::string_view value) {
  // A header value with bytes outside visible ASCII is not read as text at all.
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
    return false;
  // Parameters are cut off unread: "application/json; charset=utf-8" leaves "application/json".
  auto essence = value.substr(0, std::min(value.find(';'), value.size()));
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  essence = trim(essence);
  std::string lowered(essence);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view mime = lowered;
  constexpr std::string_view kApplication = "application/";
  if (!mime.starts_with(kApplication)) return false;
  auto subtype = mime.substr(kApplication.size());
  // "+json" is five characters, so the length test demands something before it: "problem+json"
  // passes, a bare "+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

namespace {

// Counts what the JSON reader has consumed, so that refusals can name their position.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  // A pointer, not a count, because the parser may copy the iterator; every copy then advances the
  // same total.
  std::size_t* consumed;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  // Only the place is compared, so the end iterator matches whatever the count is.
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

std::string position(std::string_view body, std::size_t consumed) {
  // The parser's count can run past the last byte when it meets the end of input; the clamp keeps
  // the column inside the body.
  consumed = std::min(consumed, body.size());
  auto seen = body.substr(0, consumed);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  auto newline = seen.rfind('\n');
  std::size_t column = newline == std::string_view::npos ? consumed : consumed - newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A SAX pass that sees every key, so that a repeated or undeclared one is refused where it
// stands, and that stops at the first value of the wrong shape without reading further.
class IntentReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The counter is held by reference because it is read at the moment of a refusal; it must
  // outlive the reader.
  IntentReader(std::string_view body, const std::size_t& consumed)
      : body_(body), consumed_(consumed) {}

  // Both fields take strings only, so every other scalar is refused, whatever the shape.
  bool null() { return unexpected("null"); }
  bool boolean(bool v) { return unexpected(std::string("boolean `") + (v ? "true" : "false") + "`"); }
  bool number_integer(number_integer_t v) { return unexpected("integer `" + std::to_string(v) + "`"); }
  bool number_unsigned(number_unsigned_t v) { return unexpected("integer `" + std::to_string(v) + "`"); }
  bool number_float(number_float_t, const string_t& literal) {
    return unexpected("floating point `" + literal + "`");
  }
  bool binary(binary_t&) { return unexpected("bytes"); }
  bool string(string_t& v) {
    if (shape_ == Shape::object && field_) {
      *field_ = std::move(v);
      // Cleared once filled; the next key points it at its own field.
      field_ = nullptr;
      return true;
    }
    // By position, the first string is the text and the second the action. A third falls through
    // to unexpected.
    if (shape_ == Shape::array && index_ < 2) {
      (index_ == 0 ? intent_.text : intent_.action) = std::move(v);
      has_text_ = true;
      ++index_;
      return true;
    }
    // Dumping through json quotes and escapes the string for the message; the replace handler
    // substitutes invalid UTF-8 where the default would throw.
    return unexpected("string " + json(v).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // Only the outermost value may be a container, so nesting is refused at its opening bracket.
  bool start_object(std::size_t) {
    if (shape_ != Shape::none) return unexpected("map");
    shape_ = Shape::object;
    return true;
  }
  bool start_array(std::size_t) {
    if (shape_ != Shape::none) return unexpected("sequence");
    shape_ = Shape::array;
    return true;
  }
  bool key(string_t& k) {
    if (k == "text" || k == "action") {
      bool& seen = k == "text" ? has_text_ : has_action_;
      if (seen) return refuse(BodyError::data, "", "duplicate field `" + k + "`");
      // Marked at the key, before its value arrives, so the second "text" in
      // {"text":"a","text":"b"} is refused as soon as its name is read.
      seen = true;
      field_ = k == "text" ? &intent_.text : &intent_.action;
      path_ = k;
      return true;
    }
    return refuse(BodyError::data, "",
                  "unknown field `" + k + "`, expected `text` or `action`");
  }
  bool end_object() {
    if (!has_text_) return refuse(BodyError::data, "", "missing field `text`");
    done_ = true;
    return true;
  }
  // One element is enough: ["hi"] gives the text "hi" and leaves the action empty.
  bool end_array() {
    if (index_ == 0)
      return refuse(BodyError::data, "", "invalid length 0, expected struct Intent with 2 elements");
    done_ = true;
    return true;
  }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Keep the reader's own description; the position is written our way below.
    auto column = what.find("column ");
    auto start = column == std::string_view::npos ? column : what.find(": ", column);
    if (start != std::string_view::npos) what.remove_prefix(start + 2);
    // The echo of the input may hold bytes that are not UTF-8; the position says enough.
    what = what.substr(0, std::min(what.find("; last read:"), what.size()));
    error_ = BodyError{BodyError::syntax, std::string(what) + position(body_, at)};
    return false;
  }

  std::optional<BodyError> error_;
  Intent intent_;
  bool done_ = false;

 private:
  enum class Shape { none, object, array };

  // The wording depends on where the value stands. A bare 5 is "expected struct Intent"; the 7 in
  // ["a", 7] is reported under path "1" as "expected a string".
  bool unexpected(const std::string& what) {
    if (shape_ == Shape::none)
      return refuse(BodyError::data, "", "invalid type: " + what + ", expected struct Intent");
    // Past the second element the reader wants the array to end: a syntax fault.
    if (shape_ == Shape::array && index_ >= 2)
      return refuse(BodyError::syntax, "", "trailing characters");
    std::string path = shape_ == Shape::array ? std::to_string(index_) : path_;
    return refuse(BodyError::data, path, "invalid type: " + what + ", expected a string");
  }
  // Returns false so that a handler can return it directly, which ends the parse with this error.
  bool refuse(BodyError::Kind kind, const std::string& path, const std::string& message) {
    error_ = BodyError{kind, (path.empty() ? "" : path + ": ") + message + position(body_, consumed_)};
    return false;
  }

  std::string_view body_;
  const std::size_t& consumed_;
  Shape shape_ = Shape::none;
  // Points into intent_ of this same object, so the reader stays where it was built while parsing.
  std::string* field_ = nullptr;
  std::string path_;
  std::size_t index_ = 0;
  bool has_action_ = false;
  bool has_text_ = false;
};

}  // namespace

boost::system::result<Intent, BodyError> read_intent(std::string_view body) {
  std::size_t consumed = 0;
  IntentReader reader(body, consumed);
  CountingIterator first{body.data(), &consumed};
  CountingIterator last{body.data() + body.size(), &consumed};
  // Non-strict parsing stops after the first complete value, so trailing bytes raise no error.
  nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  // The error goes first, then completeness: only end_object or end_array sets done_, so an intent
  // is returned only from a value that was closed.
  if (reader.error_) return *reader.error_;
  if (!reader.done_) return BodyError{BodyError::syntax, "EOF while parsing a value" + position(body, consumed)};
  return std::move(reader.intent_);
}

}  // namespace kestrune::intent
