# The host's main-thread hand-overs (posted engine tasks, platform-message
# round trips) against a bare condition-variable hand-off. Needs a display.
if(TARGET deskhost_flutter)
  pkg_check_modules(BENCH_HOST_GLFW QUIET IMPORTED_TARGET glfw3)
  if(BENCH_HOST_GLFW_FOUND)
    lumora_add_bench(NAME bench_host
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp
      LIBS deskhost_flutter deskhost_flutter_testing deskhost_internal PkgConfig::BENCH_HOST_GLFW)
  endif()
endif()
