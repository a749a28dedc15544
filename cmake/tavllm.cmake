# Helpers shared by every deliverable's CMakeLists.

# Precompiled headers: the heaviest third-party headers (nlohmann json, and
# GoogleTest with gMock for the tests) with the standard headers most files
# use, parsed once per build instead of once per translation unit. One
# precompiled header per kind of target (shared code, programs, tests), each
# built by a small holder target and reused by every target of that kind
# (the compiler's flags differ between the kinds: -fPIC, -fPIE).
# GCC 12 does not treat libstdc++ code that comes from a precompiled header as
# system code: its -Warray-bounds false positive on `std::string(...) + "x"`
# (a temporary string appended to) shows in our files; append in place.
option(TAVLLM_PCH "Precompile the heaviest third-party headers" ON)
set(_tavllm_pch_headers <algorithm> <functional> <map> <memory> <optional> <string>
  <string_view> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)

function(_tavllm_pch_holder kind)
  set(holder tavllm_pch_${kind})
  if(TARGET ${holder})
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pch/${kind}.cc)
  if(kind STREQUAL "lib")
    file(GENERATE OUTPUT ${src} CONTENT "// Holder of the libraries' precompiled header.\n")
    add_library(${holder} OBJECT ${src})
  else()
    file(GENERATE OUTPUT ${src} CONTENT "// Holder of the programs' precompiled header.\nint main() { return 0; }\n")
    add_executable(${holder} EXCLUDE_FROM_ALL ${src})
  endif()
  set(headers ${_tavllm_pch_headers})
  # The same packages as the targets that reuse it, for the same definitions.
  target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)
  if(kind STREQUAL "test")
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
  endif()
  set_target_properties(${holder} PROPERTIES UNITY_BUILD OFF)
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# tavllm_pch(target [TEST])
# Compiles the target with the precompiled header of its kind (TEST: with
# GoogleTest and gMock).
function(tavllm_pch target)
  if(NOT TAVLLM_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if("TEST" IN_LIST ARGN)
    set(kind test)
  elseif(type STREQUAL "EXECUTABLE")
    set(kind exe)
  else()
    set(kind lib)
  endif()
  _tavllm_pch_holder(${kind})
  target_precompile_headers(${target} REUSE_FROM tavllm_pch_${kind})
endfunction()

# Warnings for our own code only; third-party headers come in as SYSTEM.
# In a unity build each source is an included file of its batch, so GCC takes
# a class deriving from a file-local type for one declared in a header
# (-Wsubobject-linkage): a warning only builds without unity batches can give.
function(tavllm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAVLLM_UNITY)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# tavllm_library(NAME SOURCES... [LINK libs...] [PRIVATE_LINK libs...]
#                [SYSTEM_INCLUDE dirs...])
# One shared library per deliverable, include paths rooted at proxy_server/.
function(tavllm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK;SYSTEM_INCLUDE" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no sources yet, target skipped")
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/proxy_server)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  if(ARG_SYSTEM_INCLUDE)
    target_include_directories(${name} SYSTEM PRIVATE ${ARG_SYSTEM_INCLUDE})
  endif()
  tavllm_warnings(${name})
  tavllm_pch(${name})
endfunction()

# Binaries with the CTest label `tsan` (threaded tests); build-tsan/ builds
# only these, with TAVLLM_SANITIZE=thread, and runs `ctest -L tsan`.
add_custom_target(tsan_tests)

# tavllm_test(NAME SOURCES... LINK libs... [LABELS label])
# One GoogleTest binary per test folder, its cases registered with CTest.
function(tavllm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no tests yet, target skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TAVLLM_LLAMA_CPP_DIR="${LLAMA_CPP_SOURCE_DIR}"
    TAVLLM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  tavllm_warnings(${name})
  tavllm_pch(${name} TEST)
  # One label per binary's cases: the label asked for (`tsan`), else the
  # binary's name (the sanitizer run picks suites by it). Test discovery
  # passes properties on as a flat list, so a list value would not survive.
  list(LENGTH ARG_LABELS _label_count)
  if(_label_count GREATER 1)
    message(FATAL_ERROR "tavllm_test(${name}): one label at most, not '${ARG_LABELS}'")
  endif()
  if(ARG_LABELS)
    set(_properties TIMEOUT 120 LABELS ${ARG_LABELS})
  else()
    set(_properties TIMEOUT 120 LABELS ${name})
  endif()
  if(TAVLLM_SANITIZE STREQUAL "thread")
    list(APPEND _properties ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# tavllm_no_unity(files...)
# Sources of this folder compiled on their own, outside the unity batches
# (see TAVLLM_UNITY in the top CMakeLists): files whose file-local names
# clash with those of another file of the same target. scripts/unity_check
# finds such clashes for any batching.
function(tavllm_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
