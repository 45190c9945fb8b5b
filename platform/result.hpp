// Failure values: every fallible operation returns Result<T>, whose error carries the fixed text the
// user sees. Exceptions from libraries are caught at their boundary and turned into these.
#pragma once

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrune {

// Built only through fail(), so that a Result<std::string> never mistakes its value for an error.
class Error {
 public:
  std::string message;

  Error() = default;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string text) : message(std::move(text)) {}
  friend Error fail(std::string text);
};

inline Error fail(std::string text) { return Error(std::move(text)); }

// Reached only by Result::value() on an error, which is a programming fault.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace kestrune
