# Crash reports and the quarantine, on the real executable with a plugin that
# crashes where it is told to (the systemd test boots it too). The tests run
# in the normal tree only: the sanitizers put crash handlers of their own in
# place of the server's.
zelkserver_add_plugin(crasher ${CMAKE_CURRENT_SOURCE_DIR}/crash/crasher.c)
target_link_libraries(crasher PRIVATE Threads::Threads)
# Built without optimisation: the endless recursion must stay a recursion.
target_compile_options(crasher PRIVATE -O0)
if(NOT ZELK_SANITIZE STREQUAL "" OR ZELK_FUZZ)
  return()
endif()
add_executable(crash_tests ${CMAKE_CURRENT_SOURCE_DIR}/crash/crash_tests.cpp)
target_link_libraries(crash_tests PRIVATE app_test_support zelkapp GTest::gtest_main)
target_compile_definitions(crash_tests PRIVATE CRASHER_PLUGIN_PATH="$<TARGET_FILE:crasher>")
add_dependencies(crash_tests crasher)
gtest_discover_tests(crash_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
# The daemon's crash line, on its syslog socket.
target_compile_definitions(daemon_tests PRIVATE CRASHER_PLUGIN_PATH="$<TARGET_FILE:crasher>")
add_dependencies(daemon_tests crasher)
