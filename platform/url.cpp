#include "platform/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>

namespace kestrune::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_scheme_char(int c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Percent-encode sets as byte tables. Every byte from 0x7F up is in every set, which encodes
// non-ASCII code points byte by byte as their UTF-8 form.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr ByteSet c0_control_set() {
  ByteSet set{};
  for (int b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
  return set;
}
constexpr ByteSet kC0Control = c0_control_set();
constexpr ByteSet kFragment = with(kC0Control, " \"<>`");
constexpr ByteSet kQuery = with(kC0Control, " \"#<>");
constexpr ByteSet kSpecialQuery = with(kQuery, "'");
constexpr ByteSet kPathSet = with(kQuery, "?^`{}");
constexpr ByteSet kUserinfo = with(kPathSet, "/:;=@[\\]|");
constexpr ByteSet kComponent = with(kUserinfo, "$%&+,");
constexpr ByteSet kForm = with(kComponent, "!'()~");

constexpr char kHexUpper[] = "0123456789ABCDEF";

void encode(std::string& out, char c, const ByteSet& set) {
  auto b = static_cast<unsigned char>(c);
  if (!set[b]) {
    out += c;
    return;
  }
  out += '%';
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0xF];
}

// Appends the bytes, encoding those in the set; plain runs are copied whole.
void encode_run(std::string& out, std::string_view s, const ByteSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!set[static_cast<unsigned char>(s[i])]) continue;
    out.append(s, start, i - start);
    encode(out, s[i], set);
    start = i + 1;
  }
  out.append(s, start, s.size() - start);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char c = at(i + k);
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The bytes as a UTF-8 decoder would hand them on: each ill-formed part becomes U+FFFD, one per
// maximal subpart, as the Encoding Standard's decoder does.
std::string scalar_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and the continuation bytes that were still acceptable after it.
    auto b = static_cast<unsigned char>(s[i]);
    ++i;
    if (b < 0xC2 || b > 0xF4) continue;
    unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < lo || c > hi) break;
      ++i;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// --- hosts -----------------------------------------------------------------------------------

constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;  // above every IPv4 limit

