# quarnel_package(NAME [DEPS target...] [TEST_DEPS target...])
#
# One package = one folder under src/, one namespace quarnel::NAME and one static library
# quarnel_NAME (alias quarnel::NAME). Every *.cpp beside the CMakeLists.txt that is not a
# *_test.cpp goes into the library; the *_test.cpp files form one GoogleTest program NAME_test,
# registered with CTest as NAME (quarnel_test).
#
# The library's files compile QUARNEL_LIBRARY_BATCH to an object (a unity build): each batch
# reads the package's headers and the libraries' (Boost, OpenSSL, fmt) once for all its files,
# and those headers were most of what a library file cost. File-local names (anonymous
# namespaces, `static`, namespace-scope constants) must therefore differ between the files of
# one package, or be one shared definition in the package's internal/. Eight to a batch took a
# fifth less CPU than four, and its heaviest batch still takes less than the sibling client,
# which compiles alone.
set(QUARNEL_LIBRARY_BATCH 8 CACHE STRING "Source files per unity batch of the program's libraries")
function(quarnel_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  add_library(quarnel_${name} STATIC ${sources})
  add_library(quarnel::${name} ALIAS quarnel_${name})
  set_target_properties(quarnel_${name} PROPERTIES
                        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARNEL_LIBRARY_BATCH})
  target_include_directories(quarnel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quarnel_${name} PUBLIC ${PKG_DEPS} Threads::Threads)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE quarnel_${name} ${PKG_TEST_DEPS}
                          GTest::gmock quarnel_test_main)
    quarnel_test_build(${name}_test)
    if(name IN_LIST QUARNEL_THREADED_PACKAGES)
      quarnel_test(NAME ${name} COMMAND ${name}_test TIMEOUT 600 THREADED)
    else()
      quarnel_test(NAME ${name} COMMAND ${name}_test TIMEOUT 600)
    endif()
  endif()
endfunction()

# A test that skipped itself (GTEST_SKIP: without root, Chromium or nft) is reported by CTest as
# skipped, not passed: a test program links quarnel_test_main (tests/support/test_main.cpp),
# whose main then exits with QUARNEL_TEST_SKIPPED when nothing failed. Every CTest entry is
# registered with QUARNEL_TEST_PROPERTIES: through quarnel_test, or given to
# gtest_discover_tests for one entry per case. `make test` with CI set fails when one skipped.
set(QUARNEL_TEST_SKIPPED 77)
set(QUARNEL_TEST_PROPERTIES SKIP_RETURN_CODE ${QUARNEL_TEST_SKIPPED})

# Which tests a tree builds with `all` and registers with CTest (QUARNEL_TESTS): every one; only
# the tests of the packages whose code starts or serves threads (QUARNEL_THREADED_PACKAGES), which
# `make test` builds and runs in the ThreadSanitizer tree; or only the others, which it builds and
# runs in the plain tree. A test of the other kind stays a target, built by name, and the layer
# check and the thread-safety analysis still read its sources. The target `test-programs` builds
# the programs of the tests registered.
set(QUARNEL_TESTS all CACHE STRING "Tests registered and built by all: all, threaded or unthreaded")
set_property(CACHE QUARNEL_TESTS PROPERTY STRINGS all threaded unthreaded)
if(NOT QUARNEL_TESTS MATCHES "^(all|threaded|unthreaded)$")
  message(FATAL_ERROR "QUARNEL_TESTS must be all, threaded or unthreaded")
endif()
set(QUARNEL_THREADED_PACKAGES base http store logfile update printers discover uplink fiscal hub
    lan console lanca publicname peers pages control tray app)
add_custom_target(test-programs)

# quarnel_tests_here(out [THREADED]): whether this tree registers tests of that kind.
function(quarnel_tests_here out)
  cmake_parse_arguments(HERE "THREADED" "" "" ${ARGN})
  if(HERE_THREADED)
    set(other unthreaded)
  else()
    set(other threaded)
  endif()
  if(QUARNEL_TESTS STREQUAL other)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# quarnel_test(NAME name COMMAND program [arg...] [TIMEOUT seconds] [COST cost] [THREADED])
# THREADED: a test of a package whose code starts or serves threads (see QUARNEL_TESTS).
function(quarnel_test)
  cmake_parse_arguments(TEST "THREADED" "NAME;TIMEOUT;COST" "COMMAND" ${ARGN})
  list(GET TEST_COMMAND 0 program)
  if(TEST_THREADED)
    quarnel_tests_here(here THREADED)
  else()
    quarnel_tests_here(here)
  endif()
  if(NOT here)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    return()
  endif()
  if(TARGET ${program})
    add_dependencies(test-programs ${program})
  endif()
  add_test(NAME ${TEST_NAME} COMMAND ${TEST_COMMAND})
  set(properties ${QUARNEL_TEST_PROPERTIES})
  if(TEST_TIMEOUT)
    list(APPEND properties TIMEOUT ${TEST_TIMEOUT})
  endif()
  if(TEST_COST)
    list(APPEND properties COST ${TEST_COST})
  endif()
  set_tests_properties(${TEST_NAME} PROPERTIES ${properties})
endfunction()

# quarnel_test_build(target...): tests and what only tests link compile at -O1 -g1. They are built
# far more often than they run long, and at -O2 -g they took most of the build's time; -O1 keeps
# them quick enough to run and -g1 keeps the line tables a failure's stack needs. The program and
# the benchmarks keep the build type's flags. (The options come after the build type's, so win.)
function(quarnel_test_build)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O1 -g1)
    # A test program's files compile four to an object: GoogleTest's and the package's headers
    # are read once for the four, which takes about two fifths off the tests' compile time.
    # Helpers of one test file that share a name with another's must be renamed or shared.
    if(target MATCHES "_test$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    endif()
  endforeach()
endfunction()
