# Sanitizer builds run every test with the window-system suppressions of
# cmake/sanitizers (only outside libraries are named there, never our code),
# also when ctest is run without a preset.
set(LUMORA_SANITIZER_ENV "")
set(LUMORA_SANITIZER_GUI_ENV "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
  list(APPEND LUMORA_SANITIZER_ENV
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/sanitizers/tsan.supp")
endif()
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  list(APPEND LUMORA_SANITIZER_ENV
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/sanitizers/lsan.supp:print_suppressions=0")
  # Gui tests (and the program they start) leave their leak checks to the
  # unit tests: Mesa's driver is unloaded before the check and built without
  # frame pointers, so its leaks cannot be told apart from ours, and the slow
  # unwinder that could tell them apart deadlocks in the system unwinder
  # under load. Address errors are still caught there.
  set(LUMORA_SANITIZER_GUI_ENV "ASAN_OPTIONS=detect_leaks=0")
endif()

# Windows test programs run under Wine (the toolchain's emulator); its own
# diagnostics would bury the tests' output.
set(LUMORA_PLATFORM_TEST_ENV "")
# Build paths compiled into Windows tests: under Wine the Linux root is Z:.
set(LUMORA_TEST_PATH_PREFIX "")
if(WIN32)
  set(LUMORA_PLATFORM_TEST_ENV "WINEDEBUG=-all")
  set(LUMORA_TEST_PATH_PREFIX "Z:")
endif()

# lumora_add_test(NAME <name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...])
# One GoogleTest executable; every test case becomes a ctest test carrying
# the given labels (unit, gui, net, slow). Discovery runs at test time so a
# build never executes test binaries.
function(lumora_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  list(APPEND T_ENV ${LUMORA_SANITIZER_ENV} ${LUMORA_PLATFORM_TEST_ENV})
  if("gui" IN_LIST T_LABELS)
    list(APPEND T_ENV ${LUMORA_SANITIZER_GUI_ENV})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # gtest_discover_tests flattens list-valued properties (several labels or
  # environment entries), so the properties are applied by a script of our
  # own that runs after the discovered tests have been added.
  set(extra "")
  if("gui" IN_LIST T_LABELS)
    string(APPEND extra " RESOURCE_LOCK display")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS)
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${props_file}
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES\n"
    "    LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT} ENVIRONMENT \"${T_ENV}\"${extra})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# lumora_add_bench(NAME <name> SOURCES ... [LIBS ...])
function(lumora_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT LUMORA_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# lumora_add_fuzzer(NAME <name> SOURCES ... [LIBS ...])
# libFuzzer targets exist only in clang builds with LUMORA_FUZZ on (asan preset).
function(lumora_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT LUMORA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${F_NAME})
endfunction()

# lumora_deliverable(<target>): place a shipped binary in build/<preset>/dist,
# finding its sibling libraries there first.
function(lumora_deliverable target)
  if(WIN32)
    # Windows looks in the program's own folder first by itself.
    set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${LUMORA_DIST_DIR}
      LIBRARY_OUTPUT_DIRECTORY ${LUMORA_DIST_DIR}
      PREFIX "")
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${LUMORA_DIST_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${LUMORA_DIST_DIR}
    BUILD_RPATH "\$ORIGIN"
    # The linked libraries' folder (dist itself) as $ORIGIN too: no build
    # folder in a shipped binary.
    BUILD_RPATH_USE_ORIGIN ON
    INSTALL_RPATH "\$ORIGIN")
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()
