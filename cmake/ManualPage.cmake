# SPDX-License-Identifier: BSD-2-Clause
# manual_page(SOURCE PAGE TARGET): the roff page SOURCE with the tree's
# version (UDP_SNIFFER_VERSION) and the output's sizes (output/sizes.h,
# output/log_cache.h)
# filled in, written to PAGE in the build tree (only when its text changes,
# so that nothing rebuilds for nothing), and PAGE.gz, compressed as Debian
# compresses manual pages (-n: no name or time stamp, so the same page gives
# the same bytes), built by TARGET with everything.
# (Not configure_file: the dumps in the monitor's example hold "@.@", which
# it would take for a variable.)
find_program(GZIP gzip REQUIRED)

# "512 KiB", "2 MiB": a size as the manual page states it.
function(size_text bytes out)
  math(EXPR kib "${bytes} / 1024")
  math(EXPR mib "${bytes} / 1048576")
  math(EXPR kib_rest "${bytes} % 1024")
  math(EXPR mib_rest "${bytes} % 1048576")
  if(mib_rest EQUAL 0)
    set(${out} "${mib} MiB" PARENT_SCOPE)
  elseif(kib_rest EQUAL 0)
    set(${out} "${kib} KiB" PARENT_SCOPE)
  else()
    set(${out} "${bytes} bytes" PARENT_SCOPE)
  endif()
endfunction()

# The text of a header the page takes sizes from, configured again when it
# changes.
function(read_header path out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The bytes of `#define NAME EXPRESSION` in `text`, the header `path`'s.
function(defined_bytes text name path out)
  string(REGEX MATCH "#define ${name} ([^\n]+)" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "cmake/ManualPage.cmake can't read ${name} in ${path}")
  endif()
  math(EXPR bytes "${CMAKE_MATCH_1}")
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

# The batch (@BATCH_SIZE@) and the reservation step (@RESERVE_SIZE@), read
# from their definitions in output/sizes.h, and the log cache's chunk
# (@CACHE_CHUNK_SIZE@) and most in flight (@CACHE_IN_FLIGHT_SIZE@), from
# output/log_cache.h; a unit test compares the built page with the sizes
# compiled in.
set(sizes_header ${PROJECT_SOURCE_DIR}/output/sizes.h)
read_header(${sizes_header} sizes)
defined_bytes("${sizes}" OUTPUT_BATCH_BYTES ${sizes_header} batch_bytes)
string(REGEX MATCH "kReportRoom = ([^;]+);" found "${sizes}")
set(room_expr "${CMAKE_MATCH_1}")
string(REGEX MATCH "kReserveStepBytes =[ \n]*std::max\\(([^,]+),([^;]+)\\);" found "${sizes}")
set(reserve_a "${CMAKE_MATCH_1}")
set(reserve_b "${CMAKE_MATCH_2}")
if(NOT room_expr OR NOT reserve_a OR NOT reserve_b)
  message(FATAL_ERROR "cmake/ManualPage.cmake can't read the sizes in ${sizes_header}")
endif()
math(EXPR room_bytes "${room_expr}")
foreach(part reserve_a reserve_b)
  string(REPLACE "kBatchBytes" "${batch_bytes}" ${part} "${${part}}")
  string(REPLACE "kReportRoom" "${room_bytes}" ${part} "${${part}}")
  math(EXPR ${part} "${${part}}")
endforeach()
if(reserve_a GREATER reserve_b)
  set(reserve_bytes ${reserve_a})
else()
  set(reserve_bytes ${reserve_b})
endif()
size_text(${batch_bytes} MANUAL_BATCH_SIZE)
size_text(${reserve_bytes} MANUAL_RESERVE_SIZE)

set(cache_header ${PROJECT_SOURCE_DIR}/output/log_cache.h)
read_header(${cache_header} cache)
defined_bytes("${cache}" LOG_CACHE_CHUNK_BYTES ${cache_header} chunk_bytes)
defined_bytes("${cache}" LOG_CACHE_IN_FLIGHT_BYTES ${cache_header} in_flight_bytes)
size_text(${chunk_bytes} MANUAL_CACHE_CHUNK_SIZE)
size_text(${in_flight_bytes} MANUAL_CACHE_IN_FLIGHT_SIZE)

function(manual_page source page target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "@PROJECT_VERSION@" "${UDP_SNIFFER_VERSION}" text "${text}")
  string(REPLACE "@BATCH_SIZE@" "${MANUAL_BATCH_SIZE}" text "${text}")
  string(REPLACE "@RESERVE_SIZE@" "${MANUAL_RESERVE_SIZE}" text "${text}")
  string(REPLACE "@CACHE_CHUNK_SIZE@" "${MANUAL_CACHE_CHUNK_SIZE}" text "${text}")
  string(REPLACE "@CACHE_IN_FLIGHT_SIZE@" "${MANUAL_CACHE_IN_FLIGHT_SIZE}" text "${text}")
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
