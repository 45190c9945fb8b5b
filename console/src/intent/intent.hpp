// Intent classification: the request record `Intent`, read strictly from a JSON body, and the pure
// `classify`, which says which road a typed or free-text intent takes. Nothing is ever executed:
// every `Decision` says so.
#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::intent {

struct Intent {
  std::string text;
  std::string action;  // empty when the body leaves it out
};

struct Decision {
  std::string_view route;
  std::string_view reason;
  bool executable = false;
};

inline constexpr std::string_view kTypedRead = "typed_read";
inline constexpr std::string_view kOperational = "operational";
inline constexpr std::string_view kKestrune = "kestrune";
inline constexpr std::string_view kClarification = "clarification";
inline constexpr std::string_view kTembrisk = "tembrisk";

inline constexpr std::string_view kDiagnosticReason = "Explicit diagnostic action";
inline constexpr std::string_view kTransactionReason =
    "Typed transaction; target resolution and enforcement admission required";
inline constexpr std::string_view kDeclarativeActionReason =
    "Explicit declarative action; use the enrolled CLI workspace";
inline constexpr std::string_view kUnsupportedReason = "Unsupported typed action";
inline constexpr std::string_view kDesiredStateReason =
    "Desired-state language; create a declarative proposal";
inline constexpr std::string_view kAmbiguousReason =
    "Ambiguous text needs classifier/NLP and structured Qwen proposal; model not configured";

// Free text containing one of these, after Unicode lower-casing, reads as desired state.
inline constexpr std::string_view kDesiredStateWords[] = {
    "provision", "declare", "replicas", "capacity", "security group", "permanent"};

Decision classify(const Intent& intent);

// The decision as the console writes it: a JSON map, keys in byte order.
nlohmann::json to_json(const Decision& decision);

// Why a body is not an Intent. Syntax faults (not JSON, cut short) and data faults (JSON of the
// wrong shape) are answered differently; `message` is the reader's text, ending with its position.
struct BodyError {
  enum Kind { syntax, data } kind;
  std::string message;
};

[[noreturn]] inline void throw_exception_from_error(const BodyError& e,
                                                    const boost::source_location&) {
  throw std::runtime_error(e.message);
}

// Reads the first JSON value of `body` as an Intent; what follows it is not examined.
boost::system::result<Intent, BodyError> read_intent(std::string_view body);

// Whether a Content-Type names JSON: application/json or application/<anything>+json.
bool is_json_content_type(std::string_view content_type);

}  // namespace kestrune::intent
