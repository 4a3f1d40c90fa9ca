# Fuzz targets for the readers of outside input. They are built with GCC and its sanitizers, with
# comparison tracing for libFuzzer's value profile, and linked with clang's libFuzzer runtime.
include_guard(GLOBAL)

execute_process(
  COMMAND clang -print-file-name=libclang_rt.fuzzer-x86_64.a
  OUTPUT_VARIABLE QUORVEL_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QUORVEL_LIBFUZZER OR NOT EXISTS "${QUORVEL_LIBFUZZER}")
  message(FATAL_ERROR "libFuzzer runtime not found; run scripts/setup.sh (Debian packages clang, libclang-rt-14-dev)")
endif()
set(QUORVEL_LIBFUZZER "${QUORVEL_LIBFUZZER}" CACHE INTERNAL "clang's libFuzzer runtime")
set(QUORVEL_FUZZ_SUPPORT ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "the fuzz targets' shared support")
set(QUORVEL_FUZZ_RUNS 20000 CACHE STRING "Runs of each fuzz target in the test suite")

# quorvel_fuzz_target(<name> RUNS <n> LIBRARIES <libs...> [OPTIONS <libFuzzer options...>])
# builds <name>_fuzz from <name>_fuzz.cpp in the calling folder and registers the test fuzz.<name>,
# which runs it <n> times over corpus/<name> of that folder.
function(quorvel_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "RUNS" "LIBRARIES;OPTIONS")
  add_executable(${name}_fuzz ${name}_fuzz.cpp ${QUORVEL_FUZZ_SUPPORT}/fuzz_support.cpp)
  target_include_directories(${name}_fuzz PRIVATE ${QUORVEL_FUZZ_SUPPORT})
  target_compile_options(${name}_fuzz PRIVATE ${QUORVEL_WARNINGS} -fsanitize-coverage=trace-cmp)
  target_link_libraries(${name}_fuzz PRIVATE ${FUZZ_LIBRARIES} ${QUORVEL_LIBFUZZER} pthread)
  add_test(NAME fuzz.${name}
           COMMAND ${QUORVEL_FUZZ_SUPPORT}/run_fuzzer.sh $<TARGET_FILE:${name}_fuzz>
                   ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${FUZZ_RUNS} ${FUZZ_OPTIONS})
endfunction()
