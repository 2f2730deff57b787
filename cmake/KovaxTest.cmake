include(GoogleTest)

# kovax_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [FIXTURES <dir>])
# One GoogleTest executable per module; each test case is registered with CTest
# under the given label. FIXTURES is handed to the tests as KOVAX_FIXTURES.
function(kovax_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;FIXTURES" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_FIXTURES)
    target_compile_definitions(${name} PRIVATE KOVAX_FIXTURES="${T_FIXTURES}")
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

