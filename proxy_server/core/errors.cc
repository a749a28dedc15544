#include "core/errors.h"

namespace tavllm {

Error::~Error() = default;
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

HttpError::HttpError(int status, std::string detail)
    : Error(std::to_string(status) + ": " + detail), status_(status), detail_(std::move(detail)) {}
HttpError::~HttpError() = default;

UserInterrupt::~UserInterrupt() = default;

namespace {
std::string_view cut200(std::string_view s) { return s.substr(0, std::min<size_t>(s.size(), 200)); }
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
