# The test grid program starts on loopback, takes its control commands and quits.
if(TARGET zoph-testgrid)
  add_test(NAME testgrid_program
           COMMAND bash -c "printf 'drop 0.5\\nsilent on\\nsilent off\\nquit\\n' | \"$0\" | grep -q '^simulator udp://127.0.0.1:[0-9]'"
                   $<TARGET_FILE:zoph-testgrid>)
  set_tests_properties(testgrid_program PROPERTIES LABELS integration TIMEOUT 30)
  # --help lists the control lines and exits without starting anything.
  add_test(NAME testgrid_help
           COMMAND bash -c "\"$0\" --help | grep -q '^  stall-teleport '" $<TARGET_FILE:zoph-testgrid>)
  set_tests_properties(testgrid_help PROPERTIES LABELS integration TIMEOUT 30)
endif()
