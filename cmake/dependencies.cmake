# Third-party libraries, all from Debian packages except llama.cpp, which
# scripts/bootstrap builds statically into the cache folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
include(GoogleTest)

# Image decoders: giflib for GIF, libjpeg-turbo for JPEG.
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)

# stb is header-only. Images are decoded with the stb_image v2.30 that the
# llama.cpp tree vendors (included as <stb/stb_image.h> from this folder);
# Debian's older copy serves only stb_image_write in tests and benchmarks.
# Debian builds cpp-httplib as a library (tests only).
# The folder holds only a link to that one header: the rest of llama.cpp's
# vendor folder (its own nlohmann json) must stay out of our include path.
if(NOT EXISTS ${LLAMA_CPP_SOURCE_DIR}/vendor/stb/stb_image.h)
  message(FATAL_ERROR "stb_image.h missing in ${LLAMA_CPP_SOURCE_DIR}/vendor/stb: run scripts/bootstrap")
endif()
set(LLAMA_CPP_STB_DIR ${CMAKE_BINARY_DIR}/third_party/llama_cpp_stb)
file(MAKE_DIRECTORY ${LLAMA_CPP_STB_DIR}/stb)
file(CREATE_LINK ${LLAMA_CPP_SOURCE_DIR}/vendor/stb/stb_image.h ${LLAMA_CPP_STB_DIR}/stb/stb_image.h
  SYMBOLIC)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
# RapidJSON is header-only: the fast path of the JSON reader.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
# simdjson: the JSON reader's vectorised UTF-8 check (and the benchmarks'
# fastest reader for comparison).
find_package(simdjson REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Boost.Beast (header-only) reads the server's requests; zlib and Brotli
# decode their compressed bodies (the tests compress them).
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# llama.cpp static libraries, linked only into the llama.cpp runtime.
set(_llama_libs
  ${LLAMA_CPP_BUILD_DIR}/src/libllama.a
  ${LLAMA_CPP_BUILD_DIR}/common/libllama-common.a
  ${LLAMA_CPP_BUILD_DIR}/common/libllama-common-base.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml-cpu.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml-base.a)
foreach(lib ${_llama_libs})
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "llama.cpp is not built (${lib} missing): run scripts/bootstrap")
  endif()
endforeach()
# common/ downloads through its vendored HTTP library when that is built.
if(EXISTS ${LLAMA_CPP_BUILD_DIR}/vendor/cpp-httplib/libcpp-httplib.a)
  list(APPEND _llama_libs ${LLAMA_CPP_BUILD_DIR}/vendor/cpp-httplib/libcpp-httplib.a)
endif()
# Sanitizer and fuzz builds compile llama.cpp's chat template engine again,
# instrumented; it is linked ahead of the archives (cmake/llama_instrumented.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/llama_instrumented.cmake)
add_library(llama_cpp_static INTERFACE)
if(LLAMA_CPP_INSTRUMENTED)
  target_link_libraries(llama_cpp_static INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,llama_cpp_instrumented>")
endif()
# Not vendor/: its nlohmann/json.hpp would shadow the system one that every
# other library is built with (a different ABI namespace).
target_include_directories(llama_cpp_static SYSTEM INTERFACE
  ${LLAMA_CPP_SOURCE_DIR}/include ${LLAMA_CPP_SOURCE_DIR}/common
  ${LLAMA_CPP_SOURCE_DIR}/ggml/include)
# The archives reference each other; a link group resolves the cycle.
target_link_libraries(llama_cpp_static INTERFACE
  -Wl,--start-group ${_llama_libs} -Wl,--end-group Threads::Threads gomp)
