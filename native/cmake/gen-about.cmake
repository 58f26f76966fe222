# The about pane's data: the four documents, the package lists and the facts of this build, plus
# the people, links and update service of this distribution (cache variables, so a packager sets
# them without touching code).
set(ZOPH_ABOUT_PRODUCT_NAME "Zoph Client" CACHE STRING "Product name of the about pane")
set(ZOPH_ABOUT_AUTHOR "The Zoph Client developers" CACHE STRING "Author shown in the about pane")
set(ZOPH_ABOUT_HOMEPAGE "https://github.com/zophclient/zoph-client" CACHE STRING "The project's public page")
set(ZOPH_ABOUT_DEDICATION "For Mireille Ondaatje, who first walked the grid with me." CACHE STRING "Dedication line of the about pane")
set(ZOPH_ABOUT_CONTACT_ID "5d1f6a0e-3c47-4b8e-9a2d-7e6b0c4f1a93" CACHE STRING "In-world avatar id of the author")
set(ZOPH_ABOUT_CONTACT_LABEL "Zoph Support" CACHE STRING "Label of the author's in-world contact")
# Update service: endpoint URLs (";"-separated, may hold {{target}} {{arch}} {{current_version}}
# {{bundle_type}}) and the minisign public key (base64 text of its second line). Both empty: no updates.
set(ZOPH_UPDATE_ENDPOINTS "" CACHE STRING "Update manifest URLs, separated by ;")
set(ZOPH_UPDATE_PUBKEY "" CACHE STRING "minisign public key of release packages")

# Debian packages the core links against; their installed versions go into the lock file.
set(ZOPH_NATIVE_PACKAGES
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev
  libpcre2-dev libssl-dev libsodium-dev libbrotli-dev libwebkit2gtk-4.1-dev libgtk-3-dev)
set(ZOPH_NATIVE_LOCK ${GEN_DIR}/native-packages.lock)
add_custom_command(
  OUTPUT ${ZOPH_NATIVE_LOCK}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ZOPH_NATIVE_LOCK} "-DPACKAGES=${ZOPH_NATIVE_PACKAGES}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/native-lock.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/native-lock.cmake
  COMMENT "Writing the native package lock file"
  VERBATIM)

set(ZOPH_ABOUT_SOURCES)
set(ZOPH_EMBEDDED_TEXTS
  kDocLicense ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/LICENSE-LGPL-2.1.txt
  kDocReadme ${ZOPH_ROOT}/README.md
  kDocHelp ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/help.md
  kDocPrivacy ${CMAKE_CURRENT_SOURCE_DIR}/data/docs/privacy.md
  kWebManifest ${ZOPH_ROOT}/package.json
  kNativeLock ${ZOPH_NATIVE_LOCK})
while(ZOPH_EMBEDDED_TEXTS)
  list(POP_FRONT ZOPH_EMBEDDED_TEXTS symbol input)
  set(out ${GEN_DIR}/${symbol}_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed-bytes.cmake
    DEPENDS ${input} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed-bytes.cmake
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  list(APPEND ZOPH_GENERATED_SOURCES ${out})
  list(APPEND ZOPH_ABOUT_SOURCES ${out})
endwhile()

# Facts of this build for the about pane.
string(TOLOWER "${CMAKE_BUILD_TYPE}" _bt)
if(_bt STREQUAL "debug")
  set(ZOPH_BUILD_PROFILE "debug")
elseif(_bt STREQUAL "")
  set(ZOPH_BUILD_PROFILE "unknown")
else()
  set(ZOPH_BUILD_PROFILE "release")
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" _BT)
set(ZOPH_BUILD_OPT "")
if(_BT)
  string(REGEX MATCH "-O([0-9sgz])" _opt "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_BT}}")
  set(ZOPH_BUILD_OPT "${CMAKE_MATCH_1}")
endif()
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
  set(ZOPH_BUILD_LTO true)
else()
  set(ZOPH_BUILD_LTO false)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE _banner ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" ZOPH_BUILD_COMPILER "${_banner}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE ZOPH_BUILD_TARGET
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(CMAKE_CROSSCOMPILING)
  string(TOLOWER "${CMAKE_HOST_SYSTEM_PROCESSOR}-${CMAKE_HOST_SYSTEM_NAME}-gnu" ZOPH_BUILD_HOST)
else()
  set(ZOPH_BUILD_HOST "${ZOPH_BUILD_TARGET}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ZOPH_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP ZOPH_BUILD_EPOCH "%s" UTC)
endif()
string(REPLACE ";" "\n" ZOPH_UPDATE_ENDPOINT_LINES "${ZOPH_UPDATE_ENDPOINTS}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/build_config.hpp.in ${GEN_DIR}/build_config.hpp @ONLY)
