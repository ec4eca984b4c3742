# The service run (-f) of the real executable: what the service manager is
# told (readiness, status, watchdog, stop), its options, its signals.
add_library(blocking_writer MODULE ${CMAKE_CURRENT_SOURCE_DIR}/service/blocking_writer.c)
target_include_directories(blocking_writer PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/core)
set_target_properties(blocking_writer PROPERTIES PREFIX "" SUFFIX ".so" C_VISIBILITY_PRESET hidden)
target_link_libraries(blocking_writer PRIVATE Threads::Threads)

add_executable(service_run_tests ${CMAKE_CURRENT_SOURCE_DIR}/service/service_run_tests.cpp)
target_link_libraries(service_run_tests PRIVATE app_test_support zelkapp GTest::gtest_main)
target_compile_definitions(service_run_tests PRIVATE
  BLOCKING_WRITER_PLUGIN_PATH="$<TARGET_FILE:blocking_writer>"
  LOG_PLUGIN_PATH="$<TARGET_FILE:log_plugin>"
  ZELK_VERSION="${PROJECT_VERSION}")
add_dependencies(service_run_tests blocking_writer log_plugin)
gtest_discover_tests(service_run_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
