# The published plugins answered by the real lumora program: preferences
# across a restart, folders, package information, the URL opener, SQLite and
# the image picker's file chooser driven through the window system; and the
# application's screen the engine stand-in draws.
if(TARGET host_harness)
  lumora_add_test(NAME host_published_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_published_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
  lumora_add_test(NAME host_screen_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_screen_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
endif()
