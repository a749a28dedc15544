/*
 * Loads the model.json of a model directory into a ModelConfig. load_model checks that the file
 * exists, parses it with load_json and wraps the object in Settings for key lookup. It checks
 * "stop" first, then fills each field through one read_* helper, which applies a default when the
 * key is absent. The helpers take loose input: numbers may arrive as booleans, numbers or numeric
 * strings; texts take the text form of any value; flags follow truthy; paths resolve against the
 * model directory. Bad values raise ValueError or TypeError naming the setting.
 */
#include "promptcraft/model_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

constexpr const char* kStopError = "'stop' in model.json must be a string or list of strings";

// The settings document; absent keys read as nullopt.
class Settings {
 public:
  // Settings holds a reference, not a copy, so the Json must outlive it; load_model keeps both in
  // one scope.
  explicit Settings(const Json& object) : object_(object) {}
  // A key present with a null value gives a non-null pointer. read_text treats it as absent, but
  // read_integer, read_real and read_map throw TypeError for it.
  const Json* get(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

 private:
  const Json& object_;
};

bool truthy(const Json* v) {
  if (v == nullptr) return false;
  // Null, false, zero, "" and empty containers are false, and so is an absent key; any other type
  // counts as true.
  switch (v->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v->empty();
    default: return true;
  }
}

// The text rule: a text as is, anything else its text form. A JSON null in a
// text setting counts as absent, so its default applies instead of "None".
std::string read_text(const Json* v, std::string_view fallback) {
  if (v == nullptr || v->is_null()) return std::string(fallback);
  return text_form(*v);
}

std::string describe_setting(std::string_view key) { return "'" + std::string(key) + "' in model.json"; }

int64_t parse_integer_text(std::string_view key, std::string_view raw) {
  // After trimming, only an optional sign and decimal digits are accepted, so "", "+", "1.5" and
  // "1e3" are all rejected.
  std::string_view s = text::trim(raw);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) throw ValueError(describe_setting(key) + ": invalid integer '" + std::string(raw) + "'");
  unsigned __int128 value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') throw ValueError(describe_setting(key) + ": invalid integer '" + std::string(raw) + "'");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The 128-bit accumulator is checked after each digit, which keeps it at most 2^63.
    // "-9223372036854775808" passes, while the same digits without the sign fail below.
    if (value > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1)
      throw ValueError(describe_setting(key) + ": integer out of range");
  }
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    throw ValueError(describe_setting(key) + ": integer out of range");
  // Negating in __int128 turns 2^63 into INT64_MIN without overflow.
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
}

int64_t read_integer(std::string_view key, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ValueError(describe_setting(key) + ": integer out of range");
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities fail the
      // isfinite test.
      const double d = std::trunc(v.get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        throw ValueError(describe_setting(key) + ": integer out of range");
      return static_cast<int64_t>(d);
    }
    // Strings follow the integer-text rules, so "42" and " 42 " work but "42.0" throws.
    case Json::value_t::string: return parse_integer_text(key, v.get_ref<const std::string&>());
    default:
      // Null, lists and objects end here.
      throw TypeError(describe_setting(key) + " must be a number, not " + kind_name(v));
  }
}

int64_t read_integer(const Settings& s, const char* key, int64_t fallback) {
  const Json* v = s.get(key);
  // Only an absent key takes the fallback.
  return v == nullptr ? fallback : read_integer(key, *v);
}

double parse_real_text(std::string_view key, std::string_view raw) {
  const std::string s(text::trim(raw));
  // Plain decimal notation with an optional sign, fraction and exponent.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  // The grammar accepts "1.", ".5" and "-2e3". It rejects ".", "1e", "inf", "nan" and hex, so
  // strtod sees only plain decimals.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  bool ok = mantissa > 0;
  if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != s.size()) throw ValueError(describe_setting(key) + ": invalid number '" + std::string(raw) + "'");
  // errno is cleared so that ERANGE comes from this call. Only an infinite result is rejected:
  // "1e999" throws, while "1e-999" returns whatever strtod gives for underflow.
  errno = 0;
  const double d = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) throw ValueError(describe_setting(key) + ": number out of range");
  return d;
}

