// How a runner reports a failed model call: the error's kind name and its
// message, joined as "Kind: message" in the record's `error`.
#pragma once

#include <exception>
#include <string>

namespace tavllm::runners {

struct RunFailure {
  std::string kind;
  std::string message;
  // "Kind: message".
  std::string error_text() const { return kind + ": " + message; }
};

// The kind and message of a caught exception: a tavllm::Error gives its kind
// name (an HttpError its detail as the message); any other std::exception
// the kind "Exception" and what().
RunFailure describe_failure(const std::exception& error);

}  // namespace tavllm::runners
