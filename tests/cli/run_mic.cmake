# Runs the mic program once, as a user would, and checks what it did. Called by ctest as
# `cmake -DCASE=<file> -P run_mic.cmake`; the case file (written by mic_cli_test in
# CMakeLists.txt) sets:
#   MIC, EMULATOR       the program, and what runs it on this host (empty when native)
#   DIR                 the case's own directory, cleared first; the program runs there
#   ARGS                the command line
#   SCRIPT              text written to script.txt in DIR, when set
#   STATUS              expected exit status
#   QUIET               nothing may be written to standard error
#   STDERR, STDOUT      regular expressions that must match standard error / output
#   SCREEN_ROWS, SCREEN_COLUMNS   screen.txt must have this many lines, each this wide
#   SCREEN_MATCH, SCREEN_NO_MATCH regular expressions screen.txt must / must not match
#   NO_SCREEN           screen.txt must not exist afterwards
include(${CASE})

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
if(DEFINED SCRIPT)
  file(WRITE ${DIR}/script.txt "${SCRIPT}")
endif()

execute_process(COMMAND ${EMULATOR} ${MIC} ${ARGS}
                WORKING_DIRECTORY ${DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 300)

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

if(NOT "${status}" STREQUAL "${STATUS}")
  fail("exit status ${status}, expected ${STATUS}")
endif()
if(QUIET AND NOT err STREQUAL "")
  fail("standard error should be empty")
endif()
foreach(re IN LISTS STDERR)
  if(NOT err MATCHES "${re}")
    fail("standard error does not match: ${re}")
  endif()
endforeach()
foreach(re IN LISTS STDOUT)
  if(NOT out MATCHES "${re}")
    fail("standard output does not match: ${re}")
  endif()
endforeach()

set(screen_file ${DIR}/screen.txt)
if(NO_SCREEN AND EXISTS ${screen_file})
  fail("screen.txt was written")
endif()
if(DEFINED SCREEN_ROWS OR DEFINED SCREEN_MATCH OR DEFINED SCREEN_NO_MATCH)
  if(NOT EXISTS ${screen_file})
    fail("screen.txt was not written")
  else()
    file(READ ${screen_file} screen)
    if(DEFINED SCREEN_ROWS)
      # Every row ends in a newline; a row of the wrong width shows up by its number.
      string(REGEX MATCHALL "[^\n]*\n" rows "${screen}")
      list(LENGTH rows count)
      if(NOT count EQUAL SCREEN_ROWS)
        fail("screen.txt has ${count} rows, expected ${SCREEN_ROWS}")
      endif()
      string(LENGTH "${screen}" total)
      math(EXPR expected_total "${SCREEN_ROWS} * (${SCREEN_COLUMNS} + 1)")
      if(NOT total EQUAL expected_total)
        fail("screen.txt has ${total} bytes, expected ${expected_total} (${SCREEN_ROWS} rows of ${SCREEN_COLUMNS} and a newline)")
      endif()
      set(row 0)
      foreach(line IN LISTS rows)
        string(LENGTH "${line}" width)
        math(EXPR width "${width} - 1")
        if(NOT width EQUAL SCREEN_COLUMNS)
          fail("screen.txt row ${row} is ${width} characters wide, expected ${SCREEN_COLUMNS}")
        endif()
        math(EXPR row "${row} + 1")
      endforeach()
    endif()
    foreach(re IN LISTS SCREEN_MATCH)
      if(NOT screen MATCHES "${re}")
        fail("screen.txt does not match: ${re}")
      endif()
    endforeach()
    foreach(re IN LISTS SCREEN_NO_MATCH)
      if(screen MATCHES "${re}")
        fail("screen.txt matches: ${re}")
      endif()
    endforeach()
  endif()
endif()

if(NOT failures STREQUAL "")
  string(REPLACE ";" " " shown "${ARGS}")
  message(FATAL_ERROR "mic ${shown}\n${failures}--- standard error:\n${err}--- standard output:\n${out}")
endif()
