# SPDX-License-Identifier: BSD-2-Clause
# manual_page(SOURCE PAGE TARGET): the roff page SOURCE with the tree's
# version (UDP_SNIFFER_VERSION) filled in, written to PAGE in the build tree
# (only when its text changes, so that nothing rebuilds for nothing), and
# PAGE.gz, compressed as
# Debian compresses manual pages (-n: no name or time stamp, so the same
# page gives the same bytes), built by TARGET with everything.
# (Not configure_file: the dumps in the monitor's example hold "@.@", which
# it would take for a variable.)
find_program(GZIP gzip REQUIRED)
function(manual_page source page target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "@PROJECT_VERSION@" "${UDP_SNIFFER_VERSION}" text "${text}")
  set(before "")
  if(EXISTS ${page})
    file(READ ${page} before)
  endif()
  if(NOT text STREQUAL before)
    file(WRITE ${page} "${text}")
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP} -9n -c ${page} > ${page}.gz
    DEPENDS ${page} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${page}.gz)
endfunction()
