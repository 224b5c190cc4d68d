# Fails when a program defines one of the process-wide variables of the library's objects: a
# program holding its own copy would have a second, silently separate state beside the shared
# library's. OBJECTS and PROGRAMS are lists separated by "|".
cmake_minimum_required(VERSION 3.18...3.25)
string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "|" ";" programs "${PROGRAMS}")

# The names of the data symbols (initialised or not) that files define.
function(defined_data out)
  execute_process(COMMAND nm --demangle --defined-only ${ARGN}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${ARGN}")
  endif()
  string(REGEX MATCHALL "\n[0-9a-f]+ [bBdD] [^\n]+" lines "\n${listing}")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n[0-9a-f]+ [bBdD] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

defined_data(state ${objects})
list(FILTER state INCLUDE REGEX "(^|::)g_")
if(NOT state)
  message(FATAL_ERROR "no process-wide variable found in the library's objects")
endif()
foreach(program IN LISTS programs)
  defined_data(names ${program})
  foreach(name IN LISTS names)
    if(name IN_LIST state)
      message(FATAL_ERROR "${program} defines the library's ${name}")
    endif()
  endforeach()
endforeach()
list(LENGTH state count)
message(STATUS "${count} process-wide variables, none defined by a program")
