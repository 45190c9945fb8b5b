// Answers, and what handlers extract from a request: body, path rest, query records.
#include "console/src/inventory/inventory.hpp"
#include "console/src/web/web.hpp"

#include <boost/beast/http/field.hpp>

namespace kestrune::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One left-to-right pass: "%41" becomes 4 * 16 + 1 = 65, "A", while an incomplete or non-hex
// escape such as "%4" or "%zz" is kept as written. Decoded bytes are not scanned again, so "%2541"
// gives "%41". The result may be ill-formed UTF-8; path_rest refuses that and form_pairs repairs
// it.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// How many bytes from text[i] on are well-formed UTF-8 so far, and whether they complete a
// character.
std::pair<std::size_t, bool> utf8_prefix(std::string_view text, std::size_t i) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  // The narrowed bounds below also shut out overlong forms (after E0 and F0) and values above
  // U+10FFFF (after F4).
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    unsigned char b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
  }
  // k is at least 1, so utf8_lossy always moves on. For E2 82 41 the loop stops at 41 and this
  // returns {2, false}: one replacement, then "A" is read afresh.
  return {k, k == length};
}

// Each maximal ill-formed subpart becomes one U+FFFD, as the WHATWG decoder does.
std::string utf8_lossy(std::string_view text) {
  if (inventory::is_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    auto [n, whole] = utf8_prefix(text, i);
    if (whole)
      out.append(text.substr(i, n));
    else
      out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

}  // namespace

// The 11 means HTTP/1.1; Router::serve later overwrites it with the request's version.
Response empty_answer(http::status status) {
  Response response{status, 11};
  return response;
}

Response text_answer(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, kTextPlain);
  response.body() = std::move(text);
  return response;
}

Response json_answer(std::string json) { return bytes_answer(kJson, std::move(json)); }

Response bytes_answer(std::string_view content_type, std::string body) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

Response rejection(http::status status, const Error& error) {
  return text_answer(status, error.message);
}

// A body of exactly body_limit bytes passes. The view points into the call's request, so it must
// not outlive it.
Result<std::string_view> request_body(const Call& call) {
  if (call.request.body().size() > call.body_limit) return fail(std::string(kBodyTooLarge));
  return std::string_view(call.request.body());
}

// A plus sign stays a plus here. Escapes can decode to slashes, dots or NUL, so a caller that uses
// the rest as a file path must check it itself, as read_editor_file does.
Result<std::string> path_rest(const Call& call) {
  auto decoded = percent_decode(call.rest, false);
  if (inventory::is_utf8(decoded)) return decoded;
  std::string text(kInvalidUrl);
  text.append("Invalid UTF-8 in `").append(call.rest_name).append("`");
  return fail(std::move(text));
}

// Splits before decoding, so an escaped separator stays inside its value: "a=1&&b&c=x%26y" gives
// (a, 1), (b, empty) and (c, "x&y"). Only the first equals sign in a piece divides it.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = piece.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(utf8_lossy(percent_decode(name, true)),
                       utf8_lossy(percent_decode(value, true)));
  }
  return pairs;
}

// Returns the values in the order of `fields`, whatever the query's order; names not asked for are
// ignored. A repeated field is reported before a missing one, since the whole query is read first.
Result<std::vector<std::string>> query_fields(std::string_view query,
                                              const std::vector<std::string_view>& fields) {
  // An empty optional means not seen, so "path=" counts as present with an empty value.
  std::vector<std::optional<std::string>> values(fields.size());
  for (auto& [name, value] : form_pairs(query)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (name != fields[i]) continue;
      if (values[i]) return fail("duplicate field `" + name + "`");
      values[i] = std::move(value);
      break;
    }
  }
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i]) return fail("missing field `" + std::string(fields[i]) + "`");
    out.push_back(std::move(*values[i]));
  }
  return out;
}

namespace {

Result<std::vector<std::string>> record(std::string_view query,
                                        const std::vector<std::string_view>& fields) {
  auto values = query_fields(query, fields);
  if (!values) return fail(std::string(kQueryRejected) + values.error().message);
  return values;
}

}  // namespace

Result<SourceQuery> source_query(std::string_view query) {
  auto values = record(query, {"path"});
  if (!values) return values.error();
  return SourceQuery{std::move((*values)[0])};
}

// The indexes follow the order of the names handed to record, so both must change together.
Result<ClusterQuery> cluster_query(std::string_view query) {
  auto values = record(query, {"context", "namespace"});
  if (!values) return values.error();
  return ClusterQuery{std::move((*values)[0]), std::move((*values)[1])};
}

}  // namespace kestrune::web
