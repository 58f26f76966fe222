# The test grid program starts on loopback, takes every control command of the script and quits.
if(TARGET zoph-testgrid)
  add_test(NAME testgrid_program
           COMMAND bash ${ZOPH_ROOT}/tests/grid/program-check.sh $<TARGET_FILE:zoph-testgrid>)
  set_tests_properties(testgrid_program PROPERTIES LABELS integration TIMEOUT 30)
  # --help lists the control lines and exits without starting anything.
  add_test(NAME testgrid_help
           COMMAND bash -c "\"$0\" --help | grep -q '^  stall-teleport '" $<TARGET_FILE:zoph-testgrid>)
  set_tests_properties(testgrid_help PROPERTIES LABELS integration TIMEOUT 30)
endif()
