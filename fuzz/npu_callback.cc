// The NPU runtime's token handler on fuzzed pieces, over the fake SDK.
// Input: a flags byte (bit 0: deliver the pieces through the binding's run
// and its bridge instead of calling the handler; bit 1: a token limit, given
// by the next byte; bit 2: token pairs (1, 2), (3, 4), (5, 2); bit 3: no
// stream queue), that byte, then the stop texts separated by 0x1E, NUL, and
// the pieces separated by 0x1E, each a byte (status in bits 6-7: NORMAL,
// NORMAL, FINISH, ERROR; token id in bits 0-5) followed by its bytes.
// Through the bridge, token id 62 sends a null text pointer and token id 63
// a status no SDK version defines (66 plus the status bits).
//
// The outcome must equal a model of the handler that searches the whole
// text for each stop, decodes each piece on its own: the text, count,
// finish reason, streamed items, loop flag and number of SDK interrupts. The
// text stays valid UTF-8 and is what was streamed. Through the bridge a
// piece ends at its first NUL, a null text is an empty one, a piece with an
// unknown status is reported and reaches neither the handler nor the run's
// result, an interrupt ends the run after the current piece, and the run's
// own result covers exactly the pieces recorded.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/stream.h"
#include "core/text.h"
#include "npu_engine/runtime.h"
#include "promptcraft/stops.h"
#include "support/fake_sdk/fake_sdk.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using npu_engine::TavLlmModelRuntime;

