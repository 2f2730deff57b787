include(GoogleTest)

# kovax_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [FIXTURES <dir>]
#                 [PROPERTIES <ctest properties...>])
# One GoogleTest executable per module; each test case is registered with CTest
# under the given label. FIXTURES is handed to the tests as KOVAX_FIXTURES.
# PROPERTIES are added to every test case (for example FIXTURES_REQUIRED).
function(kovax_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;FIXTURES" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_FIXTURES)
    target_compile_definitions(${name} PRIVATE KOVAX_FIXTURES="${T_FIXTURES}")
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
endfunction()


# kovax_use_kovaxd_harness(<test> [EXTENSION <target>])
# Lets <test> start kovaxd through server/testing/kovaxd_harness.h. With
# EXTENSION, KOVAX_LIB_DIR names the directory that holds that extension.
function(kovax_use_kovaxd_harness test)
  cmake_parse_arguments(H "" "EXTENSION" "" ${ARGN})
  target_link_libraries(${test} PRIVATE kovaxd_core)
  target_compile_definitions(${test} PRIVATE
    KOVAXD_BINARY="$<TARGET_FILE:kovaxd>"
    KOVAX_TEST_EXTENSION="$<TARGET_FILE:bridge_test_extension>")
  add_dependencies(${test} kovaxd bridge_test_extension)
  if(H_EXTENSION)
    target_compile_definitions(${test} PRIVATE KOVAX_LIB_DIR="$<TARGET_FILE_DIR:${H_EXTENSION}>")
    add_dependencies(${test} ${H_EXTENSION})
  endif()
endfunction()
