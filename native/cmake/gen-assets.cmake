# The embedded front end: every file under src/ (brotli), the script hashes, the content policy
# (origins from the cache variables above) and the shell's page script.
set(ZOPH_FRONTEND_DIR ${ZOPH_ROOT}/src)
file(GLOB_RECURSE ZOPH_FRONTEND_FILES CONFIGURE_DEPENDS ${ZOPH_FRONTEND_DIR}/*)
set(ZOPH_BRIDGE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/page/bridge.js)
set(ZOPH_ASSETS_CPP ${GEN_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${ZOPH_ASSETS_CPP}
  COMMAND zoph-embed-assets
          --src ${ZOPH_FRONTEND_DIR} --bridge ${ZOPH_BRIDGE_SCRIPT} --out ${ZOPH_ASSETS_CPP}
          --version ${PROJECT_VERSION}
          --code-hosts "${ZOPH_CODE_HOST_ORIGINS}" --calendar "${ZOPH_CALENDAR_ORIGIN}" --ipc "${ZOPH_IPC_ORIGIN}"
          --statistics-origin "${ZOPH_STATISTICS_FEED_ORIGIN}"
  DEPENDS zoph-embed-assets ${ZOPH_FRONTEND_FILES} ${ZOPH_BRIDGE_SCRIPT}
  COMMENT "Embedding the front end"
  VERBATIM)
list(APPEND ZOPH_GENERATED_SOURCES ${ZOPH_ASSETS_CPP})