double read_real(const Settings& s, const char* key, double fallback) {
  const Json* v = s.get(key);
  if (v == nullptr) return fallback;
  switch (v->type()) {
    // As for integers, true reads as 1.0; large unsigned values may round to the nearest double.
    case Json::value_t::boolean: return v->get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
    case Json::value_t::number_float: return v->get<double>();
    case Json::value_t::string: return parse_real_text(key, v->get_ref<const std::string&>());
    default: throw TypeError(describe_setting(key) + " must be a number, not " + kind_name(*v));
  }
}

std::string read_text(const Settings& s, const char* key, std::string_view fallback = "") {
  return read_text(s.get(key), fallback);
}

bool read_flag(const Settings& s, const char* key) { return truthy(s.get(key)); }

// A map setting: an object is copied one level deep; a list of [key, value]
// pairs and the empty text are accepted too.
Json read_map(const Settings& s, const char* key) {
  const Json* v = s.get(key);
  if (v == nullptr) return Json::object();
  if (v->is_object()) {
    Json copy = Json::object();
    // Only the top level is rebuilt; nested values are copied whole.
    for (auto it = v->begin(); it != v->end(); ++it) copy[it.key()] = it.value();
    return copy;
  }
  if (v->is_string()) {
    // Only the empty string stands for an empty map; any other string throws ValueError.
    if (v->get_ref<const std::string&>().empty()) return Json::object();
    throw ValueError(describe_setting(key) + " must be an object");
  }
  if (v->is_array()) {
    Json map = Json::object();
    for (const Json& pair : *v) {
      // Each entry must be a two-element list with a string key; a later pair with the same key
      // overwrites the earlier one.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
        throw ValueError(describe_setting(key) + " must be an object or a list of [key, value] pairs");
      map[pair[0].get<std::string>()] = pair[1];
    }
    return map;
  }
  // Numbers, booleans and null end here.
  throw TypeError(describe_setting(key) + " must be an object, not " + kind_name(*v));
}

std::optional<std::vector<std::pair<int64_t, int64_t>>> read_token_pairs(const Settings& s) {
  const Json* v = s.get("token_pair");
  // Falsy values (absent, null, {}, 0, "", []) all give nullopt, so an empty object reads the same
  // as no setting.
  if (!truthy(v)) return std::nullopt;
  if (!v->is_object()) throw TypeError(describe_setting("token_pair") + " must be an object, not " + kind_name(*v));
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Keys use the integer-text rules, so "+7" and " 7" also fold into 7. Values go through
    // read_integer, so 3.9 becomes 3.
    const int64_t open = parse_integer_text("token_pair", it.key());
    const int64_t close = read_integer("token_pair", it.value());
    // Keys that read as the same integer ("7", "07") keep the first place and
    // the last value, as a map would.
    bool replaced = false;
    // The linear scan keeps pairs in order of first appearance; its cost grows with the square of
    // the key count.
    for (auto& [k, val] : pairs) {
      if (k == open) {
        val = close;
        replaced = true;
        break;
      }
    }
    if (!replaced) pairs.emplace_back(open, close);
  }
  return pairs;
}

// Last component of the directory as the caller wrote it: trailing
// separators and "." components ignored, ".." kept as a component.
std::string directory_name(const std::string& dir) {
  std::string last;
  // "models/llama/./" gives "llama", "a/.." gives "..", and "" or "/" gives "".
  for (std::string_view part : text::split(dir, "/")) {
    if (part.empty() || part == ".") continue;
    last = std::string(part);
  }
  return last;
}

std::string read_name(const Settings& s, const std::string& dir) {
  // A truthy id wins over name; a falsy id such as 0 or "" falls through to name, then to the
  // directory.
  if (const Json* id = s.get("id"); truthy(id)) return read_text(id, "");
  if (const Json* name = s.get("name"); truthy(name)) return read_text(name, "");
  return directory_name(dir);
}

std::string read_optional_path(const Settings& s, const char* key, const std::filesystem::path& dir) {
  const Json* v = s.get(key);
  // A falsy value gives "", meaning no path, rather than the directory itself.
  if (!truthy(v)) return "";
  return resolve_path(dir, read_text(v, ""));
}

