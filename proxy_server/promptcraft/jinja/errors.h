// Errors of the template engine.
//
// Every error names the template line it arose on (when known) in its
// message, "... (line N)". Syntax errors are raised while compiling; the
// others while rendering. Errors of plain value operations inside a template
// (adding a text to a number, len() of None, division by zero) are raised as
// the system's ordinary kinds (TypeError, ValueError, ArithmeticError, ...),
// with the template line appended to their message.
#pragma once

#include <string>

#include "core/errors.h"

namespace tavllm::jinja {

// Base of the engine's own kinds.
class TemplateError : public Error {
 public:
  explicit TemplateError(const std::string& message) : Error(message) {}
  ~TemplateError() override;
  const char* kind() const noexcept override { return "TemplateError"; }
};

// The template text is not valid: unknown tag (loop controls included),
// unbalanced blocks, bad expression. Raised by compile.
class TemplateSyntaxError : public TemplateError {
 public:
  explicit TemplateSyntaxError(const std::string& message) : TemplateError(message) {}
  ~TemplateSyntaxError() override;
  const char* kind() const noexcept override { return "TemplateSyntaxError"; }
};

// A filter or test that does not exist, used outside any conditional block;
// raised by compile.
class TemplateAssertionError : public TemplateSyntaxError {
 public:
  explicit TemplateAssertionError(const std::string& message) : TemplateSyntaxError(message) {}
  ~TemplateAssertionError() override;
  const char* kind() const noexcept override { return "TemplateAssertionError"; }
};

// An undefined value was called, dereferenced or computed with.
class UndefinedError : public TemplateError {
 public:
  explicit UndefinedError(const std::string& message) : TemplateError(message) {}
  ~UndefinedError() override;
  const char* kind() const noexcept override { return "UndefinedError"; }
};

// Any other failure the engine itself detects while rendering (unknown filter
// or method reached, assignment to a non-namespace attribute, ...).
class TemplateRuntimeError : public TemplateError {
 public:
  explicit TemplateRuntimeError(const std::string& message) : TemplateError(message) {}
  ~TemplateRuntimeError() override;
  const char* kind() const noexcept override { return "TemplateRuntimeError"; }
};

// Throws an error of the same kind as `e` whose message is e's message with
// " (line N)" appended. Kinds outside the known set become TemplateRuntimeError.
[[noreturn]] void rethrow_with_line(const Error& e, int line);

}  // namespace tavllm::jinja
