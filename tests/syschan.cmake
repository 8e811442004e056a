# The built-in system channels of the real lumora program on the stand-in
# engine: clipboard, title, lifecycle and the start-up route.
if(TARGET host_harness)
  find_package(X11 REQUIRED)
  lumora_add_test(NAME host_syschan_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_syschan_test.cpp ${CMAKE_CURRENT_LIST_DIR}/host_syschan_wm.cpp
    LIBS host_harness X11::X11
    LABELS gui
    TIMEOUT 180)
endif()
