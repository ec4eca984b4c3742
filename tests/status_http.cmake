# The status endpoint in the real server, with a plugin that keeps the bus
# busy, the notice poster of the bridge's tests, and (normal build only) a
# real Prometheus and a real headless Chromium on 127.0.0.1.
pkg_check_modules(TEST_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(nlohmann_json 3 REQUIRED)

zelkserver_add_plugin(traffic_plugin ${CMAKE_CURRENT_SOURCE_DIR}/status_http/traffic_plugin.c)
target_include_directories(traffic_plugin PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixture)
target_link_libraries(traffic_plugin PRIVATE Threads::Threads)

add_executable(test_status_http ${CMAKE_CURRENT_SOURCE_DIR}/status_http/test_status_http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/status_http/status_harness.cpp)
target_link_libraries(test_status_http PRIVATE app_test_support PkgConfig::TEST_CURL PkgConfig::TEST_SODIUM
  nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(test_status_http PRIVATE
  STATUS_HTTP_PATH="$<TARGET_FILE:status_http>"
  TRAFFIC_PLUGIN_PATH="$<TARGET_FILE:traffic_plugin>"
  NOTICE_POSTER_PATH="$<TARGET_FILE:notice_poster>"
  LOG_PLUGIN_PATH="$<TARGET_FILE:log_plugin>"
  ZELK_PACKAGE_VERSION="${PROJECT_VERSION}"
  EXAMPLE_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins"
  MONITORING_DIR="${CMAKE_SOURCE_DIR}/packaging/monitoring"
  STATUS_SCREENSHOT_PATH="${CMAKE_BINARY_DIR}/status/page.png")
add_dependencies(test_status_http status_http traffic_plugin notice_poster videosource recorder log_plugin)
zelk_add_gtests(test_status_http TIMEOUT 180)

# The shipped alert rules: valid, and each fires on the series of its test.
add_test(NAME monitoring.alert_rules
  COMMAND /bin/sh -c "command -v promtool >/dev/null || exit 77; promtool check rules zelkserver-alerts.yml && promtool test rules zelkserver-alerts.test.yml"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/monitoring)
set_tests_properties(monitoring.alert_rules PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# The camera figures from event lines, frames and source rows.
add_executable(test_camera_board ${CMAKE_CURRENT_SOURCE_DIR}/status_http/test_camera_board.cpp
  ${CMAKE_SOURCE_DIR}/plugins/status_http/camera_board.cpp)
target_include_directories(test_camera_board PRIVATE ${CMAKE_SOURCE_DIR}/plugins/status_http)
target_link_libraries(test_camera_board PRIVATE zelkserver_plugin_api GTest::gtest_main)
zelk_add_gtests(test_camera_board TIMEOUT 60)
