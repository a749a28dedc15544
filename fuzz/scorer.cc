// Scoring of fuzzed run records. Input: one byte choosing the dataset key
// (or, with bit 3 set, the record's own), then the record as JSON. The rules
// throw nothing; a scored record writes and reads back equal; scoring it
// again changes nothing; the report over it is built or refused with a
// TypeError.
#include <optional>
#include <string>
#include <vector>

#include "benchmark/schema.h"
#include "benchmark/scorer.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using benchmark::BenchmarkRunRecord;
using benchmark::BenchmarkScorer;

namespace {

constexpr const char* kDatasetKeys[] = {"quiz", "ocrbench", "policy_dialogs", "fncall",
                                        " MMStar ", "Policy-Dialogs", "ocr_bench", "unknown"};

void score(const BenchmarkScorer& scorer, BenchmarkRunRecord& record, std::string_view context) {
  try {
    scorer._score_one(record);
  } catch (...) {
    fuzz::fail("a scoring rule threw", context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::optional<Json> value = try_parse_json(text);
  if (!value || !value->is_object()) return 0;
  BenchmarkRunRecord record;
  if (!fuzz::run_guarded([&] { record = value->get<BenchmarkRunRecord>(); })) return 0;
  if ((data[0] & 8) == 0) record.dataset = kDatasetKeys[data[0] % std::size(kDatasetKeys)];

  const BenchmarkScorer scorer;
  score(scorer, record, text);

  const Json written = record;
  BenchmarkRunRecord back;
  if (!fuzz::run_guarded([&] { back = parse_json(dump_json(written)).get<BenchmarkRunRecord>(); })) {
    fuzz::fail("a scored record does not read back", dump_json(written));
  }
  FUZZ_CHECK(back == record, dump_json(written));

  BenchmarkRunRecord again = record;
  score(scorer, again, text);
  FUZZ_CHECK(again == record, dump_json(Json(again)));

  try {
    const auto report = scorer._build_report({record});
    FUZZ_CHECK(report.scores.size() == 1, dump_json(written));
    FUZZ_CHECK(report.scores[0].total_items == 1 && report.scores[0].correct_items <= 1, dump_json(written));
  } catch (const TypeError&) {
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  return 0;
}
