# Fails unless the library's dynamic symbol table defines exactly the names in
# EXPECTED (a list, default Hexlorn).
# Run as: cmake -DNM=<nm> -DLIB=<library> [-DEXPECTED=<names>] -P exports.cmake
if(NOT DEFINED EXPECTED)
  set(EXPECTED Hexlorn)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
list(SORT EXPECTED)
if(NOT names STREQUAL EXPECTED)
  message(FATAL_ERROR "${LIB} exports: ${names}")
endif()
