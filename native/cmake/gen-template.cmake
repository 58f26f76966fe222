# The message template, embedded in the executable as a byte array (generated at build time).
set(ZOPH_TEMPLATE_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/data/message_template.msg)
set(ZOPH_TEMPLATE_CPP ${GEN_DIR}/message_template_data.cpp)
add_custom_command(
  OUTPUT ${ZOPH_TEMPLATE_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ZOPH_TEMPLATE_SOURCE} -DOUTPUT=${ZOPH_TEMPLATE_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed-bytes.cmake
  DEPENDS ${ZOPH_TEMPLATE_SOURCE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed-bytes.cmake
  COMMENT "Embedding the message template"
  VERBATIM)
list(APPEND ZOPH_GENERATED_SOURCES ${ZOPH_TEMPLATE_CPP})