std::vector<std::string> read_stop(const Json* raw) {
  std::vector<std::string> stop;
  auto add = [&](const Json& item) {
    // Each item goes through the text rule; null items and empty texts are dropped, and numbers
    // take their text form.
    std::string text = read_text(&item, "");
    if (!text.empty()) stop.push_back(std::move(text));
  };
  // load_model has already rejected values that are neither string nor list, so the loop below
  // only walks lists.
  if (raw == nullptr) return stop;
  if (raw->is_string()) {
    add(*raw);
  } else {
    for (const Json& item : *raw) add(item);
  }
  return stop;
}

}  // namespace

std::string resolve_path(const std::filesystem::path& base_dir, std::string_view value) {
  return fs::resolve(fs::join(base_dir.string(), value));
}

std::optional<Json> load_json(const std::filesystem::path& path) {
  const std::string bytes = fs::read_file(path);
  // The bytes must be valid UTF-8 before parsing; a top-level null gives nullopt, and any other
  // non-object throws.
  if (!text::is_valid_utf8(bytes)) throw ValueError(path.string() + ": not valid UTF-8 text");
  Json document = parse_json(bytes);
  if (document.is_null()) return std::nullopt;
  if (!document.is_object())
    throw TypeError(path.string() + ": expected a JSON object at the top level, got " + kind_name(document));
  return document;
}

ModelConfig load_model(const std::filesystem::path& model_dir) {
  const std::string dir = model_dir.string();
  const std::string settings_path = fs::join(dir, "model.json");
  std::error_code ec;
  // The error_code form makes a filesystem error count as a missing file instead of throwing.
  if (!std::filesystem::exists(settings_path, ec)) throw NotFoundError("Missing model.json: " + settings_path);

  const std::optional<Json> document = load_json(settings_path);
  // load_json allows a top-level null, but a settings file must hold an object.
  if (!document) throw TypeError(settings_path + ": expected a JSON object at the top level, got null");
  const Settings s(*document);

  const Json* stop = s.get("stop");
  // "stop" is checked before any field is read, so a bad stop fails before errors in other
  // settings.
  if (stop != nullptr && !stop->is_string() && !stop->is_array()) throw ValueError(kStopError);

  ModelConfig c;
  c.name = read_name(s, dir);
  // The weights path defaults to "weights.bin" inside the model directory.
  c.model_path = resolve_path(dir, read_text(s, "weights", "weights.bin"));
  c.tokenizer_path = read_optional_path(s, "tokenizer", dir);
  // Only backend is lower-cased and loglevel upper-cased; all other texts stay as written.
  c.backend = text::to_lower(read_text(s, "backend", "orvo"));
  c.model_type = read_text(s, "model_type", "none");
  c.sampling_mode = read_text(s, "sampling_mode", "top_p");
  c.top_k = read_integer(s, "top_k", 40);
  c.top_p = read_real(s, "top_p", 0.9);
  c.temperature = read_real(s, "temperature", 1.0);
  c.repeat_penalty = read_real(s, "repeat_penalty", 1.1);
  c.presence_penalty = read_real(s, "presence_penalty", 0.0);
  c.system_prompt = read_text(s, "system_prompt");
  c.prompt_prefix = read_text(s, "prompt_prefix");
  c.prompt_postfix = read_text(s, "prompt_postfix");
  c.stop = read_stop(stop);
  c.retain_history = read_flag(s, "retain_history");
  c.loglevel = text::to_upper(read_text(s, "loglevel", "ERROR"));
  c.context_size = read_integer(s, "context_size", 4096);
  c.threads = read_integer(s, "threads", 0);
  c.n_gpu_layers = read_integer(s, "n_gpu_layers", 0);
  c.chat_format = read_text(s, "chat_format");
  c.verbose = read_flag(s, "verbose");
  c.metadata = read_map(s, "metadata");
  c.skill_workaround = read_flag(s, "skill_workaround");
  c.template_kwargs = read_map(s, "template_kwargs");
  c.route_only = read_flag(s, "route_only");
  c.token_pair = read_token_pairs(s);
  c.mmproj_path = read_optional_path(s, "mmproj", dir);
  // Absent or null vision markers take the shared default constants.
  c.vision_start = read_text(s, "vision_start", kDefaultVisionStart);
  c.vision_end = read_text(s, "vision_end", kDefaultVisionEnd);
  c.image_pad = read_text(s, "image_pad", kDefaultImagePad);
  return c;
}

}  // namespace tavllm::promptcraft
