// The cloud settings file on fuzzed YAML. Input: the file's bytes. Reading
// gives the settings or a ValueError naming the file; settings written back
// as YAML (quoted texts) read back equal.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/types.h"
#include "support/fuzz_support.h"

using namespace tavllm;
namespace stdfs = std::filesystem;

namespace {

// One temporary settings file per process, its name holding the process id; the string lives on
// the heap and is never freed, so the exit handler can still reach it.
const std::string& config_path() {
  static const std::string* const kPath = [] {
    auto* path = new std::string(
        (stdfs::temp_directory_path() / ("tavllm-fuzz-cloud-" + std::to_string(getpid()) + ".yaml")).string());
    // Registered once, on first use; at exit it deletes the file and ignores any error, for
    // example when the file is already gone.
    std::atexit([] { std::error_code ec; stdfs::remove(config_path(), ec); });
    return path;
  }();
  return *kPath;
}

// Truncating means a shorter input leaves no tail of an earlier, longer one in the shared file.
void write(std::string_view bytes) {
  std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), config_path());
}

// Gives nullopt only for a ValueError, whose message must hold the file's path; any other
// exception fails the run.
std::optional<CloudApiConfig> read(std::string_view context) {
  try {
    return CloudApiConfig::from_yaml(config_path());
  } catch (const ValueError& e) {
    FUZZ_CHECK(std::string_view(e.what()).find(config_path()) != std::string_view::npos, e.what());
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  (void)context;
  return std::nullopt;
}

// Texts are double-quoted so that values such as "true", "1" or "null" read back as texts, not
// other scalars.
std::string as_yaml(const CloudApiConfig& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "model" << YAML::Value << YAML::DoubleQuoted << config.model;
  out << YAML::Key << "base_url" << YAML::Value << YAML::DoubleQuoted << config.base_url;
  out << YAML::Key << "api_key" << YAML::Value << YAML::DoubleQuoted << config.api_key;
  out << YAML::Key << "thinking" << YAML::Value << config.thinking;
  out << YAML::EndMap;
  return out.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

// Reads the fuzzed bytes, writes the parsed settings back as YAML into the same file, then reads
// that file again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  write(text);
  const std::optional<CloudApiConfig> config = read(text);
  if (!config) return 0;
  // The emitter escapes only valid UTF-8 faithfully.
  for (const std::string* s : {&config->model, &config->base_url, &config->api_key}) {
    // Settings holding invalid UTF-8 skip the round trip.
    if (!text::is_valid_utf8(*s)) return 0;
  }
  const std::string written = as_yaml(*config);
  write(written);
  const std::optional<CloudApiConfig> back = read(written);
  FUZZ_CHECK(back && back->model == config->model && back->base_url == config->base_url &&
                 back->api_key == config->api_key && back->thinking == config->thinking,
             written);
  return 0;
}
