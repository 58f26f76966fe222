# The slpacket developer tool: decode, encode and its refusals.
if(TARGET slpacket)
  add_test(NAME slpacket_tool
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/slpacket/check.sh $<TARGET_FILE:slpacket>
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/opensim)
  set_tests_properties(slpacket_tool PROPERTIES LABELS integration)
endif()
