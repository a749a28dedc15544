// load_model on a fuzzed model.json: one of the documented error kinds, or a
// configuration whose paths are absolute and whose cased settings are cased.
// Loading the same file twice gives the same configuration.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/errors.h"
#include "core/text.h"
#include "promptcraft/model_config.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// Creates the folder once, on first call: mkdtemp fills in the XXXXXX of the writable buffer in
// place, and the path is built from that result. The path is never freed, so it stays valid when
// the exit handler runs. The handler calls model_dir() again and gets the same static value, and
// it ignores any error from removing the folder.
const std::filesystem::path& model_dir() {
  static const std::filesystem::path* const kDir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavllm-fuzz-model-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("cannot create a temporary folder");
    auto* dir = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(model_dir(), ignored);
    });
    return dir;
  }();
  return *kDir;
}

std::optional<promptcraft::ModelConfig> load(std::string_view context) {
  // ValueError includes malformed JSON (JsonDecodeError).
  return fuzz::expect_errors<ValueError, TypeError>("load_model", context,
                                                    [] { return promptcraft::load_model(model_dir()); });
}

}  // namespace

// Making the folder here registers its removal at exit before any input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)model_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  {
    // Truncating means a short input leaves no tail of a longer earlier one. The block's end
    // closes the stream, so the bytes are flushed before load_model reads the folder.
    std::ofstream out(model_dir() / "model.json", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) fuzz::fail("cannot write model.json");
  }
  const std::optional<promptcraft::ModelConfig> config = load(text);
  if (!config) return 0;
  FUZZ_CHECK(std::filesystem::path(config->model_path).is_absolute(), config->model_path);
  // An empty tokenizer or mmproj path is allowed; any other value must be absolute.
  for (const std::string* path : {&config->tokenizer_path, &config->mmproj_path}) {
    FUZZ_CHECK(path->empty() || std::filesystem::path(*path).is_absolute(), *path);
  }
  // to_lower(x) == x holds only if no uppercase letter is left, so backend must be lower case and
  // loglevel upper case.
  FUZZ_CHECK(text::to_lower(config->backend) == config->backend, config->backend);
  FUZZ_CHECK(text::to_upper(config->loglevel) == config->loglevel, config->loglevel);
  FUZZ_CHECK(config->metadata.is_object() && config->template_kwargs.is_object(), text);
  // Reading the unchanged file again must give an equal configuration.
  FUZZ_CHECK(load(text) == config, text);
  return 0;
}
