# Ways to build the sanitizer and thread-checking trees in less time, all off by default and
# switched on by those presets (the test command builds both trees; on a two-core machine the
# compiler is most of its time):
#
#   QUORVEL_PCH                precompiled headers: the standard library, the JSON library, Asio and
#                              GoogleTest, which nearly every unit of the desktop code and the tests
#                              parses again otherwise (not for the store library, whose units are
#                              small), built once for each kind of target and shared by the
#                              targets of that kind. The release tree stays without them.
#   QUORVEL_UNOPTIMIZED_TESTS  the test code itself (test programs and their fixtures, the targets
#                              named *_tests and *_testing) without optimisation; the code under
#                              test keeps its flags. Test bodies are large and run once: compiling
#                              them at -O0 takes about half the time and costs the run little.
#                              The benchmarks, never run in a sanitizer tree, are built at -O0
#                              there too.
#   QUORVEL_UNITY_TESTS        the largest test programs (the store's and the sync service's among
#                              them), the desktop core they test and the libraries under it (the
#                              data model, also as the fuzz targets build it, the store, the
#                              service's gateway, the Linux backend; all in QUORVEL_UNITY_TARGETS)
#                              compiled six sources to a unit, so the fixtures' headers and the
#                              templates they share are compiled once per batch. Their files, the
#                              core's own sources among them, keep their helpers in anonymous
#                              namespaces under names of their own for this, whatever the batches:
#                              no such name is in two files of one target (a helper several files
#                              need lives in the target's shared test support).
#
# quorvel_speed_up_build() runs once at the end of the top-level CMakeLists.txt, over every target.

option(QUORVEL_PCH "Precompile the headers that most units include" OFF)
option(QUORVEL_UNOPTIMIZED_TESTS "Build the test code without optimisation" OFF)
option(QUORVEL_UNITY_TESTS "Build the desktop core, the libraries under it and the largest test programs several sources per unit" OFF)

set(QUORVEL_UNITY_TARGETS quorvel_desktop_core quorvel_desktop_tests quorvel_cloud_e2e_tests
    quorvel_cloud_transport_tests quorvel_model quorvel_model_fuzz quorvel_model_tests quorvel_store
    quorvel_store_plain quorvel_store_tests quorvel_sync_gateway_core quorvel_sync_service_tests
    quorvel_linux_desktop)

# Test-only libraries whose names do not say so (the store built on plain SQLite only shows that it
# refuses to run there).
set(QUORVEL_TEST_CODE_TARGETS quorvel_cloud_test_server quorvel_text_picture quorvel_paste_target
    quorvel_store_plain)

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

# The definitions and options `target` compiles with: its own and those its libraries hand on
# (GoogleTest's, Asio's switches). GCC takes a precompiled header only where every macro it was
# built with is defined alike, so only targets with the same ones share one.
function(quorvel_definitions_of target out)
  set(definitions)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    if(current STREQUAL target)
      set(properties COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS
          INTERFACE_COMPILE_OPTIONS LINK_LIBRARIES)
    else()
      set(properties INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${current} ${property})
      if(NOT values)
        continue()
      endif()
      if(property MATCHES "LINK_LIBRARIES$")
        # A library linked privately ($<LINK_ONLY:...>) hands on no definitions.
        list(FILTER values EXCLUDE REGEX "^\\$<LINK_ONLY:")
        list(APPEND queue ${values})
      else()
        list(APPEND definitions ${values})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES definitions)
  list(SORT definitions)
  set(${out} "${definitions}" PARENT_SCOPE)
endfunction()

function(quorvel_speed_up_build)
  quorvel_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(QUORVEL_UNITY_TESTS AND target IN_LIST QUORVEL_UNITY_TARGETS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
      # A coroutine frame of a header's template that holds a test's lambda: GCC takes the test
      # file, included by the batch, for a header whose types must not have internal linkage.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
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
    # Benchmarks are timed from the release tree; a sanitizer tree only keeps them compiling.
    if(QUORVEL_UNOPTIMIZED_TESTS AND (QUORVEL_SANITIZE OR QUORVEL_TSAN) AND dir MATCHES "/bench$")
      target_compile_options(${target} PRIVATE -O0)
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
      set(kind std)
      if(dir MATCHES "/apps/desktop/native|/services/sync")
        list(APPEND headers ${QUORVEL_PCH_JSON})
        string(APPEND kind _json)
      endif()
      if(dir MATCHES "/apps/desktop/native")
        list(APPEND headers ${QUORVEL_PCH_ASIO})
        string(APPEND kind _asio)
      endif()
      if(test_code)
        list(APPEND headers ${QUORVEL_PCH_TEST})
        string(APPEND kind _test)
      endif()
      # Targets of one kind compile with the same flags; those that also have the same
      # definitions share the first one's header (a mismatch would fail the build: -Winvalid-pch
      # under -Werror).
      quorvel_definitions_of(${target} definitions)
      string(MD5 signature "${definitions}")
      string(APPEND kind _${signature})
      if(DEFINED pch_of_${kind})
        target_precompile_headers(${target} REUSE_FROM ${pch_of_${kind}})
      else()
        target_precompile_headers(${target} PRIVATE ${headers})
        set(pch_of_${kind} ${target})
      endif()
    endif()
  endforeach()
endfunction()
