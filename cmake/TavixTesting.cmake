include(GoogleTest)

# Every test executable that drives no browser (no label "browser"): what the
# sanitizer run of scripts/test builds and runs, without the Qt WebEngine
# shell, Chromium and the benchmarks.
add_custom_target(tavix_native_suites)

# One test executable per library:
#   tavix_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [WHOLE_TIMEOUT s] [NO_WHOLE_PROCESS])
# Each test case is its own CTest test (one process per case), labelled
# "gtest" beside LABELS. The executable also runs once as a whole process
# (CTest test NAME, label "whole_process"): faults at exit (static destructors,
# threads still running, leaks under AddressSanitizer) and one case disturbing
# the next only show there. WHOLE_TIMEOUT bounds that run (default 600 s).
function(tavix_test name)
  cmake_parse_arguments(ARG "NO_WHOLE_PROCESS" "TIMEOUT;WHOLE_TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tavix_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_WHOLE_TIMEOUT)
    set(ARG_WHOLE_TIMEOUT 600)
  endif()
  set(labels ${ARG_LABELS} gtest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_cases
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The discovery flattens a list of labels into separate arguments, so the
  # labels are set by a file CTest reads after the discovered cases.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file} "if(DEFINED ${name}_cases)\n"
    "  set_tests_properties(\${${name}_cases} PROPERTIES LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  if(NOT "browser" IN_LIST labels)
    add_dependencies(tavix_native_suites ${name})
  endif()
  if(NOT ARG_NO_WHOLE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_WHOLE_TIMEOUT} LABELS "${labels};whole_process")
  endif()
endfunction()
