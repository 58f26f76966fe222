# The test grid's login service, built into the unit tests so the login flow runs against it.
if(TARGET zoph_tests)
  target_sources(zoph_tests PRIVATE ${ZOPH_ROOT}/tests/grid/login_service.cpp)
  target_include_directories(zoph_tests PRIVATE ${ZOPH_ROOT}/tests/grid)
  target_compile_definitions(zoph_tests PRIVATE ZOPH_GRID_ACCOUNTS="${ZOPH_ROOT}/tests/grid/accounts.json")
endif()
