// Texts on which the lazy patterns of reasoning cleanup, skill files and the
// skills section rescan the rest of the text from every opening (or every
// line feed): many openings without a close, long line-feed runs; and texts
// dense in the turn tags that the markup removal's patterns look for. Each
// case runs at 20 KB and 200 KB; the linear scans that replace the patterns
// keep the 200 KB run within 12 times the 20 KB one.
#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <string>

#include "promptcraft/skill_files.h"
#include "promptcraft/skills_section.h"
#include "promptcraft/text_cleanup.h"
#include "promptcraft/tool_markup.h"

namespace {

namespace pc = tavllm::promptcraft;

// `piece` repeated to at least `bytes` bytes (whole pieces only).
std::string filled(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& text, const std::function<size_t(const std::string&)>& call) {
  for (auto _ : state) benchmark::DoNotOptimize(call(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

size_t size_of(const std::optional<std::string>& s) { return s ? s->size() + 1 : 0; }

size_t bytes(benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void BM_CleanThinkOpenings(benchmark::State& state) {
  run(state, filled("<think>", bytes(state)),
      [](const std::string& t) { return size_of(pc::clean_template_artifacts(t)); });
}

void BM_CleanThinkOpeningsInProse(benchmark::State& state) {
  run(state, "Answer. " + filled("a few words <think> ", bytes(state)),
      [](const std::string& t) { return size_of(pc::clean_template_artifacts(t)); });
}

void BM_MarkupThinkOpenings(benchmark::State& state) {
  run(state, filled("<think>", bytes(state)),
      [](const std::string& t) { return size_of(pc::text_without_tool_markup(t)); });
}

void BM_MarkupToolOutputOpenings(benchmark::State& state) {
  run(state, filled("<start_of_turn>tool_output \n", bytes(state)),
      [](const std::string& t) { return size_of(pc::text_without_tool_markup(t)); });
}

void BM_MarkupClosedTurnsWithoutCode(benchmark::State& state) {
  run(state, filled("</start_of_turn> \n <start_of_turn>model x ", bytes(state)),
      [](const std::string& t) { return size_of(pc::text_without_tool_markup(t)); });
}

void BM_SkillContentLineFeeds(benchmark::State& state) {
  run(state, "---\n" + std::string(bytes(state), '\n') + "Body",
      [](const std::string& t) { return pc::get_skill_content(t, "/s").size(); });
}

void BM_SkillContentLineFeedsAfterName(benchmark::State& state) {
  run(state, "---\nname: x\n" + std::string(bytes(state), '\n'),
      [](const std::string& t) { return pc::get_skill_content(t, "/s").size(); });
}

void BM_SkillsUnclosedBlocks(benchmark::State& state) {
  run(state, "# Skills\n<skills>" + filled("<skill><name>a</name>", bytes(state)) + "</skills>",
      [](const std::string& t) { return pc::preprocess_system_skills(t).processed_text.size(); });
}

void BM_SkillsWorkspaceHeadings(benchmark::State& state) {
  run(state, filled("## Workspace x\n", bytes(state)),
      [](const std::string& t) { return pc::preprocess_system_skills(t).processed_text.size(); });
}

void BM_SkillsUnclosedSections(benchmark::State& state) {
  run(state, filled("\n# Skills x <skills>", bytes(state)),
      [](const std::string& t) { return pc::preprocess_system_skills(t).processed_text.size(); });
}

#define TEXT_SCAN_BENCHMARK(name) \
  BENCHMARK(name)->Arg(20 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMicrosecond)

TEXT_SCAN_BENCHMARK(BM_CleanThinkOpenings);
TEXT_SCAN_BENCHMARK(BM_CleanThinkOpeningsInProse);
TEXT_SCAN_BENCHMARK(BM_MarkupThinkOpenings);
TEXT_SCAN_BENCHMARK(BM_MarkupToolOutputOpenings);
TEXT_SCAN_BENCHMARK(BM_MarkupClosedTurnsWithoutCode);
TEXT_SCAN_BENCHMARK(BM_SkillContentLineFeeds);
TEXT_SCAN_BENCHMARK(BM_SkillContentLineFeedsAfterName);
TEXT_SCAN_BENCHMARK(BM_SkillsUnclosedBlocks);
TEXT_SCAN_BENCHMARK(BM_SkillsWorkspaceHeadings);
TEXT_SCAN_BENCHMARK(BM_SkillsUnclosedSections);

}  // namespace
