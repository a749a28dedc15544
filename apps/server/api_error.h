// Errors answered to HTTP clients as OpenAI error objects.
#pragma once

#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace tavllm::app {

// A failure with the status and error object the client receives:
// {"error": {"message", "type", "param", "code"}}. `param` and `code` are
// null in the object when empty.
class ApiError : public HttpError {
 public:
  ApiError(int status, std::string message, std::string type = "invalid_request_error",
           std::string param = "", std::string code = "");
  ~ApiError() override;

  const std::string& type() const noexcept { return type_; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string type_;
  std::string code_;
};

// The OpenAI error object for `message`.
Json error_body(const std::string& message, const std::string& type, const std::string& param = "",
                const std::string& code = "");

// The message of an error object for a status the HTTP layer sets itself
// (unreadable request, unknown path, body or head too large).
const char* reason_text(int status);

// The status and error object for any failure escaping a request:
// ApiError as it is; HttpError with its status, detail and param; other errors of
// the system 500 "Kind: message"; anything else 500 with a fixed text.
struct ErrorReply {
  int status = 500;
  Json body;
};
ErrorReply error_reply(std::exception_ptr error);

}  // namespace tavllm::app
