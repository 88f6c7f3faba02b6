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

# What the ThreadSanitizer run (preset tsan) builds and runs: the native
# suites (label "tsan"), less those named in TAVIX_TSAN_EXCLUDED, each for
# its reason below. TSan sees only the code it instrumented: the WebRTC
# engine is a prebuilt archive whose locks, atomics and task queues it does
# not see, so an object handed from one of the engine's threads to one of
# ours looks unsynchronised to it. A suite that links the engine but runs
# none of its threads is in; one that hands data through them and reports
# races TSan cannot tell from real ones is out.
add_custom_target(tavix_tsan_suites)
#
# Qt and GLib are uninstrumented too, and their locks are their own futexes
# (QMutex, QWaitCondition, GMutex), which TSan does not see: every hand-off
# through Qt's posted events, its D-Bus and XCB reader threads or GDBus's
# worker looks to it like a race, inside those libraries and around the
# callbacks they run. Suppressing the libraries would hide our own code run
# from their event loops too, so the suites that run a real Qt event loop or
# AT-SPI over GDBus beside other threads are left out:
set(TAVIX_TSAN_EXCLUDED
  # the pages' menus and the single running instance in a real
  # QApplication (Qt's D-Bus thread, its XCB event reader)
  tavix_shell_qt_tests
  # the hover tab in the real Qt shell, driven from a test thread through
  # posted calls
  tavix_hover_tab_shell_tests
  # the focus check reads the focused field over AT-SPI (GDBus's worker
  # thread)
  tavix_input_focus_tests
  # the assistant's settings, reader, session, audio and topic suites run
  # Qt's D-Bus thread (its posted events) and libsecret over GObject beside
  # the engine's threads; the ducking and panel suites stay in
  tavix_ai_chat_tests tavix_ai_chat_reader_tests tavix_ai_chat_session_tests tavix_ai_chat_audio_tests
  tavix_ai_chat_topic_sfu_tests)
# The suites that link the engine and run its threads (the meeting, share
# path, remote control, room, room streams, native bindings, codecs,
# cryptor, camera, plugins, stats, trailer, subscriber, chat, engine, media
# and audio suites) are in, their reports read: the hand-offs of the engine,
# libavcodec and libpulse are named in scripts/tsan.supp and races and lock
# orders of ours are mended. The pointers' shell part runs the real Qt shell
# and is labelled "browser", so it stays out with the other browser suites.

