# Precompiled headers: GoogleTest, the standard library and the JSON and
# formatting libraries are parsed once per build folder for all the test
# programs instead of once per test source.
#
#   RAVIK_PCH  ON by default; OFF builds every file on its own headers (use it
#              now and then to check that each file includes what it uses).
#
# ravik_test_support makes the header (tests/CMakeLists.txt) and the test
# programs reuse it: they are compiled with the same compiler options as its
# maker; their own -D macros are not part of it.

option(RAVIK_PCH "precompile the headers that nearly every file includes" ON)

set(RAVIK_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

if(RAVIK_PCH AND CCACHE_PROGRAM)
  # ccache caches compiles that use a precompiled header only when told to
  # hash the header's macros and time stamps loosely.
  set(ravik_ccache ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ravik_ccache})
endif()
# Compiler options of the maker and the users of a precompiled header.
set(RAVIK_PCH_OPTIONS "")
if(RAVIK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without a time stamp in the header, ccache finds its users again.
  set(RAVIK_PCH_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# ravik_reuse_pch(maker dir...): every C++ library and program defined in the
# given folders (and their subfolders) uses the precompiled header of maker.
# Object libraries are left out (the maker may be made of them), and so are
# targets with DISABLE_PRECOMPILE_HEADERS set.
function(ravik_reuse_pch maker)
  if(NOT RAVIK_PCH)
    return()
  endif()
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(off ${t} DISABLE_PRECOMPILE_HEADERS)
      if(t STREQUAL maker OR own OR off OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(NOT reuse)
        set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${maker})
      endif()
    endforeach()
    if(subdirs)
      ravik_reuse_pch(${maker} ${subdirs})
    endif()
  endforeach()
endfunction()
