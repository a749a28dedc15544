#include "result_hooks/builtin_hooks.h"

#include "result_hooks/file_results.h"
#include "result_hooks/web_results.h"

namespace tavllm::result_hooks::detail {

std::vector<BuiltinHook> builtin_hooks() {
  // The hooks hold plain function pointers, so a caller can tell which
  // parser a lookup returned (ToolHook::target).
  return {
      {"Tinkerjay", "read_file", "qwen", &parse_read_file_to_json},
      {"Tinkerjay", "list_dir", "qwen", &parse_read_file},
      {"Tinkerjay", "web_search", "qwen", &parse_search_results_to_json},
      {"Tinkerjay", "web_fetch", "qwen", &parse_web_fetch_results},
  };
}

}  // namespace tavllm::result_hooks::detail
