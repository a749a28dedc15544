// LLMSDK::run and the SDK token callback bridge.
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "tav_npu_bind/llmsdk.h"
#include "tav_npu_bind/int32_arg.h"
#include "tav_npu_bind/messages.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::npu_bind {

void bridge_callback(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status);

namespace {


// A null image text is a TypeError naming the argument; the returned pointer points into the
// options and stays valid for the blocking SDK call.
const char* image_text(const std::optional<std::string>& s, const char* name) {
  if (!s) throw argument_type_error(name, "str", "NoneType");
  return s->c_str();  // "" stays a pointer to an empty text
}

// Refuses a side above INT32_MAX before narrowing, so a huge dimension cannot wrap into a negative
// height or width.
int32_t image_side(size_t n, const char* what) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw OverflowError(std::string("image ") + what + " " + std::to_string(n) + " does not fit a signed 32-bit integer");
  }
  return static_cast<int32_t>(n);
}

// Any 32-bit value may arrive (the enumeration's underlying type is fixed);
// one that no enumerator names is refused here.
RunStatus run_status(TAV_LLMRunStatus status) {
  // The switch has no default, so a value that no case names falls out to the ValueError below.
  switch (status) {
    case TAV_LLM_RUN_NORMAL: return RunStatus::NORMAL;
    case TAV_LLM_RUN_FINISH: return RunStatus::FINISH;
    case TAV_LLM_RUN_ERROR: return RunStatus::ERROR;
  }
  throw ValueError(std::to_string(static_cast<int32_t>(status)) + " is not a valid RunStatus");
}

}  // namespace

// All argument and state checks run before any member changes, so a throw leaves the previous
// run's results and user data in place.
SdkRunResult LLMSDK::run(const RunOptions& options) {
  const int32_t retain_history = to_int32(options.retain_history, "retain_history");
  const int32_t enable_think = to_int32(options.enable_think, "enable_think");
  require_context();

  const char* prompt = (options.prompt_input && !options.prompt_input->empty()) ? options.prompt_input->c_str() : nullptr;
  TAV_LLMInput input;
  std::memset(&input, 0, sizeof input);
  if (!options.images.empty()) {
    if (!_mmproj_model) throw RuntimeStateError(messages::kImagesWithoutMmproj);
    const FloatTensor& image = options.images.front();
    const std::vector<size_t>& shape = image.shape;
    if (shape.size() != 3) throw ValueError(messages::kImageNot3d + shape_text(shape));
    for (size_t axis = 0; axis < 3; ++axis) {
      if (shape[axis] == 0) {
        throw IndexError("index 0 is out of bounds for axis " + std::to_string(axis) + " with size 0");
      }
    }
    const auto fmt = _vision_metadata.find("image_fmt");
    // Only an integer image_fmt of exactly 0 selects channels-last: shape [224, 224, 3] then gives
    // height 224 and width 224. Without metadata, or with any other value, channels come first:
    // [3, 336, 448] gives height 336 and width 448.
    const bool channels_first =
        fmt == _vision_metadata.end() || !fmt->is_number_integer() || fmt->get<int64_t>() != 0;
    // The SDK reads height x width x 3 floats from the first element: refuse
    // anything it would read past or misread.
    const size_t channels = channels_first ? shape[0] : shape[2];
    if (channels != 3) {
      throw ValueError("Image must have 3 channels in dimension " + std::string(channels_first ? "0" : "2") +
                       ", got shape " + shape_text(shape));
    }
    // Shape [3, 2, 2] needs exactly 12 floats, no more and no fewer.
    if (image.data.size() != shape[0] * shape[1] * shape[2]) {
      throw ValueError("Image data holds " + std::to_string(image.data.size()) + " values, shape " +
                       shape_text(shape) + " needs " + std::to_string(shape[0] * shape[1] * shape[2]));
    }
    const int32_t height = image_side(channels_first ? shape[1] : shape[0], "height");
    const int32_t width = image_side(channels_first ? shape[2] : shape[1], "width");
    TAV_LLMMultimodalInput& m = input.multimodal_input;
    input.input_type = TAV_LLM_INPUT_MULTIMODAL;
    m.prompt = prompt;
    m.img_start = image_text(options.img_start, "img_start");
    m.img_end = image_text(options.img_end, "img_end");
    m.img_content = image_text(options.img_content, "img_content");
    // The tensor is passed by address, not copied; one image is counted whatever the span holds.
    m.image_tensor = image.data.data();
    m.n_image = 1;
    m.image_width = width;
    m.image_height = height;
  } else {
    input.input_type = TAV_LLM_INPUT_PROMPT;
    input.prompt_input = prompt;
  }

  TAV_LLMRunConfig config;
  std::memset(&config, 0, sizeof config);
  config.run_mode = static_cast<TAV_LLMRunMode>(options.run_mode);
  config.retain_history = retain_history;
  config.enable_think = enable_think;

  // The results are cleared just before the call so they hold only this run's callbacks, which
  // bridge_callback appends through the `this` passed as user data.
  _userdata = options.userdata;
  _result_texts.clear();
  _result_token_ids.clear();
  _result_last_status.reset();
  sdk().run(_context, &input, &config, this);  // its status is not looked at

  std::string joined;
  for (const std::string& piece : _result_texts) joined += piece;
  // The interrupt check comes after the SDK returns and discards the collected results; the flag
  // is not cleared, so every later run() throws as well.
  if (_signal_interrupt.load()) throw UserInterrupt();
  SdkRunResult result;
  // Pieces are joined before decoding, so a UTF-8 character split across two tokens decodes whole
  // instead of becoming replacement characters.
  result.text = text::decode_utf8_replace(joined);
  result.token_ids = _result_token_ids;
  // With no callback at all, status is ERROR and token_count is 0.
  result.status = _result_last_status.value_or(RunStatus::ERROR);
  result.token_count = static_cast<int64_t>(_result_texts.size());
  return result;
}

void bridge_callback(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status) {
  auto* self = static_cast<LLMSDK*>(userdata);
  // Once the flag is up, every callback repeats the break request.
  if (self->_signal_interrupt.load()) self->interrupt();
  std::string bytes = (result != nullptr && result->text != nullptr) ? std::string(result->text) : std::string();
  const int id = result != nullptr ? result->token_id : 0;
  const RunStatus run_status_value = run_status(status);  // an unknown status records nothing
  self->_result_texts.push_back(bytes);
  self->_result_token_ids.push_back(id);
  self->_result_last_status = run_status_value;
  // The handler gets the moved bytes; the stored piece was copied into _result_texts before the
  // move.
  if (self->_on_token) self->_on_token(Result{std::move(bytes), id}, self->_userdata, run_status_value);
}

}  // namespace tavllm::npu_bind

// Exceptions must not cross back into the SDK's C frames, and the noexcept would end the process
// instead, so each one is reported on standard error and the callback returns.
extern "C" void _callback_bridge(TAV_LLMResult* result, void* userdata, TAV_LLMRunStatus status) noexcept {
  // A callback without an object to record into is ignored.
  if (userdata == nullptr) return;
  const auto report = [](const std::string& what) {
    std::fprintf(stderr, "%s\n%s\n", tavllm::npu_bind::messages::kBridgeFailure, what.c_str());
    std::fflush(stderr);
  };
  try {
    tavllm::npu_bind::bridge_callback(result, userdata, status);
  } catch (const tavllm::Error& e) {
    report(e.describe());
  } catch (const std::exception& e) {
    report(e.what());
  } catch (const tavllm::UserInterrupt&) {
    report("UserInterrupt");
  } catch (...) {
    report("unknown exception");
  }
}
