/*
 * Shared helpers for the fuzz targets: a replay flag set once by the replay driver, NUL-based
 * input splitting, failure reporting that prints and aborts, classifying exceptions from outside
 * tavllm::Error, muting loggers, and building data paths.
 */
#include "support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "core/log.h"

namespace tavllm::fuzz {
namespace {
bool g_replaying = false;  // set once, before the first input
}  // namespace

bool replaying() { return g_replaying; }

void set_replaying() { g_replaying = true; }

std::vector<std::string_view> split_input(std::string_view input, size_t parts) {
  std::vector<std::string_view> out;
  out.reserve(parts);
  // Cuts at most parts - 1 times, so the last part keeps any later NULs; resize pads with empty
  // views, so "a\0b" split into 3 gives "a", "b", "".
  while (out.size() + 1 < parts) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(parts);
  return out;
}

void fail(std::string_view what, std::string_view detail) {
  constexpr size_t kMaxDetail = 2000;
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // Caps printed detail at kMaxDetail bytes; a trailing "..." marks the cut.
    const size_t n = detail.size() < kMaxDetail ? detail.size() : kMaxDetail;
    std::fprintf(stderr, "  detail: %.*s%s\n", static_cast<int>(n), detail.data(),
                 n < detail.size() ? "..." : "");
  }
  std::fflush(stderr);
  std::abort();
}

void fail_on_foreign_exception() {
  try {
    // Rethrows the exception being handled, so its type can be classified.
    throw;
  } catch (const std::exception& e) {
    fail(std::string("exception outside tavllm::Error: ") + typeid(e).name(), e.what());
  } catch (...) {
    fail("exception outside tavllm::Error of an unknown type");
  }
}

void silence_logs() {
  log::set_default_level(spdlog::level::off);
  for (const char* name : {"promptcraft", "http", "benchmark.sampler"}) {
    log::set_level(name, spdlog::level::off);
  }
}

std::string data_path(std::string_view name) {
  std::string path = TAVLLM_FUZZ_DATA_DIR;
  path += '/';
  path += name;
  return path;
}

}  // namespace tavllm::fuzz
