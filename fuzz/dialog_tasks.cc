// Task files of the multi-turn benchmark converted into dialog items, with a
// fixed tool source and a fuzzed policy. Input: one byte (bits 0-1 choose
// the domain, bit 2 leaves the policy file out), then the tasks as JSON, NUL,
// the policy text. Failures are TypeError, ValueError, or DecodingError for
// a policy that is not UTF-8; there is one item per task, named by its id;
// the system prompt holds the policy as written; each turn offers the tools
// read from the source and expects at least one action when the task has
// actions; converting again gives the same items.
#include <filesystem>
#include <fstream>
#include <optional>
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

constexpr const char* kDomains[] = {"airline", "retail", "telecom", "other"};

constexpr std::string_view kToolSource = R"py(class Tools:
    def book_reservation(self, user_id: str, passengers: List[Passenger], insurance: Insurance, nonfree: Optional[int] = None) -> Reservation:
        """Book a reservation.

        Args:
            user_id: The ID of the user.
            passengers (List[Passenger]): The passengers.
            insurance: Whether to buy insurance.
            nonfree: Paid bags.

        Returns:
            The reservation.
        """
        pass

    def cancel_order(self, order_id: str, reason: str):
        """Cancel a pending order."""
        pass

    def get_user_details(self, user_id: str) -> User:
        '''Not a docstring for this reader.'''
)py";

const stdfs::path& clone_dir() {
  static const stdfs::path* const kDir = [] {
    auto* dir = new stdfs::path(stdfs::temp_directory_path() / ("tavllm-fuzz-dialog-tasks-" + std::to_string(getpid())));
    std::atexit([] { std::error_code ec; stdfs::remove_all(clone_dir(), ec); });
    return dir;
  }();
  return *kDir;
}

void write(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good(), path.string());
}

stdfs::path policy_path(const std::string& domain) {
  return clone_dir() / "data" / "tau2" / "domains" / domain / (domain == "telecom" ? "main_policy.md" : "policy.md");
}

template <typename Fn>
std::optional<Json> guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const TypeError&) {
  } catch (const ValueError&) {
  } catch (const DecodingError&) {
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  return std::nullopt;
}

// The system prompt for a policy, field by field.
std::string expected_prompt(const std::string& policy) {
  if (policy.empty()) return std::string(datasets::_AGENT_INSTRUCTION);
  return "<instructions>\n" + std::string(datasets::_AGENT_INSTRUCTION) + "\n</instructions>\n<policy>\n" + policy +
         "\n</policy>";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  for (const char* domain : kDomains) {
    write(clone_dir() / "src" / "tau2" / "domains" / domain / "tools.py", kToolSource);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string domain = kDomains[data[0] % 4];
  const auto parts = fuzz::split_input(fuzz::as_text(data + 1, size - 1), 2);
  const std::optional<Json> tasks = try_parse_json(parts[0]);
  if (!tasks) return 0;
  std::error_code ec;
  stdfs::remove(policy_path(domain), ec);
  if ((data[0] & 4) == 0) write(policy_path(domain), parts[1]);
  const PolicyDialogsDataset loader("fuzz-cache");

  const std::optional<Json> items = guarded([&] { return loader._convert_from_tasks(*tasks, domain, clone_dir()); });
  if (!items) return 0;
  const std::string policy = PolicyDialogsDataset::_load_domain_policy(domain, clone_dir());
  const Json tools = PolicyDialogsDataset::_parse_domain_tools(
      clone_dir() / "src" / "tau2" / "domains" / domain / "tools.py", *tasks);
  FUZZ_CHECK(items->size() == tasks->size(), parts[0]);
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    const Json& task = (*tasks)[i];
    FUZZ_CHECK(item.at("item_id") == "tau2_" + domain + "_" + text_form(task.at("id")), parts[0]);
    FUZZ_CHECK(item.at("domain") == domain && item.at("turns").is_array() && !item.at("turns").empty(), parts[0]);
    const bool has_actions = task.contains("evaluation_criteria") &&
                             task.at("evaluation_criteria").contains("actions") &&
                             !task.at("evaluation_criteria").at("actions").empty() &&
                             task.at("evaluation_criteria").at("actions").is_array();
    for (const Json& turn : item.at("turns")) {
      const Json& messages = turn.at("messages");
      FUZZ_CHECK(messages.size() >= 2 && messages[0].at("role") == "system", parts[0]);
      FUZZ_CHECK(messages[0].at("content") == expected_prompt(policy), parts[0]);
      FUZZ_CHECK(turn.at("tools") == tools, parts[0]);
      const Json& expected = turn.at("all_expected_actions");
      FUZZ_CHECK(expected.empty() != has_actions, parts[0]);
      FUZZ_CHECK(turn.at("_mock_responses").size() == expected.size(), parts[0]);
    }
  }
  FUZZ_CHECK(guarded([&] { return loader._convert_from_tasks(*tasks, domain, clone_dir()); }) == items, parts[0]);
  return 0;
}
