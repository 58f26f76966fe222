# cmake -DOUTPUT=file -DPACKAGES="a;b;c" -P native-lock.cmake
# Writes the dependency lock file of the native core: one [[package]] table per Debian package the
# core links against, with the version installed on the build machine.
set(text "# The libraries the native core was built against, as installed on the build machine.\n# Generated at build time; do not edit.\nversion = 4\n")
find_program(DPKG_QUERY dpkg-query)
foreach(pkg ${PACKAGES})
  set(ver "")
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} ${pkg}
                    OUTPUT_VARIABLE ver ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(ver "")
    endif()
  endif()
  if(ver STREQUAL "")
    continue()
  endif()
  string(APPEND text "\n[[package]]\nname = \"${pkg}\"\nversion = \"${ver}\"\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
