// Requests of a private URI scheme and their answers, as plain values: the web-view layer copies a
// request into a SchemeRequest, hands it to the scheme's handler with a SchemeResponder, and turns
// the one SchemeResponse it gets back into the web view's answer. No GTK here, so handlers can be
// driven by tests directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::shell {

// Header fields keep their order and repetitions, as the peer sent or the handler set them.
using SchemeHeaders = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;          // the whole URI, e.g. "kestrune://localhost/api/snapshot?x=1"
  unsigned version = 11;    // HTTP version as major*10 + minor
  SchemeHeaders headers;
  std::string body;         // the whole request body; empty when there is none
};

struct SchemeResponse {
  unsigned status = 200;
  SchemeHeaders headers;    // Content-Type among them, when the handler set one
  std::string body;
};

// Carries one request's answer back to the web-view layer. Exactly one answer reaches `finish`:
// the first respond() wins, later ones are dropped, and a responder dropped without answering
// sends an empty 500 so the page never waits forever. Copies share the one answer.
// `finish` may be called on any thread; the web-view layer moves it onto its own thread.
// When the page stops wanting the answer (its load was stopped), the web-view layer abandons the
// request: nothing reaches `finish` any more, and the handler's on_abandon callback runs once.
class SchemeResponder {
 public:
  using Finish = std::function<void(SchemeResponse)>;

  SchemeResponder() = default;
  explicit SchemeResponder(Finish finish) : state_(std::make_shared<State>(std::move(finish))) {}

  // Returns false when the request was already answered or abandoned (or the responder is empty).
  bool respond(SchemeResponse response) const {
    if (!state_) return false;
    Finish finish;
    {
      std::lock_guard g(state_->mutex);
      if (!state_->finish) return false;
      finish = std::exchange(state_->finish, nullptr);
      state_->on_abandon = nullptr;
    }
    finish(std::move(response));
    return true;
  }

  // For the handler: `fn` runs, on the thread that abandons, if the request is abandoned before
  // it is answered; at once when it already was.
  void on_abandon(std::function<void()> fn) const {
    if (!state_) return;
    {
      std::lock_guard g(state_->mutex);
      if (!state_->abandoned) {
        if (state_->finish) state_->on_abandon = std::move(fn);
        return;
      }
    }
    fn();
  }

  // For the web-view layer: abandons the request when called. It does not keep the responder
  // alive, so a handler that drops its responder still answers its empty 500.
  std::function<void()> abandoner() const {
    return [weak = std::weak_ptr<State>(state_)] {
      auto state = weak.lock();
      if (!state) return;
      std::function<void()> fn;
      {
        std::lock_guard g(state->mutex);
        if (!state->finish) return;
        state->finish = nullptr;
        state->abandoned = true;
        fn = std::exchange(state->on_abandon, nullptr);
      }
      if (fn) fn();
    };
  }

 private:
  struct State {
    explicit State(Finish f) : finish(std::move(f)) {}
    ~State() {
      if (finish) finish(SchemeResponse{.status = 500, .headers = {}, .body = {}});
    }
    std::mutex mutex;
    Finish finish;
    bool abandoned = false;
    std::function<void()> on_abandon;
  };
  std::shared_ptr<State> state_;
};

// A scheme's handler: called on the web-view layer's thread, it must return at once and answer
// later (from any thread) through the responder.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// The first value of a header field, compared without letter case; empty when absent.
inline std::string_view header_value(const SchemeHeaders& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key, name)) return value;
  return {};
}

}  // namespace kestrune::shell