// An IPv4 part: decimal, "0x" hex or "0" octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + d, kNumberCap);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  // One trailing dot is dropped first: "999999999." ends in a number, "." does not.
  std::string_view rest = domain;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  auto dot = rest.rfind('.');
  std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    auto dot = domain.find('.');
    auto n = parse_ipv4_number(domain.substr(0, dot));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t ipv4 = numbers[count - 1];
  if (ipv4 >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? in[k] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is written "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char buf[8];
    auto end = std::to_chars(buf, buf + sizeof buf, a[i], 16).ptr;
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

constexpr ByteSet kForbiddenHost = with(ByteSet{}, std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
constexpr ByteSet kForbiddenDomain = [] {
  ByteSet set = with(kForbiddenHost, "%\x7F");
  for (int b = 0; b < 0x20; ++b) set[b] = true;
  return set;
}();

bool forbidden_host(unsigned char c) { return kForbiddenHost[c]; }
bool forbidden_domain(unsigned char c) { return kForbiddenDomain[c]; }

const UIDNA* uts46() {
  // Nontransitional, with the bidi and joiner checks and without the STD3 rules, as browsers do.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Hyphen placement and DNS lengths are not checked for URLs, so ICU's reports of them are
// dropped; every other report refuses the domain.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info,
                                       &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool needs_idna(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size(); ++i) {
    auto b = static_cast<unsigned char>(domain[i]);
    if (b >= 0x80) return true;
    bool label_start = i == 0 || domain[i - 1] == '.';
    if (label_start && domain.size() - i >= 4 && (domain[i] | 0x20) == 'x' &&
        (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain, Failure& why) {
  std::string ascii;
  if (needs_idna(domain)) {
    auto mapped = icu_to_ascii(domain);
    why = Failure::domain_to_ascii;
    if (!mapped) return std::nullopt;
    ascii = std::move(*mapped);
  } else {
    // For ASCII without punycode labels the mapping is lower-casing alone.
    ascii.resize(domain.size());
    std::transform(domain.begin(), domain.end(), ascii.begin(), ascii_lower);
  }
  why = Failure::domain_to_ascii;
  if (ascii.empty()) return std::nullopt;
  why = Failure::host_code_point;
  for (char c : ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return ascii;
}

std::optional<Host> parse_opaque_host(std::string_view in, Failure& why) {
  std::string text;
  text.reserve(in.size());
  why = Failure::host_code_point;
  for (char c : in) {
    if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    encode(text, c, kC0Control);
  }
  if (text.empty()) return Host{};
  return Host{HostKind::opaque, std::move(text)};
}

// On failure `why` says which rule refused the host.
std::optional<Host> parse_host(std::string_view in, bool opaque, Failure& why) {
  if (!in.empty() && in.front() == '[') {
    why = Failure::ipv6_invalid;
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (opaque) return parse_opaque_host(in, why);
  std::string decoded;
  std::string_view domain = in;
  if (in.find('%') != std::string_view::npos) {
    decoded = percent_decode(in);
    if (!is_utf8(decoded)) decoded = scalar_utf8(decoded);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain, why);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    why = Failure::ipv4_invalid;
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

// --- paths -----------------------------------------------------------------------------------

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
bool is_single_dot(std::string_view s) {
  return (s.size() == 1 && s[0] == '.') || (s.size() == 3 && iequals(s, "%2e"));
}
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return iequals(s, ".%2e") || iequals(s, "%2e.");
    case 6: return iequals(s, "%2e%2e");
    default: return false;
  }
}

void shorten(Url& url) {
  auto& segments = std::get<Segments>(url.path);
  if (url.scheme == "file" && segments.size() == 1 && is_normalized_drive_letter(segments[0])) {
    return;
  }
  if (!segments.empty()) segments.pop_back();
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string_view preprocess(std::string_view raw, std::string& storage) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  bool ascii = true, clean = true;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x80) continue;
    if (c == '\t' || c == '\n' || c == '\r') clean = false;
    if (b >= 0x80) ascii = false;
  }
  if (clean && (ascii || is_utf8(raw))) return raw;
  std::string kept;
  kept.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  storage = ascii || is_utf8(kept) ? std::move(kept) : scalar_utf8(kept);
  return storage;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};


}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

Result<Url> parse(std::string_view raw, const Url* base, Failure* why) {
  Failure reason = Failure::missing_scheme;
  auto invalid = [&](Failure failure) -> Error {
    if (why) *why = failure;
    return fail(std::string(kInvalidUrl));
  };
  std::string storage;
  const std::string_view in = preprocess(raw, storage);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t k) -> int {
    return k >= 0 && k < n ? static_cast<unsigned char>(in[k]) : kEof;
  };

  Url url;
  bool special = false;
  State state = State::scheme_start;
  std::string buffer;

  auto set_scheme = [&](std::string scheme) {
    url.scheme = std::move(scheme);
    special = is_special_scheme(url.scheme);
  };
  auto segments = [&]() -> Segments& { return std::get<Segments>(url.path); };
  auto begin_query = [&] {
    url.query.emplace();
    state = State::query;
  };
  auto begin_fragment = [&] {
    url.fragment.emplace();
    state = State::fragment;
  };
  auto copy_authority = [&](const Url& from) {
    url.username = from.username;
    url.password = from.password;
    url.host = from.host;
    url.port = from.port;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_scheme_char(c)) {
          auto q = p;
          while (q < n && is_scheme_char(at(q))) buffer += ascii_lower(in[q++]);
          p = q - 1;
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.path = std::string();
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over reading the input as a reference.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base || (base->has_opaque_path() && c != '#')) return invalid(Failure::missing_scheme);
        if (base->has_opaque_path()) {
          set_scheme(base->scheme);
          url.path = base->path;
          url.query = base->query;
          begin_fragment();
        } else {
          state = base->scheme == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base->scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query.reset();
            shorten(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority: {
        // The userinfo runs to the last "@" before the host's end; its first ":" starts the
        // password, and every other ":" or "@" is data.
        auto q = p;
        while (q < n && in[q] != '/' && in[q] != '?' && in[q] != '#' &&
               !(special && in[q] == '\\')) {
          ++q;
        }
        const auto span = in.substr(p, q - p);
        const auto at_sign = span.rfind('@');
        if (at_sign != std::string_view::npos) {
          if (at_sign + 1 == span.size()) return invalid(Failure::host_missing);
          const auto userinfo = span.substr(0, at_sign);
          const auto colon = userinfo.find(':');
          encode_run(url.username, userinfo.substr(0, colon), kUserinfo);
          if (colon != std::string_view::npos) {
            encode_run(url.password, userinfo.substr(colon + 1), kUserinfo);
          }
          p += static_cast<std::ptrdiff_t>(at_sign) + 1;
        }
        state = State::host;
        --p;
        break;
      }

      case State::host: {
        // The host runs to a ":" outside brackets or to the authority's end.
        auto q = p;
        bool inside_brackets = false;
        for (; q < n; ++q) {
          char h = in[q];
          if (h == '[') inside_brackets = true;
          if (h == ']') inside_brackets = false;
          if ((h == ':' && !inside_brackets) || h == '/' || h == '?' || h == '#' ||
              (special && h == '\\')) {
            break;
          }
        }
        const auto text = in.substr(p, q - p);
        if (at(q) == ':') {
          if (text.empty()) return invalid(Failure::host_missing);
          state = State::port;
          p = q;
        } else {
          if (special && text.empty()) return invalid(Failure::host_missing);
          state = State::path_start;
          p = q - 1;
        }
        auto host = parse_host(text, !special, reason);
        if (!host) return invalid(reason);
        url.host = std::move(*host);
        break;
      }

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return invalid(Failure::port_out_of_range);
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return invalid(Failure::port_invalid);
        }
        break;

      case State::file:
        set_scheme("file");
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(in.substr(p))) {
              shorten(url);
            } else {
              url.path = Segments{};
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            const auto* base_segments = std::get_if<Segments>(&base->path);
            if (!starts_with_drive_letter(in.substr(std::min(p, n))) && base_segments &&
                !base_segments->empty() && is_normalized_drive_letter(base_segments->front())) {
              segments().push_back(base_segments->front());
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::path;  // the buffer carries on as the first segment
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false, reason);
            if (!host) return invalid(reason);
            if (host->text == "localhost") host = Host{};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten(url);
            if (!slash) segments().emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments().emplace_back();
          } else {
            if (is_drive_letter(buffer) && segments().empty() && url.scheme == "file") {
              buffer[1] = ':';
            }
            segments().push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          auto q = p;
          while (q < n && in[q] != '/' && in[q] != '?' && in[q] != '#' &&
                 !(special && in[q] == '\\')) {
            ++q;
          }
          encode_run(buffer, in.substr(p, q - p), kPathSet);
          p = q - 1;
        }
        break;
      }

      case State::opaque_path: {
        auto& text = std::get<std::string>(url.path);
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // An opaque path never ends in a bare space, so dropping the query or fragment
          // later cannot change the path.
          int next = at(p + 1);
          text += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          encode(text, static_cast<char>(c), kC0Control);
        }
        break;
      }

      case State::query:
        if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          auto q = std::min(in.find('#', p), in.size());
          encode_run(*url.query, in.substr(p, q - p), special ? kSpecialQuery : kQuery);
          p = static_cast<std::ptrdiff_t>(q) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          encode_run(*url.fragment, in.substr(p), kFragment);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return url;
}

