# tolvanic_package(NAME SRCS ... DEPS ...): one static library per package, tolvanic_<NAME>.
function(tolvanic_package name)
  cmake_parse_arguments(P "" "" "SRCS;DEPS" ${ARGN})
  add_library(tolvanic_${name} STATIC ${P_SRCS})
  target_include_directories(tolvanic_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvanic_${name} PUBLIC ${P_DEPS})
endfunction()

# tolvanic_test(NAME SRCS ... DEPS ... [LABELS ...]): one GoogleTest program, <NAME>_test.
# Label "concurrent" marks tests that also run under ThreadSanitizer.
function(tolvanic_test name)
  cmake_parse_arguments(T "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SRCS})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} tolvanic_testsupport GTest::gmock
                        GTest::gtest_main)
  set(props TIMEOUT 180)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("concurrent" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TOLVANIC_CONCURRENT_TESTS ${name}_test)
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
