/*
 * Gives the engine's error kinds out-of-line destructors and rethrows any Error with its template
 * line appended. The kind is chosen by comparing kind() names, and kind() returns the most derived
 * class's name, so each error comes back as its own exact class.
 */
#include "promptcraft/jinja/errors.h"

#include <cstring>

namespace tavllm::jinja {

// Defined here rather than inline, so each class's vtable is emitted in this one file.
TemplateError::~TemplateError() = default;
TemplateSyntaxError::~TemplateSyntaxError() = default;
TemplateAssertionError::~TemplateAssertionError() = default;
UndefinedError::~UndefinedError() = default;
TemplateRuntimeError::~TemplateRuntimeError() = default;

void rethrow_with_line(const Error& e, int line) {
  const std::string msg = std::string(e.what()) + " (line " + std::to_string(line) + ")";
  const char* k = e.kind();
  auto is = [k](const char* name) { return std::strcmp(k, name) == 0; };
  if (is("TemplateSyntaxError")) throw TemplateSyntaxError(msg);
  if (is("TemplateAssertionError")) throw TemplateAssertionError(msg);
  if (is("UndefinedError")) throw UndefinedError(msg);
  if (is("TemplateRuntimeError")) throw TemplateRuntimeError(msg);
  if (is("TemplateError")) throw TemplateError(msg);
  if (is("TypeError")) throw TypeError(msg);
  if (is("ValueError")) throw ValueError(msg);
  if (is("IndexError")) throw IndexError(msg);
  if (is("OverflowError")) throw OverflowError(msg);
  if (is("ArithmeticError")) throw ArithmeticError(msg);
  if (is("NotImplementedError")) throw NotImplementedError(msg);
  if (is("JsonDecodeError")) throw JsonDecodeError(msg);
  if (is("RegexError")) throw RegexError(msg);
  throw TemplateRuntimeError(std::string(k) + ": " + msg);
}

}  // namespace tavllm::jinja
