// An environment variable set (or removed) for a scope.
//
// The environment is process-wide: use only from the test's own thread, with
// no other thread reading it meanwhile.
#pragma once

#include <optional>
#include <string>

namespace tavllm::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // Puts back the value `name` had before, or removes it if it had none.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tavllm::testing
