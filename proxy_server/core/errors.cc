/*
 * Gives each error type its destructor out of line, so each class has a key function and a single
 * vtable. Also defines describe, HttpError's constructor and the standard argument type message.
 */
#include "core/errors.h"

#include "core/text.h"

namespace tavllm {

Error::~Error() = default;
// Goes through the virtual kind(), so a ValueError caught as Error still reports as "ValueError:
// <message>".
std::string Error::describe() const { return std::string(kind()) + ": " + what(); }

TypeError::~TypeError() = default;
ValueError::~ValueError() = default;
NotFoundError::~NotFoundError() = default;
IndexError::~IndexError() = default;
DecodingError::~DecodingError() = default;
NotImplementedError::~NotImplementedError() = default;
MissingComponentError::~MissingComponentError() = default;
JsonDecodeError::~JsonDecodeError() = default;
SchemaValidationError::~SchemaValidationError() = default;
RuntimeStateError::~RuntimeStateError() = default;
OverflowError::~OverflowError() = default;
ArithmeticError::~ArithmeticError() = default;
RegexError::~RegexError() = default;
IoError::~IoError() = default;
TimeoutError::~TimeoutError() = default;
ContextLengthError::~ContextLengthError() = default;

// The base is built before the members, so `detail` is still intact when the message is made.
// Status 404 with detail "Not found" gives what() "404: Not found", while detail() keeps "Not
// found".
HttpError::HttpError(int status, std::string detail, std::string param)
    : Error(std::to_string(status) + ": " + detail),
      status_(status),
      detail_(std::move(detail)),
      param_(std::move(param)) {}
HttpError::~HttpError() = default;

UserInterrupt::~UserInterrupt() = default;

namespace {
// The first 200 bytes, read as UTF-8 with replacement (as "%.200s" is): a
// character the cut splits, or any ill-formed byte, becomes U+FFFD, so the
// message is always valid UTF-8.
std::string cut200(std::string_view s) { return text::decode_utf8_replace(s.substr(0, 200)); }
}  // namespace

TypeError argument_type_error(std::string_view name, std::string_view expected, std::string_view got) {
  std::string m = "Argument '";
  m += cut200(name);
  m += "' has incorrect type (expected ";
  m += cut200(expected);
  m += ", got ";
  m += cut200(got);
  m += ")";
  return TypeError(m);
}

}  // namespace tavllm
