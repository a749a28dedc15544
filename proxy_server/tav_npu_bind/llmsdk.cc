// LLMSDK lifecycle, chat templates and penalty tokens.
#include "tav_npu_bind/llmsdk.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "tav_npu_bind/int32_arg.h"
#include "tav_npu_bind/messages.h"
#include "tav_npu_bind/sdk_dispatch.h"

namespace tavllm::npu_bind {
namespace {

using SamplingKey = std::variant<std::string, int64_t>;

// The accepted sampling-mode keys, in the order they were defined; looked up
// by every init(). SamplingMode members are looked up by their value.
const std::vector<std::pair<SamplingKey, int>>& _SAMPLING_MODE_MAP() {
  // Entries are compared as whole variants, so the string "1" never equals the integer 1 and is
  // refused; the scan returns the first match, and no key appears twice.
  static const std::vector<std::pair<SamplingKey, int>> map = {
      {"arg_max", 0}, {"argmax", 0}, {"max", 0}, {"top_p", 1}, {"topp", 1}, {"top_k", 2},
      {"topk", 2},    {int64_t{0}, 0}, {int64_t{1}, 1}, {int64_t{2}, 2},
  };
  return map;
}

// Turns each accepted form into one lookup key: a SamplingMode becomes its integer value and a
// string is trimmed and lower-cased, so " Top_P " finds "top_p" and gives 1; a key with no match,
// such as the integer 3, throws ValueError.
TAV_LLMSamplingMode _normalize_sampling_mode(const std::variant<SamplingMode, std::string, int64_t>& mode) {
  SamplingKey key;
  if (const auto* m = std::get_if<SamplingMode>(&mode)) {
    key = static_cast<int64_t>(*m);
  } else if (const auto* s = std::get_if<std::string>(&mode)) {
    key = text::to_lower(text::trim(*s));
  } else {
    key = std::get<int64_t>(mode);
  }
  for (const auto& [k, v] : _SAMPLING_MODE_MAP()) {
    if (k == key) return static_cast<TAV_LLMSamplingMode>(v);
  }
  // The message shows the normalised key, not the caller's text: strings go through repr_form,
  // integers appear as plain decimals.
  const std::string shown = std::holds_alternative<std::string>(key) ? repr_form(Json(std::get<std::string>(key)))
                                                                      : std::to_string(std::get<int64_t>(key));
  throw ValueError(std::string(messages::kInvalidSamplingMode) + shown + messages::kExpectedSamplingModes);
}


// Null for null or "", else the text's NUL-terminated bytes.
const char* c_text(const std::optional<std::string>& s) { return (s && !s->empty()) ? s->c_str() : nullptr; }

// Any status other than success collapses to FAILED, so the SDK's particular code is not kept.
RetStatus ret_status(TAV_LLMRetStatus status) {
  return status == TAV_LLM_Status_Success ? RetStatus::SUCCESS : RetStatus::FAILED;
}

// Takes the bytes by value and hands them back unchanged when they are well-formed UTF-8; `what`
// only names the field in the DecodingError.
std::string strict_utf8(std::string bytes, const char* what) {
  if (!text::is_valid_utf8(bytes)) throw DecodingError(std::string("'utf-8' codec can't decode ") + what);
  return bytes;
}

Json float_list(const float (&values)[3]) {
  Json list = Json::array();
  for (float v : values) list.push_back(static_cast<double>(v));
  return list;
}

// Builds the 15-entry map that vision_metadata() exposes; run() later reads its image_fmt entry to
// pick the channel axis.
Json metadata_map(const TAV_VisionMetadataInfo& info) {
  // strnlen stops at the array's end, so a projector_type that fills the whole array without a NUL
  // is taken in full rather than read past.
  const size_t n = strnlen(info.projector_type, sizeof info.projector_type);
  Json map = Json::object();
  map["projector_type"] = strict_utf8(std::string(info.projector_type, n), "projector_type");
  map["patch_size"] = info.patch_size;
  map["proj_scale_factor"] = info.proj_scale_factor;
  map["image_mean"] = float_list(info.image_mean);
  map["image_std"] = float_list(info.image_std);
  map["spatial_merge_size"] = info.spatial_merge_size;
  map["image_size"] = info.image_size;
  map["n_wa_pattern"] = info.n_wa_pattern;
  map["embed_dim"] = info.embed_dim;
  map["has_class_embed"] = info.has_class_embed;
  map["nx"] = info.nx;
  map["ny"] = info.ny;
  map["image_fmt"] = info.image_fmt;
  map["model_width"] = info.model_width;
  map["model_height"] = info.model_height;
  return map;
}

// Converts one list element to a token id. Unsigned integers are range-checked as unsigned before
// any signed conversion, so 3000000000 is refused with OverflowError. Floats are truncated toward
// zero, so 2.7 gives 2 and -3.2 gives -3; any other kind, such as a string, is a TypeError.
int32_t penalty_token(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw OverflowError("tokens: " + std::to_string(u) + " does not fit a signed 32-bit integer");
      }
      return static_cast<int32_t>(u);
    }
    return to_int32(value.get<int64_t>(), "tokens");
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("tokens: cannot convert float NaN to integer");
    const double t = std::trunc(d);
    // The negated range test also refuses infinities; the truncated value is the one compared, so
    // 2147483647.9 still passes as 2147483647.
    if (!(t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())) {
      throw OverflowError("tokens: " + format_float(d) + " does not fit a signed 32-bit integer");
    }
    return static_cast<int32_t>(t);
  }
  throw TypeError(std::string("tokens: an integer is required (got type ") + kind_name(value) + ")");
}

}  // namespace

