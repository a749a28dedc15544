// Tool definitions read from fuzzed Python tool sources (as text, never run).
// Input: the expected action names on the first line, separated by spaces;
// then the text of tools.py, and after a NUL byte (when there is one) the
// text of user_tools.py. Failures are DecodingError (a source that is not
// UTF-8) only; there is one definition per distinct name not starting with
// "_", in name order, whose required parameters are among its properties
// and whose types are JSON Schema types (item types only on arrays); a
// second reading gives the same. The parameter-list helpers run on every
// source line: the pieces of a list join back into it, and every annotation
// gives a type record.
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using datasets::PolicyDialogsDataset;
namespace stdfs = std::filesystem;

namespace {

const stdfs::path& work_dir() {
  static const stdfs::path* const kDir = [] {
    auto* dir = new stdfs::path(stdfs::temp_directory_path() / ("tavllm-fuzz-tool-source-" + std::to_string(getpid())));
    stdfs::create_directories(*dir);
    std::atexit([] { std::error_code ec; stdfs::remove_all(work_dir(), ec); });
    return dir;
  }();
  return *kDir;
}

void write(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), path.string());
}

bool is_schema_type(const Json& type) {
  for (const char* name : {"string", "integer", "number", "boolean", "object", "array"}) {
    if (type == name) return true;
  }
  return false;
}

void check_type_record(const Json& record, std::string_view context) {
  FUZZ_CHECK(record.is_object() && is_schema_type(record.at("type")) && record.at("optional").is_boolean(), context);
  FUZZ_CHECK(!record.contains("items") || record.at("type") == "array", context);
  if (record.contains("items")) FUZZ_CHECK(is_schema_type(record.at("items").at("type")), context);
}

void check_signature_helpers(std::string_view line) {
  const std::vector<std::string> pieces = PolicyDialogsDataset::_split_params(line);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) joined += (i == 0 ? "" : ",") + pieces[i];
  FUZZ_CHECK(line.substr(0, joined.size()) == joined, line);
  std::string_view rest = line.substr(joined.size());
  if (!pieces.empty() && !rest.empty()) {
    FUZZ_CHECK(rest[0] == ',', line);
    rest.remove_prefix(1);
  }
  FUZZ_CHECK(text::trim(rest).empty(), line);

  if (!text::is_valid_utf8(line)) return;
  check_type_record(PolicyDialogsDataset::_python_type_to_json_schema(line), line);
  const Json types = PolicyDialogsDataset::_parse_signature_types(line);
  for (const auto& [name, record] : types.items()) check_type_record(record, line);
}

std::optional<Json> read_tools(const Json& tasks, std::string_view context) {
  return fuzz::expect_errors<DecodingError>("reading the tool sources", context, [&] {
    return PolicyDialogsDataset::_parse_domain_tools(work_dir() / "tools.py", tasks, work_dir() / "user_tools.py");
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const size_t eol = std::min(input.find('\n'), input.size());
  const std::string names_line = text::decode_utf8_replace(input.substr(0, eol));
  const std::string_view sources = input.substr(std::min(eol + 1, input.size()));
  const size_t nul = sources.find('\0');
  write(work_dir() / "tools.py", sources.substr(0, nul));
  std::error_code ec;
  stdfs::remove(work_dir() / "user_tools.py", ec);
  if (nul != std::string_view::npos) write(work_dir() / "user_tools.py", sources.substr(nul + 1));

  Json actions = Json::array();
  std::set<std::string> expected;
  for (std::string_view name : text::split(names_line, " ")) {
    actions.push_back({{"name", name}});
    if (!name.empty() && name[0] != '_') expected.emplace(name);
  }
  const Json tasks = Json::array({{{"evaluation_criteria", {{"actions", actions}}}}});

  const std::optional<Json> tools = read_tools(tasks, input);
  if (tools) {
    FUZZ_CHECK(tools->size() == expected.size(), input);
    auto name = expected.begin();
    for (const Json& tool : *tools) {
      const Json& function = tool.at("function");
      FUZZ_CHECK(tool.at("type") == "function" && function.at("name") == *name++, input);
      const Json& parameters = function.at("parameters");
      FUZZ_CHECK(parameters.at("type") == "object" && function.at("description").is_string(), input);
      const Json& properties = parameters.at("properties");
      for (const auto& [key, property] : properties.items()) {
        FUZZ_CHECK(is_schema_type(property.at("type")) && property.at("description").is_string(), input);
        FUZZ_CHECK(!property.contains("items") || property.at("type") == "array", input);
      }
      for (const Json& required : parameters.at("required")) FUZZ_CHECK(properties.contains(required), input);
    }
    FUZZ_CHECK(read_tools(tasks, input) == tools, input);
  }

  for (std::string_view line : text::split(sources, "\n")) check_signature_helpers(line);
  return 0;
}
