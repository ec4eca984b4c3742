# The service run (-f) of the real executable: what the service manager is
# told (readiness, status, watchdog, stop), its options, its signals.
zelkserver_add_plugin(blocking_writer ${CMAKE_CURRENT_SOURCE_DIR}/service/blocking_writer.c)
target_include_directories(blocking_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixture)
target_include_directories(blocking_writer PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(blocking_writer PRIVATE Threads::Threads)

add_executable(service_run_tests ${CMAKE_CURRENT_SOURCE_DIR}/service/service_run_tests.cpp)
target_link_libraries(service_run_tests PRIVATE app_test_support zelkapp GTest::gtest_main)
target_compile_definitions(service_run_tests PRIVATE
  BLOCKING_WRITER_PLUGIN_PATH="$<TARGET_FILE:blocking_writer>"
  LOG_PLUGIN_PATH="$<TARGET_FILE:log_plugin>"
  ZELK_VERSION="${PROJECT_VERSION}")
add_dependencies(service_run_tests blocking_writer log_plugin)
zelk_add_gtests(service_run_tests TIMEOUT 120)

# A plugin that starts a program telling what it inherited (descriptors,
# SIGPIPE) and leaves a forked child behind; used by the daemon tests too.
zelkserver_add_plugin(child_probe ${CMAKE_CURRENT_SOURCE_DIR}/service/child_probe.c)
target_include_directories(child_probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_executable(fd_probe ${CMAKE_CURRENT_SOURCE_DIR}/service/fd_probe.c)
# Started by plugins under test; it inherits no sanitizer runtime.
target_compile_options(fd_probe PRIVATE -fno-sanitize=all)
target_link_options(fd_probe PRIVATE -fno-sanitize=all)
foreach(test service_run_tests daemon_tests)
  target_compile_definitions(${test} PRIVATE
    CHILD_PROBE_PLUGIN_PATH="$<TARGET_FILE:child_probe>"
    FD_PROBE_PATH="$<TARGET_FILE:fd_probe>")
  add_dependencies(${test} child_probe fd_probe)
endforeach()
