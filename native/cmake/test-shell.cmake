# The desktop window under a virtual display, on the fixture page (not the real front end).
add_executable(zoph-window-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell-window/main.cpp)
target_link_libraries(zoph-window-test PRIVATE zoph_window)
add_test(NAME shell_window
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell-window/run-under-xvfb
                 $<TARGET_FILE:zoph-window-test> ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/shell-page)
set_tests_properties(shell_window PROPERTIES LABELS integration TIMEOUT 180)
# The client's command line: --help prints the usage and exits 0; a mistake exits 2 with it.
add_test(NAME client_help
         COMMAND bash -c "h=$(\"$0\" --help) || exit 1; case \"$h\" in 'usage: zoph-client'*) ;; *) exit 1 ;; esac; e=$(\"$0\" --bogus 2>&1); test $? -eq 2 || exit 1; case \"$e\" in *'usage: zoph-client'*) exit 0 ;; esac; exit 1"
                 $<TARGET_FILE:zoph-client>)
set_tests_properties(client_help PROPERTIES LABELS integration TIMEOUT 30)
# The browser host maps none of the desktop window's libraries; the window loads its module.
add_test(NAME client_window_module
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell-window/client-libraries $<TARGET_FILE:zoph-client>)
set_tests_properties(client_window_module PROPERTIES LABELS integration TIMEOUT 120)
