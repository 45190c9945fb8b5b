// A peer's JSON answer (Nomad, Consul, Fabio), checked whole as one JSON value and then kept as
// the text that came, never as a tree. A list at the top is cut into its elements and each is read
// on its own, so reading costs little memory beyond the answer's own bytes, whatever its length.
// Numbers keep the text the peer wrote: none is converted, so none is out of range.
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::inventory {

class Answer {
 public:
  enum class Shape : unsigned char { null, list, object, other };

  // The JSON reader's error text when `text` is not one JSON value (white space around it is).
  static Result<std::shared_ptr<const Answer>> parse(std::string text);

  Shape shape() const { return shape_; }
  // A list's elements in order; any other value is one element, itself.
  std::size_t size() const { return spans_.size(); }
  std::string_view element(std::size_t i) const {
    return std::string_view(text_).substr(spans_[i].offset, spans_[i].length);
  }
  // Bytes of the answer that follow the element.
  std::size_t bytes_after(std::size_t i) const {
    return text_.size() - spans_[i].offset - spans_[i].length;
  }

  static constexpr std::size_t kMaxBytes = 0x7fffffff;

 private:
  friend class Reader;
  Answer() = default;

  struct Span {
    std::uint32_t offset;
    std::uint32_t length : 31;
    std::uint32_t escaped : 1;  // holds a backslash somewhere
  };
  std::string text_;
  std::vector<Span> spans_;
  Shape shape_ = Shape::other;
};

// One wanted key of an object: its value as the snapshot writes it (compact, keys in byte order at
// every depth, numbers as written), and the string itself when the value is a JSON string.
struct Picked {
  bool present = false;
  std::string_view json;
  std::optional<std::string_view> string;
};

// Reads elements of checked answers one at a time with one reused parser. What it hands out stays
// valid until its next read.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills out[k] for each keys[k] that the element holds (a repeated key: its last value). False
  // when the element is not an object; then nothing is present.
  Result<bool> pick(const Answer& answer, std::size_t element, std::span<const std::string_view> keys,
                    std::span<Picked> out);

  // An object element's keys in byte order, each once; empty when it is not an object.
  Result<std::vector<std::string>> keys(const Answer& answer, std::size_t element);

 private:
  friend class Answer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::inventory
