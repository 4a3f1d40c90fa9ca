# SQLCipher 4, built from the amalgamation that scripts/fetch-sqlcipher.sh puts in third_party/.
# Debian's libsqlcipher-dev is SQLCipher 3, too old for the store, so we compile our own.

set(QUORVEL_SQLCIPHER_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlcipher-amalgamation"
  CACHE PATH "Folder holding the SQLCipher amalgamation (sqlite3.c, sqlite3.h)")

if(NOT EXISTS "${QUORVEL_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${QUORVEL_SQLCIPHER_DIR}/sqlite3.h")
  message(FATAL_ERROR
    "The SQLCipher amalgamation is missing from ${QUORVEL_SQLCIPHER_DIR}.\n"
    "Run scripts/setup.sh (it fetches it), then configure again.")
endif()

find_package(Threads REQUIRED)

add_library(sqlcipher STATIC "${QUORVEL_SQLCIPHER_DIR}/sqlite3.c")
# SYSTEM: our code is built with -Wpedantic and must include sqlite3.h without its warnings.
target_include_directories(sqlcipher SYSTEM PUBLIC "${QUORVEL_SQLCIPHER_DIR}")
# SQLITE_HAS_CODEC is public because sqlite3.h declares sqlite3_key() only under it.
target_compile_definitions(sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    # Temporary tables and indices stay in memory, never in plaintext files beside the database.
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS5
    HAVE_STDINT_H=1
    SQLITE_OMIT_LOAD_EXTENSION
    # A double-quoted word is an identifier, never silently a string.
    SQLITE_DQS=0
    # SQLCipher would otherwise log its own errors (a wrong key's "hmac check failed") to the
    # standard error stream, which carries only the program's own lines.
    SQLCIPHER_OMIT_DEFAULT_LOGGING
    # The database's files are the user's alone, whatever the umask: SQLite sets a new database
    # file to exactly this mode and gives its -wal and -shm files the database file's mode.
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
)
# Third-party code: no warnings, optimised in every configuration, and not instrumented by the
# sanitizers (the runtime still checks every buffer our code hands it through its interceptors):
# this one large file then compiles in under a minute, and store tests stay fast.
target_compile_options(sqlcipher PRIVATE
  -w
  -fno-sanitize=all
  $<$<NOT:$<CONFIG:Release,MinSizeRel>>:-O2>
  $<$<CONFIG:Debug,RelWithDebInfo>:-g1>
)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)