# The suites' GoogleTest names in SOURCES (TEST, TEST_F, TEST_P, TYPED_TEST
# and TYPED_TEST_P), as a --gtest_filter expression that matches their cases
# and their parameterised and typed forms: the cases of one part of an
# executable that several parts share.
function(tavix_gtest_filter out)
  set(patterns)
  foreach(source IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    file(STRINGS ${source} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      if(NOT suite STREQUAL line)
        list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# A test executable compiles its sources in batches (cmake/TavixUnity.cmake):
# a test file spends most of its compile in the headers it shares with its
# neighbours (Asio, Beast, the engine's, GoogleTest's), and four test files
# of tests/commands compiled as one took a third of the time they took one by
# one. A test file whose names clash with a neighbour's is renamed or, where
# the clash is the point, given SKIP_UNITY_BUILD_INCLUSION.
# TAVIX_TEST_UNITY=OFF compiles them one by one.
option(TAVIX_TEST_UNITY "Compile each test executable's sources in batches" ON)
set(TAVIX_TEST_UNITY_BATCH 4 CACHE STRING "Test sources compiled together in one batch")
function(tavix_test_unity target)
  if(TAVIX_TEST_UNITY)
    tavix_unity(${target} ${TAVIX_TEST_UNITY_BATCH} "test sources")
  endif()
endfunction()

# A test executable that starts other executables of the build (the app, a
# test client) needs them built before it runs, not before it compiles:
# add_dependencies holds back every source of the test until they have
# linked, and the app links last of all its libraries, so the end-to-end
# suites' sources, the longest of any to compile, waited for it and ran at
# the build's end with the cores idle around them. The executables named
# here are built before the test links; its sources compile beside them.
function(tavix_test_runs target)
  foreach(exe IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${exe}>)
  endforeach()
endfunction()

# A GoogleTest suite:
#   tavix_test(NAME SOURCES ... DEPS ... [IN executable] [LABELS ...] [TIMEOUT s] [WHOLE_TIMEOUT s]
#              [PROCESSORS n] [COST n] [WHOLE_COST n] [NO_WHOLE_PROCESS] [RATE_CASES case-prefix ...])
# Each test case is its own CTest test (one process per case), labelled
# "gtest" beside LABELS. The suite also runs once as a whole process (CTest
# test NAME, label "whole_process"): faults at exit (static destructors,
# threads still running, leaks under AddressSanitizer) and one case disturbing
# the next only show there. WHOLE_TIMEOUT bounds that run (default 600 s);
# PROCESSORS is what CTest counts each case as against its -j (default 1).
# COST is the order CTest starts the cases in, before it has timed them
# (a fresh tree): the highest first. The end-to-end cases (COST 60, tens of
# seconds each, three processors) and the whole-process runs (COST 30) start
# first and the short cases fill the cores around them (WHOLE_COST puts a
# whole-process run that outlasts them all before them); in the order the
# folders are added, the end-to-end suites came last, where only a few of
# them at a time were left to fill the machine.
#
# A suite is its own executable NAME, or, with IN, a part of a shared
# executable (named by every part that shares it, and by no suite): the suites of one test folder share one, so that the
# libraries they have in common are linked once, not once a suite (a link of
# a test executable carries the whole WebRTC engine). Each part keeps its own
# cases (found by the GoogleTest suite names in its SOURCES), labels, time
# limits and whole-process run, so CTest sees the same tests either way.
# What a part adds to the executable's build (definitions, options,
# dependencies) is set on the executable, and so is shared by its parts.
function(tavix_test name)
  cmake_parse_arguments(ARG "NO_WHOLE_PROCESS" "IN;TIMEOUT;WHOLE_TIMEOUT;WHOLE_COST;PROCESSORS;COST"
    "SOURCES;DEPS;LABELS;RATE_CASES" ${ARGN})
  set(exe ${name})
  if(ARG_IN)
    set(exe ${ARG_IN})
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe} ${ARG_SOURCES})
    tavix_warnings(${exe})
    tavix_test_unity(${exe})
    # The product code a test runs is the release build's own (-O2); the
    # test code around it needs no more than -O1, which compiles a test
    # batch in four fifths of the time. (The benchmarks keep -O2.) At -O1
    # g++ 12 takes a std::optional's engaged value for one that may be
    # uninitialised (it cannot follow the flag); the product's own code
    # keeps that warning at -O2.
    target_compile_options(${exe} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-Wno-maybe-uninitialized>")
    target_link_libraries(${exe} PRIVATE tavix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    # The support library's X helpers start the test X client.
    tavix_test_runs(${exe} tavix_test_x_client)
    if(ARG_IN)
      set_property(TARGET ${exe} PROPERTY TAVIX_SHARED_SUITES ON)
    endif()
  else()
    # Every part of a shared executable names it with IN: a part that owned
    # it unfiltered would take the other parts' cases for its own.
    get_property(shared TARGET ${exe} PROPERTY TAVIX_SHARED_SUITES)
    if(NOT ARG_IN OR NOT shared)
      message(FATAL_ERROR "tavix_test(${name}): ${exe} is already a target; the suites that share an executable each name it with IN")
    endif()
    target_sources(${exe} PRIVATE ${ARG_SOURCES})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_WHOLE_TIMEOUT)
    set(ARG_WHOLE_TIMEOUT 600)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  set(labels ${ARG_LABELS} gtest)
  if(NOT "browser" IN_LIST labels)
    list(APPEND labels native)
    if(NOT name IN_LIST TAVIX_TSAN_EXCLUDED AND NOT exe IN_LIST TAVIX_TSAN_EXCLUDED)
      list(APPEND labels tsan)
      add_dependencies(tavix_tsan_suites ${exe})
    endif()
  endif()
  # The part's own cases. Its suite names must be its own: a name two parts
  # share would give CTest the same case twice.
  set(filter_args)
  set(whole_args)
  if(ARG_IN)
    tavix_gtest_filter(filter ${ARG_SOURCES})
    if(filter STREQUAL "")
      message(FATAL_ERROR "tavix_test(${name}): no TEST, TEST_F or TEST_P in its SOURCES")
    endif()
    get_property(taken TARGET ${exe} PROPERTY TAVIX_SUITE_PATTERNS)
    string(REPLACE ":" ";" mine "${filter}")
    foreach(pattern IN LISTS mine)
      if(pattern IN_LIST taken)
        message(FATAL_ERROR "tavix_test(${name}): '${pattern}' is a suite of another part of ${exe}")
      endif()
    endforeach()
    set_property(TARGET ${exe} APPEND PROPERTY TAVIX_SUITE_PATTERNS ${mine})
    set(filter_args TEST_FILTER "${filter}")
    set(whole_args "--gtest_filter=${filter}")
  endif()
  gtest_discover_tests(${exe}
    ${filter_args}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_cases
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS} COST ${ARG_COST})
  # The discovery flattens a list of labels into separate arguments, so the
  # labels are set by a file CTest reads after the discovered cases.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file} "if(DEFINED ${name}_cases)\n"
    "  set_tests_properties(\${${name}_cases} PROPERTIES LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  # Cases whose bound is a rate or a period (RATE_CASES, by name prefix) are
  # labelled "rate" too, which both sanitizer runs leave out (their test
  # presets): the sanitizers' slowdown is what they would measure there (the
  # still window's refresh missed its bound under AddressSanitizer too). The
  # suite's other cases still run those threads under them. (CTest adds
  # labels to a case's; it cannot take one away.)
  if(ARG_RATE_CASES)
    tavix_case_rule(${name} rate "LABELS rate" ${ARG_RATE_CASES})
  endif()
  if(NOT "browser" IN_LIST labels)
    add_dependencies(tavix_native_suites ${exe})
  endif()
  if(NOT ARG_NO_WHOLE_PROCESS)
    add_test(NAME ${name} COMMAND ${exe} ${whole_args})
    if(NOT ARG_WHOLE_COST)
      set(ARG_WHOLE_COST 30)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_WHOLE_TIMEOUT} LABELS "${labels};whole_process"
      COST ${ARG_WHOLE_COST})
  endif()
