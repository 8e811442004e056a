# The bare GLFW program scripts/first_frame times beside lumora's first frame
# (not a benchmark suite: scripts/bench runs only bench_* programs).
if(NOT WIN32)
  pkg_check_modules(FIRST_FRAME_GLFW QUIET IMPORTED_TARGET glfw3)
  if(FIRST_FRAME_GLFW_FOUND)
    add_executable(first_frame_glfw ${CMAKE_CURRENT_LIST_DIR}/first_frame_glfw.cpp)
    target_link_libraries(first_frame_glfw PRIVATE PkgConfig::FIRST_FRAME_GLFW)
  endif()
endif()
