# Helpers shared by tests, the test host, benches and fuzzers (fakes of platform layers, temporary
# folders), included as "support/...".
file(GLOB_RECURSE TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vendaro_test_support STATIC ${TEST_SUPPORT_SOURCES})
set(TEST_SUPPORT_ROOT ${CMAKE_BINARY_DIR}/include/test_support)
file(MAKE_DIRECTORY ${TEST_SUPPORT_ROOT})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests/support ${TEST_SUPPORT_ROOT}/support SYMBOLIC)
target_include_directories(vendaro_test_support PUBLIC ${TEST_SUPPORT_ROOT})
target_compile_options(vendaro_test_support PRIVATE ${VENDARO_WARNINGS})
target_link_libraries(vendaro_test_support PUBLIC vendaro_audio)

