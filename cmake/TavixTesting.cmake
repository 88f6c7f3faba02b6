include(GoogleTest)

# Every test executable that drives no browser (no label "browser", label
# "native" instead), without the Qt WebEngine shell, Chromium and the
# benchmarks.
add_custom_target(tavix_native_suites)
# What the sanitizer run of scripts/test builds and runs: the native suites
# and the end-to-end suites marked SANITIZED (label "sanitized"), which run
# the app itself under the sanitizers beside uninstrumented browser processes.
add_custom_target(tavix_sanitized_suites)
add_dependencies(tavix_sanitized_suites tavix_native_suites)

# One test executable per library:
#   tavix_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [WHOLE_TIMEOUT s] [PROCESSORS n]
#              [NO_WHOLE_PROCESS])
# Each test case is its own CTest test (one process per case), labelled
# "gtest" beside LABELS. The executable also runs once as a whole process
# (CTest test NAME, label "whole_process"): faults at exit (static destructors,
# threads still running, leaks under AddressSanitizer) and one case disturbing
# the next only show there. WHOLE_TIMEOUT bounds that run (default 600 s);
# PROCESSORS is what CTest counts each case as against its -j (default 1).
function(tavix_test name)
  cmake_parse_arguments(ARG "NO_WHOLE_PROCESS" "TIMEOUT;WHOLE_TIMEOUT;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tavix_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_WHOLE_TIMEOUT)
    set(ARG_WHOLE_TIMEOUT 600)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  set(labels ${ARG_LABELS} gtest)
  if(NOT "browser" IN_LIST labels)
    list(APPEND labels native)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_cases
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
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

# An end-to-end test executable over the real app:
#   tavix_e2e_test(NAME SOURCES ... DEPS ... [SUPPORT ...] [APP target] [DEFINITIONS ...] [NEEDS ...]
#                  [LABELS ...] [TIMEOUT s] [SERIAL case-prefix ...] [SANITIZED])
# A tavix_test, one process per case only, with the harness's launcher and
# remote-debugging client (and SUPPORT's other sources of tests/support/e2e,
# by base name), the source tree on the include path, the app (APP, tavix by
# default) and the test servers' folders named to the code beside
# DEFINITIONS, and the app, the test X client and NEEDS built first. The
# cases whose names begin with a SERIAL prefix measure throughput against a
# goal (frames a second, a bitrate): CTest runs each alone, since beside
# other heavy cases they would measure the machine's load, not the product.
# Each case counts as three processors against CTest's -j: it runs the app
# (the shell and its web engine's processes), most often two of them with a
# media server, a backend and a display; counted as one, a full run put
# load 35 on 15 cores and their input, frame and chat timings failed.
# SANITIZED puts the suite in the sanitizer run too (label "sanitized").
function(tavix_e2e_test name)
  cmake_parse_arguments(ARG "SANITIZED" "TIMEOUT;APP" "SOURCES;DEPS;LABELS;SUPPORT;DEFINITIONS;NEEDS;SERIAL" ${ARGN})
  if(NOT ARG_APP)
    set(ARG_APP tavix)
  endif()
  set(sources ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/e2e/app_process.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/e2e/cdp_client.cpp)
  foreach(support ${ARG_SUPPORT})
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/support/e2e/${support}.cpp)
  endforeach()
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SANITIZED)
    list(APPEND ARG_LABELS sanitized)
  endif()
  tavix_test(${name} SOURCES ${sources} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ${timeout} PROCESSORS 3
    NO_WHOLE_PROCESS)
  if(ARG_SERIAL)
    set(serial_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_serial.cmake)
    file(WRITE ${serial_file} "if(DEFINED ${name}_cases)\n"
      "  foreach(case IN LISTS ${name}_cases)\n")
    foreach(prefix ${ARG_SERIAL})
      file(APPEND ${serial_file} "    string(FIND \"\${case}\" [==[${prefix}]==] at)\n"
        "    if(at EQUAL 0)\n"
        "      set_tests_properties(\"\${case}\" PROPERTIES RUN_SERIAL TRUE)\n"
        "    endif()\n")
    endforeach()
    file(APPEND ${serial_file} "  endforeach()\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${serial_file})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TAVIX_BINARY="$<TARGET_FILE:${ARG_APP}>"
    TAVIX_BACKEND_SERVER_DIR="${PROJECT_SOURCE_DIR}/tests/servers/backend"
    TAVIX_SFU_DIR="${PROJECT_SOURCE_DIR}/tests/servers/sfu"
    TAVIX_NETNS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/e2e/in-private-netns.sh"
    ${ARG_DEFINITIONS})
  # g++ 12 takes the coroutine frames' sized delete for a mismatch.
  target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
  add_dependencies(${name} ${ARG_APP} tavix_test_x_client ${ARG_NEEDS})
  if(ARG_SANITIZED)
    add_dependencies(tavix_sanitized_suites ${name})
  endif()
endfunction()
