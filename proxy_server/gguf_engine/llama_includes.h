// llama.cpp's headers, for the files of gguf_engine that drive llama.cpp.
// Inline functions they define get hidden visibility, so that, like the
// statically linked archives, they stay inside this library.
#pragma once

// Standard and system headers first: declarations made inside the hidden
// block below would be hidden too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#pragma GCC visibility push(hidden)
#include <chat.h>
#include <common.h>
#include <gguf.h>
#include <jinja/bounds.h>
#include <llama-cpp.h>
#include <llama.h>
#include <log.h>
#include <sampling.h>
#pragma GCC visibility pop
