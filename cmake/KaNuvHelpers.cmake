# Build identifier for the version block: date as YYYYMMDD_HHMM (UTC).
string(TIMESTAMP KANUV_BUILD_DATE "%Y%m%d_%H%M" UTC)

# kanuv_gtest(<name> <sources...> LIBS <libs...>): one GoogleTest executable,
# each of its tests registered with CTest under its GoogleTest name (the cases of
# parameterised tests are named by the tests, not by a dump of their values).
function(kanuv_gtest name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "KANUV_TEST_SRC=${PROJECT_SOURCE_DIR}")
endfunction()
