# Tests of the service host: the real executable in the foreground and as a
# daemon, the syslog target, and the plugin headers' 32-bit layout.

add_library(app_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/app/server_process.cpp)
target_link_libraries(app_test_support PUBLIC testsupport)
target_link_libraries(test_app PRIVATE app_test_support)

# Every daemon shares the one pid file: these cases never run at the same time.
add_executable(daemon_tests ${CMAKE_CURRENT_SOURCE_DIR}/daemon/daemon_tests.cpp)
target_link_libraries(daemon_tests PRIVATE app_test_support zelkapp GTest::gtest_main)
# Preloaded into daemons under test to record what they write to syslog.
add_library(syslog_recorder SHARED ${CMAKE_CURRENT_SOURCE_DIR}/daemon/syslog_recorder.c)
set_target_properties(syslog_recorder PROPERTIES PREFIX "" SUFFIX ".so")
# Preloaded ahead of everything, so it carries no sanitizer runtime itself.
target_compile_options(syslog_recorder PRIVATE -fno-sanitize=all)
target_link_options(syslog_recorder PRIVATE -fno-sanitize=all)
target_compile_definitions(daemon_tests PRIVATE SYSLOG_RECORDER_PATH="$<TARGET_FILE:syslog_recorder>"
  STATUS_HTTP_PATH="$<TARGET_FILE:status_http>")
add_dependencies(daemon_tests syslog_recorder status_http)
zelk_add_gtests(daemon_tests TIMEOUT 120 PROPERTIES RESOURCE_LOCK zelkserver_pid_file)

# The public headers compile as C99 and as C++ for a 32-bit process, where
# their static checks pin every offset of the 32-bit tables.
set(LAYOUT_CHECK ${CMAKE_CURRENT_SOURCE_DIR}/layout/abi_layout_check.c)
set(LAYOUT_FLAGS -fsyntax-only -Wall -Wextra -Werror
  -I${CMAKE_SOURCE_DIR}/include)
add_test(NAME layout_c99_32bit COMMAND ${CMAKE_C_COMPILER} -m32 -std=c99 -DEXPECT_32BIT ${LAYOUT_FLAGS} ${LAYOUT_CHECK})
add_test(NAME layout_cxx_32bit COMMAND ${CMAKE_CXX_COMPILER} -m32 -x c++ -std=c++20 -DEXPECT_32BIT ${LAYOUT_FLAGS} ${LAYOUT_CHECK})
add_test(NAME layout_c99_64bit COMMAND ${CMAKE_C_COMPILER} -m64 -std=c99 ${LAYOUT_FLAGS} ${LAYOUT_CHECK})
set_tests_properties(layout_c99_32bit layout_cxx_32bit layout_c99_64bit PROPERTIES TIMEOUT 60)