LLMSDK::LLMSDK() = default;

LLMSDK::~LLMSDK() {
  if (_context != nullptr) {
    sdk().uninit(_context);
    _context = nullptr;
  }
}

void LLMSDK::require_context() const {
  if (_context == nullptr) throw RuntimeStateError(messages::kNotInitialized);
}

RetStatus LLMSDK::init(const std::optional<std::string>& model_path, InitOptions options) {
  // Every check first: a failure leaves the object unchanged.
  const int32_t top_k = to_int32(options.top_k, "top_k");
  const int32_t repeat_window = to_int32(options.repeat_window, "repeat_window");
  const TAV_LLMSamplingMode mode = _normalize_sampling_mode(options.sampling_mode);

  TAV_LLMInitConfig config;
  std::memset(&config, 0, sizeof config);  // min_repeat, repeat_max, init_extend stay 0
  config.model_path = c_text(model_path);
  config.sampling_mode = mode;
  config.top_k = top_k;
  // The doubles are narrowed to float, so 0.9 reaches the SDK as the nearest float rather than
  // exactly 0.9.
  config.top_p = static_cast<float>(options.top_p);
  config.temperature = static_cast<float>(options.temperature);
  config.repeat_penalty = static_cast<float>(options.repeat_penalty);
  config.frequency_penalty = static_cast<float>(options.frequency_penalty);
  config.presence_penalty = static_cast<float>(options.presence_penalty);
  // A negative repeat_window keeps its bit pattern, so -1 reaches the SDK as 4294967295.
  config.repeat_window = static_cast<uint32_t>(repeat_window);

  // From here on members change before the SDK call: the handler is replaced and the user data
  // dropped even if the SDK then fails, and the old context is released before the new one is
  // asked for.
  _on_token = std::move(options.on_token);
  _userdata.reset();
  if (const char* mmproj = c_text(options.mmproj_path)) {
    config.mmproj_path = mmproj;
    _mmproj_model = true;
  }
  if (_context != nullptr) {
    sdk().uninit(_context);
    _context = nullptr;
  }
  LLMContext handle = nullptr;
  // Only the bridge is registered here; the object itself reaches the SDK as user data on each
  // run() call.
  const TAV_LLMRetStatus status = sdk().init(&handle, &config, &_callback_bridge);
  _context = handle;

  // When the SDK fails to report metadata or reports none, the map from an earlier init() stays;
  // metadata_map can throw DecodingError after _context is already stored, and then the init
  // status is never returned.
  if (_mmproj_model && _context != nullptr) {
    TAV_VisionMetadataInfo info;
    std::memset(&info, 0, sizeof info);
    if (sdk().get_vision_metadata(_context, &info) == TAV_LLM_Status_Success && info.has_metadata != 0) {
      _vision_metadata = metadata_map(info);
    }
  }
  return ret_status(status);
}

