// The error hierarchy of the whole system.
//
// Every failure the system raises is a tavllm::Error. Each kind carries a
// kind name ("ValueError", "TypeError", ...) because runners and logs report
// failures as "Kind: message". All types have an out-of-line key function
// (their destructor) so they can be caught across shared libraries.
//
// UserInterrupt is deliberately not a std::exception: handlers that catch
// std::exception to turn failures into records must let it through.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavllm {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  ~Error() override;
  // The kind name, e.g. "ValueError".
  virtual const char* kind() const noexcept { return "Error"; }
  // "Kind: message", the form in which failures are reported.
  std::string describe() const;
};

#define TAVLLM_DECLARE_ERROR_OF(Name, Base)                       \
  class Name : public Base {                                      \
   public:                                                        \
    explicit Name(const std::string& message) : Base(message) {} \
    ~Name() override;                                             \
    const char* kind() const noexcept override { return #Name; }  \
  };
#define TAVLLM_DECLARE_ERROR(Name) TAVLLM_DECLARE_ERROR_OF(Name, Error)

TAVLLM_DECLARE_ERROR(TypeError)
TAVLLM_DECLARE_ERROR(ValueError)
TAVLLM_DECLARE_ERROR(NotFoundError)
TAVLLM_DECLARE_ERROR(IndexError)
TAVLLM_DECLARE_ERROR(DecodingError)
TAVLLM_DECLARE_ERROR(NotImplementedError)
TAVLLM_DECLARE_ERROR(MissingComponentError)
// Malformed JSON text is an invalid value: a handler of ValueError sees it.
TAVLLM_DECLARE_ERROR_OF(JsonDecodeError, ValueError)
TAVLLM_DECLARE_ERROR(SchemaValidationError)
TAVLLM_DECLARE_ERROR(RuntimeStateError)
TAVLLM_DECLARE_ERROR(OverflowError)
TAVLLM_DECLARE_ERROR(ArithmeticError)
TAVLLM_DECLARE_ERROR(RegexError)
TAVLLM_DECLARE_ERROR(IoError)
TAVLLM_DECLARE_ERROR(TimeoutError)

#undef TAVLLM_DECLARE_ERROR
#undef TAVLLM_DECLARE_ERROR_OF

// A prompt longer than the model's context window. A ValueError (its kind
// name included) that callers can tell apart: the request is at fault, not
// the model, so a front end answers it as a bad request.
class ContextLengthError : public ValueError {
 public:
  explicit ContextLengthError(const std::string& message) : ValueError(message) {}
  ~ContextLengthError() override;
};

// An HTTP-level failure: `status` is the HTTP status code to answer with (or
// the status a remote server answered), `detail` the text shown to the client,
// `param` the request field at fault, as an OpenAI error names it
// ("messages[2].content"; "" when none).
class HttpError : public Error {
 public:
  HttpError(int status, std::string detail, std::string param = "");
  ~HttpError() override;
  const char* kind() const noexcept override { return "HTTPException"; }
  int status() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::string& param() const noexcept { return param_; }

 private:
  int status_;
  std::string detail_;
  std::string param_;
};

// Raised when the user interrupts a long operation (Ctrl-C in a benchmark).
// Not derived from std::exception on purpose; see the file comment.
class UserInterrupt {
 public:
  UserInterrupt() = default;
  virtual ~UserInterrupt();
};

// "Argument '<name>' has incorrect type (expected <expected>, got <got>)",
// each part cut to 200 bytes and read as UTF-8 with replacement (a split or
// ill-formed character becomes U+FFFD). The message of every argument type
// check.
TypeError argument_type_error(std::string_view name, std::string_view expected,
                              std::string_view got);

}  // namespace tavllm
