# Integration tests of the lumora host program on the stand-in engine.
# The harness runs the Linux program under X; the Windows build has its own
# driver (windows.cmake).
if(NOT WIN32 AND TARGET lumora AND TARGET flutter_engine)
  find_package(X11 REQUIRED)

  add_executable(host_close_window ${CMAKE_CURRENT_LIST_DIR}/host_close_window.cpp)
  target_link_libraries(host_close_window PRIVATE X11::X11)

  add_library(host_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/host_harness.cpp)
  target_include_directories(host_harness PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(host_harness PUBLIC lumora_testing GTest::gtest Threads::Threads)
  target_compile_definitions(host_harness PRIVATE
    LUMORA_DIST_DIR="${LUMORA_DIST_DIR}"
    HOST_CLOSE_WINDOW="$<TARGET_FILE:host_close_window>")
  add_dependencies(host_harness host_close_window lumora flutter_engine)
  # Every host test file: RapidJSON checks fail the test instead of aborting
  # the binary, and RapidJSON 1.1's internal stack, which offsets a null
  # pointer on its first growth (harmless, but UBSan stops on it), has only
  # that check off. Both reach only these test files, never the host.
  target_compile_options(host_harness PUBLIC
    "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/host_json_assert.h"
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=pointer-overflow>)

  lumora_add_test(NAME host_startup_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_startup_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
  lumora_add_test(NAME host_pointer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_pointer_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
endif()
