# The test grid's accounts file, for the login flow tests.
if(TARGET zoph_tests)
  target_compile_definitions(zoph_tests PRIVATE ZOPH_GRID_ACCOUNTS="${ZOPH_ROOT}/tests/grid/accounts.json")
endif()
