# Compares the dynamic symbols that LIBRARY defines with the list in EXPECTED.
# POSIX format, of which the name is the first field: binutils before 2.36 lack just-symbols.
execute_process(COMMAND nm -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE " [^\n]*" "" out "${out}")
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" actual "${out}")
list(SORT actual)
file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)
if(NOT actual STREQUAL expected)
  string(REPLACE ";" "\n  " a "${actual}")
  string(REPLACE ";" "\n  " e "${expected}")
  message(FATAL_ERROR "export list differs\nactual:\n  ${a}\nexpected:\n  ${e}")
endif()

# The library's own calls of its exports are bound at link time: a relocation naming one would
# let a host's function of the same name take the call over.
execute_process(COMMAND readelf --relocs --wide ${LIBRARY}
                OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
foreach(name IN LISTS expected)
  if(relocs MATCHES "_JUMP_SLOT +[0-9a-f]+ ${name} ")
    message(FATAL_ERROR "the library calls its export ${name} through the PLT")
  endif()
endforeach()