namespace {

struct Piece {
  std::string bytes;
  int id = 0;
  RunStatus status = RunStatus::NORMAL;
  bool null_text = false;               // bridge only
  std::optional<int> unknown_status;    // bridge only: a raw value outside the enum
};

struct Outcome {
  std::string text;
  int64_t count = 0;
  std::string finish_reason = "stop";
  std::vector<StreamItem> items;
  bool loop = false;
  size_t breaks = 0;
  std::vector<size_t> recorded;  // indices of the pieces handed to the handler
};

struct Setup {
  bool bridge = false;
  bool streaming = true;
  std::optional<int64_t> max_tokens;
  bool pairs = false;
  std::vector<std::string> stops;
  std::vector<Piece> pieces;
};

const std::vector<std::pair<int64_t, int64_t>> kPairs = {{1, 2}, {3, 4}, {5, 2}};

// The handler as documented, with a whole-text stop search.
Outcome model(const Setup& s) {
  Outcome o;
  bool stop_requested = false;
  std::set<int64_t> open;
  const auto request_stop = [&] {
    if (!stop_requested) {
      stop_requested = true;
      ++o.breaks;
    }
  };
  const auto token = [&](std::string text) {
    if (s.streaming && !text.empty()) o.items.push_back({"token", std::move(text)});
  };
  for (const Piece& piece : s.pieces) {
    if (s.bridge && o.breaks > 0) break;  // the run ends after an interrupted piece
    if (piece.unknown_status) continue;   // reported by the bridge, nothing recorded
    o.recorded.push_back(static_cast<size_t>(&piece - s.pieces.data()));
    const std::string text = text::decode_utf8_ignore(piece.bytes);
    if (piece.status != RunStatus::NORMAL) {
      if (s.streaming) o.items.push_back({"status", to_string(piece.status)});
      continue;
    }
    if (text.empty() || stop_requested) continue;
    if (s.max_tokens && o.count >= *s.max_tokens) {
      o.finish_reason = "length";
      request_stop();
      continue;
    }
    if (s.pairs) {
      bool opening = false;
      for (const auto& p : kPairs) opening = opening || p.first == piece.id;
      if (opening) {
        if (open.count(piece.id) != 0) {
          o.loop = true;
          ++o.breaks;
          continue;
        }
        open.insert(piece.id);
      }
      for (auto p = kPairs.rbegin(); p != kPairs.rend(); ++p) {
        if (p->second == piece.id) {
          open.erase(p->first);
          break;
        }
      }
    }
    const std::string whole = o.text + text;
    bool cut = false;
    for (const std::string& stop : s.stops) {
      const size_t at = whole.find(stop);
      if (at == std::string::npos) continue;
      if (at > o.text.size()) token(whole.substr(o.text.size(), at - o.text.size()));
      o.text = whole.substr(0, at);
      ++o.count;
      o.finish_reason = "stop";
      request_stop();
      cut = true;
      break;
    }
    if (cut) continue;
    o.text = whole;
    ++o.count;
    token(text);
    if (s.max_tokens && o.count >= *s.max_tokens) {
      o.finish_reason = "length";
      request_stop();
    }
  }
  return o;
}

Setup read_setup(const uint8_t* data, size_t size) {
  Setup s;
  s.bridge = (data[0] & 1) != 0;
  if (data[0] & 2) s.max_tokens = data[1] % 8;
  s.pairs = (data[0] & 4) != 0;
  s.streaming = (data[0] & 8) == 0;
  const auto parts = fuzz::split_input(fuzz::as_text(data + 2, size - 2), 2);
  std::vector<std::string> stops;
  for (std::string_view stop : text::split(parts[0], "\x1e")) stops.push_back(text::decode_utf8_replace(stop));
  stops.resize(std::min(stops.size(), promptcraft::kMaxStopSequences));  // what a request may list
  s.stops = promptcraft::merge_stop_sequences({}, promptcraft::StopValue(std::move(stops)));
  if (parts[1].empty()) return s;
  for (std::string_view raw : text::split(parts[1], "\x1e")) {
    Piece piece;
    if (!raw.empty()) {
      const auto head = static_cast<uint8_t>(raw[0]);
      piece.id = head & 0x3F;
      piece.status = (head >> 6) == 2 ? RunStatus::FINISH : (head >> 6) == 3 ? RunStatus::ERROR : RunStatus::NORMAL;
      piece.bytes = raw.substr(1);
      if (s.bridge && piece.id == 62) {
        piece.null_text = true;
        piece.bytes.clear();
      }
      if (s.bridge && piece.id == 63) piece.unknown_status = 66 + (head >> 6);
    }
    // A C string from the SDK ends at its first NUL.
    if (s.bridge) piece.bytes = piece.bytes.substr(0, piece.bytes.find('\0'));
    s.pieces.push_back(std::move(piece));
  }
  return s;
}

struct Fixture {
  testing::FakeSdk fake;
  TavLlmModelRuntime rt{[] {
    auto config = std::make_shared<npu_engine::ModelConfig>();
    config->model_path = "/models/m.bin";
    return config;
  }()};
};

Fixture& fixture() {
  static Fixture* const kFixture = [] {
    auto* f = new Fixture;
    f->rt._ensure_ready(std::nullopt, std::nullopt);
    return f;
  }();
  return *kFixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Setup setup = read_setup(data, size);
  Fixture& f = fixture();
  TavLlmModelRuntime& rt = f.rt;

  StreamQueue queue;
  rt.queue = setup.streaming ? &queue : nullptr;
  rt.generated_text.clear();
  rt.generated_token_count = 0;
  rt.stop_sequences = setup.stops;
  rt.max_tokens = setup.max_tokens;
  rt.set_finish_reason("stop");
  rt.stop_requested = false;
  rt.prefill_start = npu_engine::monotonic_seconds();
  rt.prefill_end = 0.0;
  rt.loop_detected = false;
  rt._loop_detector.clear();
  rt.config->token_pair = setup.pairs ? std::optional(kPairs) : std::nullopt;
  f.fake.clear_calls();

  std::optional<npu_bind::SdkRunResult> run;
  if (setup.bridge) {
    std::vector<testing::FakePiece> pieces;
    for (const Piece& p : setup.pieces) {
      pieces.push_back({.bytes = p.null_text ? std::nullopt : std::optional(p.bytes),
                        .id = p.id,
                        .status = p.unknown_status.value_or(static_cast<int>(p.status))});
    }
    f.fake.pieces = std::move(pieces);
    if (!fuzz::run_guarded([&] { run = rt.client->run({.prompt_input = "hi"}); })) {
      fuzz::fail("the binding's run failed");
    }
  } else {
    for (const Piece& p : setup.pieces) {
      if (!fuzz::run_guarded([&] { rt._callback(Result{p.bytes, p.id}, std::any(), p.status); })) {
        fuzz::fail("the token handler threw");
      }
    }
  }

  const Outcome want = model(setup);
  const std::string context = "expected text: " + want.text + " | got: " + rt.generated_text;
  FUZZ_CHECK(rt.generated_text == want.text, context);
  FUZZ_CHECK(text::is_valid_utf8(rt.generated_text), context);
  FUZZ_CHECK(rt.generated_token_count == want.count, context);
  FUZZ_CHECK(rt.finish_reason() == want.finish_reason, context);
  FUZZ_CHECK(rt.loop_detected == want.loop, context);
  std::vector<StreamItem> items;
  while (auto item = queue.try_get()) items.push_back(std::move(*item));
  FUZZ_CHECK(items == want.items, context);
  size_t breaks = 0;
  for (const std::string& name : f.fake.call_names()) breaks += name == "break";
  FUZZ_CHECK(breaks == want.breaks, context);

  if (run) {
    std::string joined;
    for (const size_t i : want.recorded) joined += setup.pieces[i].bytes;
    FUZZ_CHECK(run->token_count == static_cast<int64_t>(want.recorded.size()), context);
    FUZZ_CHECK(run->text == text::decode_utf8_replace(joined), context);
    FUZZ_CHECK(run->status == (want.recorded.empty() ? RunStatus::ERROR : setup.pieces[want.recorded.back()].status),
               context);
  }
  rt.queue = nullptr;
  return 0;
}
