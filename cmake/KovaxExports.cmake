# kovax_exports(<shared library target> <name...>)
# The library's dynamic symbol table holds exactly these C names: a version
# script hides everything else (the standard library's template instantiations
# included), and a unit test checks the result.
function(kovax_exports target)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  list(JOIN ARGN "; " names)
  file(WRITE ${map} "{ global: ${names}; local: *; };\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}>
                   "-DEXPECTED=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/exports_check.cmake)
  set_tests_properties(${target}_exports PROPERTIES LABELS unit)
endfunction()
