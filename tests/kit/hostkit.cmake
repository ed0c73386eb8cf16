# vys_e2e_test(<name> <sources>...): a GoogleTest program that uses the test-host
# kit and its layer (kit.h); each test case becomes a CTest test labelled "e2e".
# Every host it starts has its event logs scanned when it stops.
#   include(${PROJECT_SOURCE_DIR}/tests/kit/hostkit.cmake)
#   vys_e2e_test(hubd_e2e hubd_e2e_test.cpp)
include_guard(GLOBAL)
find_package(GTest REQUIRED)
include(GoogleTest)

function(vys_e2e_test name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/tests/kit/kit_e2e.cpp)
  target_link_libraries(${name} PRIVATE vyskit kitzdx hostkit vys GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VYS_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYS_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e TIMEOUT 120)
endfunction()