// Leaves the interrupt flag, the vision metadata and mmproj_model as they were, so a later init()
// starts with them.
RetStatus LLMSDK::uninit() {
  if (_context == nullptr) return RetStatus::SUCCESS;
  const TAV_LLMRetStatus status = sdk().uninit(_context);
  _context = nullptr;
  _on_token = nullptr;
  _userdata.reset();
  return ret_status(status);
}

RetStatus LLMSDK::reset() {
  require_context();
  return ret_status(sdk().reset(_context));
}

RetStatus LLMSDK::interrupt() {
  require_context();
  return ret_status(sdk().break_run(_context));
}

// The handle's address as an integer; nullopt rather than 0 when there is none.
std::optional<uintptr_t> LLMSDK::context() const {
  if (_context == nullptr) return std::nullopt;
  return reinterpret_cast<uintptr_t>(_context);
}

RetStatus LLMSDK::set_chat_template(const std::optional<std::string>& system_prompt,
                                    const std::optional<std::string>& prompt_prefix,
                                    const std::optional<std::string>& prompt_postfix) {
  require_context();
  return ret_status(
      sdk().set_chat_template(_context, c_text(system_prompt), c_text(prompt_prefix), c_text(prompt_postfix)));
}

RetStatus LLMSDK::set_chat_template_jinja(const std::optional<std::string>& jinja,
                                          const std::optional<std::string>& bos_token,
                                          const std::optional<std::string>& eos_token) {
  require_context();
  return ret_status(sdk().set_chat_template_jinja(_context, c_text(jinja), c_text(bos_token), c_text(eos_token)));
}

// Unlike the other template calls it does not throw without a context but returns nullopt.
std::optional<std::string> LLMSDK::get_chat_template_jinja() {
  if (_context == nullptr) return std::nullopt;
  char* text = nullptr;
  // The SDK owns the text; it is copied here and never freed.
  if (sdk().get_chat_template_jinja(_context, &text) != TAV_LLM_Status_Success || text == nullptr) {
    return std::nullopt;
  }
  // The copy ends at the first NUL byte in the SDK's text.
  return strict_utf8(std::string(text), "the chat template");
}

// The list type is checked before the context, so a non-list fails with TypeError even on an
// uninitialised object. Every element is converted before the SDK is called, so one bad element
// sends nothing; [1, 2.7, -3.2] goes as {1, 2, -3}.
RetStatus LLMSDK::penalty_call(const Json& tokens, bool append) {
  if (!tokens.is_array()) throw argument_type_error("tokens", "list", kind_name(tokens));
  require_context();
  std::vector<int32_t> ids;
  ids.reserve(tokens.size());
  for (const Json& t : tokens) ids.push_back(penalty_token(t));
  // An empty list passes a null pointer with count 0 rather than the address of an empty vector.
  const int32_t* data = ids.empty() ? nullptr : ids.data();
  const auto fn = append ? sdk().append_penalty_tokens : sdk().set_penalty_tokens;
  return ret_status(fn(_context, data, ids.size()));
}

RetStatus LLMSDK::set_penalty_tokens(const Json& tokens) { return penalty_call(tokens, false); }

RetStatus LLMSDK::append_penalty_tokens(const Json& tokens) { return penalty_call(tokens, true); }

RetStatus LLMSDK::clear_penalty_tokens() {
  require_context();
  return ret_status(sdk().clear_penalty_tokens(_context));
}

void LLMSDK::_signal_handler() {
  require_context();  // without a context the failure propagates, the flag unchanged
  // The flag goes up before the break: the run the break ends must see it
  // when it returns, or it would hand back a result instead of the
  // interruption.
  _signal_interrupt.store(true);
  interrupt();
}

}  // namespace tavllm::npu_bind
