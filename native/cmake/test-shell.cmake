# The desktop window under a virtual display, on the fixture page (not the real front end).
add_executable(zoph-window-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell-window/main.cpp)
target_link_libraries(zoph-window-test PRIVATE zoph_core)
add_test(NAME shell_window
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell-window/run-under-xvfb
                 $<TARGET_FILE:zoph-window-test> ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/shell-page)
set_tests_properties(shell_window PROPERTIES LABELS integration TIMEOUT 180)
