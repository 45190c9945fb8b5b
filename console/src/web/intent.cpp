/*
 * Checks the content type, then the body's size, then its JSON, and answers the first failure in
 * plain text; a body that passes is classified and the decision returned as JSON.
 */
#include "console/src/web/intent.hpp"

#include "console/src/intent/intent.hpp"
#include "console/src/inventory/inventory.hpp"

namespace kestrune::web {

asio::awaitable<Response> intent(const Call& call) {
  namespace in = ::kestrune::intent;
  auto type = call.request.find(http::field::content_type);
  if (type == call.request.end() || !in::is_json_content_type(type->value()))
    co_return text_answer(http::status::unsupported_media_type, std::string(kExpectedJson));
  auto body = request_body(call);
  if (!body) co_return rejection(http::status::payload_too_large, body.error());
  auto read = in::read_intent(*body);
  if (!read) {
    // Text that is not JSON is a 400; JSON that does not describe an intent is a 422.
    bool syntax = read.error().kind == in::BodyError::syntax;
    std::string text(syntax ? kJsonSyntaxRejected : kJsonDataRejected);
    text += ": ";
    text += read.error().message;
    co_return text_answer(
        syntax ? http::status::bad_request : http::status::unprocessable_entity, std::move(text));
  }
  co_return json_answer(inventory::dump_json(in::to_json(in::classify(*read))));
}

}  // namespace kestrune::web
