// run_benchmark through an injected runner factory.
#include "benchmark/run_benchmark.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/log.h"
#include "file_fixture.h"
#include "support/fake_runner.h"

namespace tavllm::benchmark {
namespace {

using tavllm::testing::FakeRunner;

Json quiz_items(int n) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    items.push_back(Json::object({{"item_id", "quiz_" + std::to_string(i)},
                                  {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Q"}})})},
                                  {"ground_truth", "A"}}));
  }
  return items;
}

class RunBenchmarkTest : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    write(path("cloud.yaml"),
          "model: gpt-bench\n"
          "base_url: https://user:s3cret-pass@api.example.com/v1?token=s3cret-query\n"
          "api_key: sk-s3cret-key\n");
  }

  RunBenchmarkOptions options() {
    RunBenchmarkOptions o;
    o.cloud_config_path = path("cloud.yaml");
    o.out = &console;
    o.runner_factory = [this](const CloudApiConfig& config) {
      seen_config = config;
      ++factory_calls;
      runner = std::make_shared<FakeRunner>(config.model);
      RunnerResult answer;
      answer.text = "Answer: A";
      runner->fallback = answer;
      return runner;
    };
    return o;
  }

  std::vector<Json> records(const std::string& file) const {
    std::vector<Json> out;
    for_each_run_record_line(read(file), [&](RunRecordLine&& l) { out.push_back(l.value); });
    return out;
  }

  std::ostringstream console;
  std::shared_ptr<FakeRunner> runner;
  CloudApiConfig seen_config;
  int factory_calls = 0;
};

TEST_F(RunBenchmarkTest, RunsTheCloudRunnerAloneOnceAndRedactsTheEndpoint) {
  log::Capture capture;
  const std::string out = path("runs/cloud.jsonl");
  EXPECT_EQ(run_benchmark("quiz", quiz_items(3), out, options()), 3);
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(seen_config.api_key, "sk-s3cret-key");
  ASSERT_EQ(runner->calls().size(), 3u);
  for (const auto& call : runner->calls()) EXPECT_EQ(call.options, RunSingleOptions{});  // max_tokens none
  const auto recs = records(out);
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["model_type"], "gpt-bench");
    EXPECT_EQ(r["repeat"], 0);
    EXPECT_EQ(r["response_text"], "Answer: A");
    EXPECT_EQ(r["is_summary"], false);
  }
  std::vector<std::string> infos;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    if (r.logger == "benchmark.evaluator" && r.level == spdlog::level::info) infos.push_back(r.message);
  }
  EXPECT_EQ(infos, std::vector<std::string>{"Cloud runner: gpt-bench @ https://api.example.com/v1"});
  EXPECT_EQ(console.str().find("s3cret"), std::string::npos);
  EXPECT_EQ(read(out).find("s3cret"), std::string::npos);
}

TEST_F(RunBenchmarkTest, FlagsAndLimitsReachTheEvaluation) {
  auto o = options();
  o.is_summary = true;
  o.save_responses = false;
  o.max_tokens = 64;
  EXPECT_EQ(run_benchmark("quiz", quiz_items(2), path("a.jsonl"), o), 2);
  EXPECT_EQ(runner->calls().at(0).options.max_tokens, std::optional<int64_t>(64));
  for (const auto& r : records(path("a.jsonl"))) {
    EXPECT_EQ(r["is_summary"], true);
    EXPECT_TRUE(r["response_text"].is_null());
  }
  // A second call on the same file appends only the new items.
  EXPECT_EQ(run_benchmark("quiz", quiz_items(4), path("a.jsonl"), o), 2);
  EXPECT_EQ(records(path("a.jsonl")).size(), 4u);
}

TEST_F(RunBenchmarkTest, SkipCloudReadsNoConfigurationAndMakesNoRunner) {
  log::Capture capture;
  auto o = options();
  o.skip_cloud = true;
  o.cloud_config_path = path("missing.yaml");
  write(path("b.jsonl"), "stale\n");
  EXPECT_EQ(run_benchmark("quiz", quiz_items(2), path("b.jsonl"), o), 0);
  EXPECT_EQ(factory_calls, 0);
  EXPECT_TRUE(capture.records("benchmark.evaluator").empty() ||
              capture.records("benchmark.evaluator").front().level != spdlog::level::info);
  EXPECT_NE(console.str().find("DONE [quiz]: 0 runs, 0 errors, "), std::string::npos);
}

TEST_F(RunBenchmarkTest, LoaderAndFactoryErrorsLeaveTheOutputUntouched) {
  write(path("c.jsonl"), "keep me\n");
  auto missing = options();
  missing.cloud_config_path = path("missing.yaml");
  EXPECT_THROW(run_benchmark("quiz", quiz_items(1), path("c.jsonl"), missing), NotFoundError);
  auto failing = options();
  failing.runner_factory = [](const CloudApiConfig&) -> std::shared_ptr<BenchmarkRunner> {
    throw ValueError("no client");
  };
  EXPECT_THROW(run_benchmark("quiz", quiz_items(1), path("c.jsonl"), failing), ValueError);
  EXPECT_THROW(run_benchmark("quiz", quiz_items(1), path("d/new.jsonl"), failing), ValueError);
  EXPECT_EQ(read(path("c.jsonl")), "keep me\n");
  EXPECT_FALSE(exists(path("d")));
  EXPECT_THROW(run_benchmark("quiz", Json::object(), path("c.jsonl"), options()), TypeError);
  EXPECT_EQ(factory_calls, 0);
}

}  // namespace
}  // namespace tavllm::benchmark
