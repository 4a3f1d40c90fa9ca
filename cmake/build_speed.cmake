# Three ways to build the sanitizer and thread-checking trees in less time, all off by default and
# switched on by those presets (the test command builds three trees; on a two-core machine the
# compiler is most of its time):
#
#   QUORVEL_PCH                precompiled headers: the standard library, the JSON library, Asio and
#                              GoogleTest, which nearly every unit of the desktop code and the tests
#                              parses again otherwise (not for the store library, whose units are
#                              small). The release tree stays without them, so its build still
#                              proves that every source includes what it uses.
#   QUORVEL_UNOPTIMIZED_TESTS  the test code itself (test programs and their fixtures, the targets
#                              named *_tests and *_testing) without optimisation; the code under
#                              test keeps its flags. Test bodies are large and run once: compiling
#                              them at -O0 takes about half the time and costs the run little.
#   QUORVEL_UNITY_TESTS        the largest test programs and the desktop core they test
#                              (QUORVEL_UNITY_TARGETS) compiled six sources to a unit, so the
#                              fixtures' headers and the templates they share are compiled once per
#                              batch. Their files, the core's own sources among them, keep their
#                              helpers in anonymous namespaces under names of their own for this.
#
# quorvel_speed_up_build() runs once at the end of the top-level CMakeLists.txt, over every target.

option(QUORVEL_PCH "Precompile the headers that most units include" OFF)
option(QUORVEL_UNOPTIMIZED_TESTS "Build the test code without optimisation" OFF)
option(QUORVEL_UNITY_TESTS "Build the desktop core and the largest test programs several sources per unit" OFF)

set(QUORVEL_UNITY_TARGETS quorvel_desktop_core quorvel_desktop_tests quorvel_cloud_e2e_tests
    quorvel_cloud_transport_tests)

# Test-only libraries whose names do not say so.
set(QUORVEL_TEST_CODE_TARGETS quorvel_cloud_test_server quorvel_text_picture quorvel_paste_target)

set(QUORVEL_PCH_STD <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <string> <string_view> <thread> <vector>)
set(QUORVEL_PCH_JSON <nlohmann/json.hpp>)
set(QUORVEL_PCH_ASIO <asio/any_io_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp>
    <asio/co_spawn.hpp> <asio/detached.hpp> <asio/executor_work_guard.hpp> <asio/post.hpp>
    <asio/use_awaitable.hpp>)
set(QUORVEL_PCH_TEST <gtest/gtest.h>)

function(quorvel_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvel_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quorvel_is_test_code target out)
  set(result OFF)
  if(target MATCHES "_tests$|_testing$" OR target IN_LIST QUORVEL_TEST_CODE_TARGETS)
    set(result ON)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(quorvel_speed_up_build)
  quorvel_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(dir MATCHES "/third_party/|/fuzz$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources units)
    if(units EQUAL 0)
      continue()
    endif()
    quorvel_is_test_code(${target} test_code)

    if(QUORVEL_UNOPTIMIZED_TESTS AND test_code)
      target_compile_options(${target} PRIVATE -O0)
    endif()
    if(QUORVEL_UNITY_TESTS AND target IN_LIST QUORVEL_UNITY_TARGETS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
      # A coroutine frame of a header's template that holds a test's lambda: GCC takes the test
      # file, included by the batch, for a header whose types must not have internal linkage.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()

    # A precompiled header costs about as much as three units to build: only targets with more
    # units than that get one. The store library's units are small and gain nothing.
    # Under ThreadSanitizer GCC 12 no longer keeps its false array-bounds and overflow reports on
    # the standard library's inlined string code to itself when that library is precompiled: there
    # only the unoptimised test code, which inlines none of it, gets the header.
    set(gains ON)
    if(dir MATCHES "/libs/clipboard-store$" AND NOT test_code)
      set(gains OFF)
    endif()
    if(QUORVEL_TSAN AND NOT test_code)
      set(gains OFF)
    endif()
    if(QUORVEL_PCH AND gains AND units GREATER 3)
      set(headers ${QUORVEL_PCH_STD})
      if(dir MATCHES "/apps/desktop/native|/services/sync")
        list(APPEND headers ${QUORVEL_PCH_JSON})
      endif()
      if(dir MATCHES "/apps/desktop/native")
        list(APPEND headers ${QUORVEL_PCH_ASIO})
      endif()
      if(test_code)
        list(APPEND headers ${QUORVEL_PCH_TEST})
      endif()
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()