endfunction()

# Gives the discovered cases of executable `name` whose names begin with one
# of the prefixes the test properties `properties`, through a file CTest
# reads after the cases (named after `rule`).
function(tavix_case_rule name rule properties)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_${rule}.cmake)
  file(WRITE ${file} "if(DEFINED ${name}_cases)\n"
    "  foreach(case IN LISTS ${name}_cases)\n")
  foreach(prefix ${ARGN})
    file(APPEND ${file} "    string(FIND \"\${case}\" [==[${prefix}]==] at)\n"
      "    if(at EQUAL 0)\n"
      "      set_tests_properties(\"\${case}\" PROPERTIES ${properties})\n"
      "    endif()\n")
  endforeach()
  file(APPEND ${file} "  endforeach()\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# An end-to-end test executable over the real app:
#   tavix_e2e_test(NAME SOURCES ... DEPS ... [SUPPORT ...] [APP target] [DEFINITIONS ...] [NEEDS ...]
#                  [LABELS ...] [TIMEOUT s] [SERIAL case-prefix ...] [SANITIZED]
#                  [SANITIZED_CASES case-prefix ...])
# A tavix_test, one process per case only, with the harness's launcher and
# remote-debugging client (and SUPPORT's other sources of tests/support/e2e,
# by base name), the source tree on the include path, the app (APP, tavix by
# default) and the test servers' folders named to the code beside
# DEFINITIONS, and the app, the test X client and NEEDS built first. The
# cases whose names begin with a SERIAL prefix measure throughput against a
# goal (frames a second, a bitrate): CTest runs each alone, since beside
# other heavy cases they would measure the machine's load, not the product;
# they are labelled "serial" too, so that scripts/test can run them when
# nothing else runs, not even a build.
# Each case counts as three processors against CTest's -j: it runs the app
# (the shell and its web engine's processes), most often two of them with a
# media server, a backend and a display; counted as one, a full run put
# load 35 on 15 cores and their input, frame and chat timings failed.
# SANITIZED puts the suite in the sanitizer run too (label "sanitized");
# SANITIZED_CASES only the cases whose names begin with one of its prefixes,
# where the others measure throughput or memory, which the sanitizers change.
function(tavix_e2e_test name)
  cmake_parse_arguments(ARG "SANITIZED" "TIMEOUT;APP"
    "SOURCES;DEPS;LABELS;SUPPORT;DEFINITIONS;NEEDS;SERIAL;SANITIZED_CASES" ${ARGN})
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
  tavix_test(${name} SOURCES ${sources} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ${timeout} PROCESSORS 3 COST 60
    NO_WHOLE_PROCESS)
  if(ARG_SERIAL)
    tavix_case_rule(${name} serial "RUN_SERIAL TRUE LABELS serial" ${ARG_SERIAL})
  endif()
  if(ARG_SANITIZED_CASES)
    # The labels tavix_test gave the case, and "sanitized" (CTest's script
    # mode sets test properties but cannot append to them).
    set(case_labels ${ARG_LABELS} gtest sanitized)
    tavix_case_rule(${name} sanitized "LABELS [==[${case_labels}]==]" ${ARG_SANITIZED_CASES})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TAVIX_BINARY="$<TARGET_FILE:${ARG_APP}>"
    TAVIX_BACKEND_SERVER_DIR="${PROJECT_SOURCE_DIR}/tests/servers/backend"
    TAVIX_SFU_DIR="${PROJECT_SOURCE_DIR}/tests/servers/sfu"
    TAVIX_NETNS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/e2e/in-private-netns.sh"
    ${ARG_DEFINITIONS})
  # g++ 12 takes the coroutine frames' sized delete for a mismatch.
  target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
  tavix_test_runs(${name} ${ARG_APP} ${ARG_NEEDS})
  if(ARG_SANITIZED OR ARG_SANITIZED_CASES)
    add_dependencies(tavix_sanitized_suites ${name})
  endif()
endfunction()
