/*
 * Maps a caught exception to a kind and message; HttpError is tested first, so it gives its detail
 * rather than what().
 */
#include "runners/run_failure.h"

#include "core/errors.h"

namespace tavllm::runners {

RunFailure describe_failure(const std::exception& error) {
  if (const auto* http = dynamic_cast<const HttpError*>(&error)) return {http->kind(), http->detail()};
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return {ours->kind(), ours->what()};
  return {"Exception", error.what()};
}

}  // namespace tavllm::runners