std::string Url::pathname() const {
  if (const auto* opaque = std::get_if<std::string>(&path)) return *opaque;
  std::string out;
  for (const auto& segment : std::get<Segments>(path)) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out;
  out.reserve(64);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host->text;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (const auto* segments = std::get_if<Segments>(&path);
             segments && segments->size() > 1 && segments->front().empty()) {
    // Keeps "//" at the path's start from reading as an authority.
    out += "/.";
  }
  if (const auto* opaque = std::get_if<std::string>(&path)) {
    out += *opaque;
  } else {
    for (const auto& segment : std::get<Segments>(path)) {
      out += '/';
      out += segment;
    }
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + host_port();
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return "";
  if (!port) return host->text;
  return host->text + ":" + std::to_string(*port);
}

std::string_view Url::hostname() const { return host ? std::string_view(host->text) : ""; }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string form_encode(std::string_view text) {
  std::string fixed;
  if (!is_utf8(text)) {
    fixed = scalar_utf8(text);
    text = fixed;
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      encode(out, c, kForm);
    }
  }
  return out;
}

std::string form_serialize(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(pair.name);
    out += '=';
    out += form_encode(pair.value);
  }
  return out;
}

std::vector<QueryPair> form_parse(std::string_view query) {
  std::vector<QueryPair> pairs;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    pairs.push_back({decode(name), decode(value)});
  }
  return pairs;
}

void append_query_pairs(Url& url, const std::vector<QueryPair>& pairs) {
  if (pairs.empty()) return;
  auto list = form_parse(url.query.value_or(""));
  list.insert(list.end(), pairs.begin(), pairs.end());
  url.query = form_serialize(list);
}

}  // namespace kestrune::url
