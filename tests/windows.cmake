# The Windows build's program end to end under Wine: lumora.exe on the
# engine stand-in, driven over the engine's loopback control port by a
# native driver, its window reached through X (the run's Xvfb). The program
# runs in a Wine prefix of the build's own, made on the first run.
if(WIN32)
  foreach(needed IN ITEMS lumora flutter_engine voicebridge)
    if(NOT TARGET ${needed})
      message(FATAL_ERROR "tests/windows.cmake: the end-to-end run needs target ${needed}")
    endif()
  endforeach()
  set(WINDOWS_E2E ${CMAKE_CURRENT_LIST_DIR}/windows_host_e2e.py)
  foreach(case IN ITEMS
      test_starts_answers_a_channel_and_closes_cleanly
      test_missing_icon_ends_start_up_with_the_wrapped_error)
    add_test(NAME HostUnderWine.${case}
      COMMAND /usr/bin/python3 ${WINDOWS_E2E} ${LUMORA_DIST_DIR} HostUnderWine.${case})
    set_tests_properties(HostUnderWine.${case} PROPERTIES
      LABELS gui TIMEOUT 180 RESOURCE_LOCK display
      ENVIRONMENT "${LUMORA_PLATFORM_TEST_ENV};LUMORA_WINE_PREFIX=${CMAKE_BINARY_DIR}/wine-e2e")
  endforeach()
endif()
