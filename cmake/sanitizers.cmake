# Sanitizer and fuzzing builds (clang only).
#
#   RAVIK_SANITIZE  "address,undefined" or "thread": every target is built with
#                   these sanitizers, and undefined behaviour stops the program.
#   RAVIK_FUZZ      also build the libFuzzer programs in fuzz/.

set(RAVIK_SANITIZE "" CACHE STRING "sanitizers for every target: address,undefined or thread (clang)")
option(RAVIK_FUZZ "build the libFuzzer programs in fuzz/ (clang)" OFF)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when __cpp_concepts reports C++20
  # concepts in full. Clang implements what <expected> needs (conditionally
  # trivial special members) from version 16 but reports the older value until
  # a later release.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot build std::expected; use clang-16 or newer")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
  endif()
elseif(RAVIK_SANITIZE OR RAVIK_FUZZ)
  message(FATAL_ERROR "RAVIK_SANITIZE and RAVIK_FUZZ need clang (configure with CXX=clang++-16 CC=clang-16)")
endif()

if(RAVIK_SANITIZE)
  set(ravik_sanitize_flags -fsanitize=${RAVIK_SANITIZE} -fno-omit-frame-pointer)
  if(RAVIK_SANITIZE MATCHES "undefined")
    # A report is a failure, not a warning in a log nobody reads.
    list(APPEND ravik_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${ravik_sanitize_flags})
  add_link_options(${ravik_sanitize_flags})
endif()

if(RAVIK_FUZZ)
  # Coverage feedback for the fuzzers in every library they reach. The same
  # build folder also runs the test suite, so only the fuzz programs link the
  # fuzzing engine (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