# The search's folding table, written at build time from the trigram tokenizer of the SQLCipher
# built above, so that it always describes the engine the store runs on.
add_executable(search_folding_gen tools/search_folding_gen.cpp)
target_compile_options(search_folding_gen PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(search_folding_gen PRIVATE sqlcipher ICU::uc)
set(QUORVEL_SEARCH_FOLDING_TABLE ${CMAKE_CURRENT_BINARY_DIR}/search_folding_table.cpp)
add_custom_command(
  OUTPUT ${QUORVEL_SEARCH_FOLDING_TABLE}
  COMMAND search_folding_gen ${QUORVEL_SEARCH_FOLDING_TABLE}
  DEPENDS search_folding_gen
  COMMENT "Writing the search folding table from SQLCipher's trigram tokenizer"
  VERBATIM)

set(QUORVEL_STORE_SOURCES
  src/store/sqlite.cpp
  src/store/sqlite_heap.cpp
  src/store/schema.cpp
  src/store/schema_update.cpp
  src/store/item_row.cpp
  src/store/reading.cpp
  src/store/search.cpp
  src/store/search_bitmaps.cpp
  src/store/search_chunks.cpp
  src/store/search_upkeep.cpp
  src/store/search_phrase.cpp
  src/store/search_folding.cpp
  ${QUORVEL_SEARCH_FOLDING_TABLE}
  src/store/history_store.cpp
  src/store/shared_changes.cpp
  src/store/capture.cpp
  src/store/retention.cpp
  src/store/migration.cpp
  src/store/sync_state.cpp
  src/store/sync_outbox.cpp
  src/store/recent_captures.cpp
  src/store/capture_origins.cpp
  src/store/shared_sending.cpp
  src/store/shared_checks.cpp
  src/store/shared_receiving.cpp
  src/store/shared_rebuild.cpp
  src/store/metadata_joining.cpp
  src/store/groups.cpp
  src/store/ocr_queue.cpp
  src/store/text_edits.cpp
)

# The store on top of an SQLite: SQLCipher for the program, another engine for one test.
function(quorvel_store_library name sqlite)
  add_library(${name} STATIC ${QUORVEL_STORE_SOURCES})
  target_include_directories(${name} PUBLIC include PRIVATE ${QUORVEL_INTERNAL_INCLUDE})
  target_compile_options(${name} PRIVATE ${QUORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC quorvel_model ${sqlite} PRIVATE nlohmann_json::nlohmann_json)
endfunction()

quorvel_store_library(quorvel_store sqlcipher)

# Helpers shared by the store tests and the benchmarks (scratch stores, direct row writes, the
# general form of the search that the store's search is held to).
add_library(quorvel_store_testing STATIC
  testing/store_fixture.cpp
  testing/search_reference.cpp
  testing/fault_vfs.cpp
  testing/item_states.cpp
  testing/previous_index.cpp
  testing/previous_queue_form.cpp
  testing/rebuild_reference.cpp
)
target_include_directories(quorvel_store_testing PUBLIC testing src/store)
target_compile_options(quorvel_store_testing PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(quorvel_store_testing PUBLIC quorvel_store)

if(QUORVEL_TESTS)
  set(QUORVEL_STORE_TEST_SOURCES
    src/store/sqlcipher_test.cpp
    src/store/sqlite_test.cpp
    src/store/sqlite_heap_test.cpp
    src/store/schema_test.cpp
    src/store/reading_test.cpp
    src/store/search_index_test.cpp
    src/store/search_differential_test.cpp
    src/store/shared_changes_test.cpp
    src/store/queue_index_test.cpp
    src/store/sync_bookkeeping_test.cpp
    src/store/shared_receiving_test.cpp
    src/store/shared_rebuild_test.cpp
    src/store/metadata_joining_test.cpp
    src/store/capture_test.cpp
    src/store/retention_test.cpp
    src/store/opening_test.cpp
    src/store/recovery_test.cpp
    src/store/migration_test.cpp
    src/store/groups_test.cpp
    src/store/ocr_queue_test.cpp
    src/store/text_edits_test.cpp
    src/store/fault_sweep_test.cpp
    src/store/crash_test.cpp
  )
  add_executable(quorvel_store_tests ${QUORVEL_STORE_TEST_SOURCES})
  # Tests build rows with designated initialisers that leave the rest at their defaults.
  target_compile_options(quorvel_store_tests PRIVATE ${QUORVEL_WARNINGS} -Wno-missing-field-initializers)
  target_link_libraries(quorvel_store_tests PRIVATE quorvel_store_testing GTest::gtest GTest::gtest_main)
  # How many times the crash test kills its workload; the environment variable of the same name
  # overrides it for a longer run by hand.
  set(QUORVEL_CRASH_KILLS 60 CACHE STRING "Kills of the store crash test")
  target_compile_definitions(quorvel_store_tests PRIVATE QUORVEL_CRASH_KILLS=${QUORVEL_CRASH_KILLS})
  include(GoogleTest)
  gtest_discover_tests(quorvel_store_tests DISCOVERY_TIMEOUT 60)

  # The same store built on the system's SQLite, which has no SQLCipher: opening must refuse.
  find_package(SQLite3 REQUIRED)
  quorvel_store_library(quorvel_store_plain SQLite::SQLite3)
  add_executable(quorvel_store_plain_tests src/store/without_sqlcipher_test.cpp)
  target_compile_options(quorvel_store_plain_tests PRIVATE ${QUORVEL_WARNINGS})
  target_link_libraries(quorvel_store_plain_tests PRIVATE quorvel_store_plain GTest::gtest GTest::gtest_main)
  gtest_discover_tests(quorvel_store_plain_tests DISCOVERY_TIMEOUT 60)
endif()
