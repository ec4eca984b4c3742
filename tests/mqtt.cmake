# The MQTT bridge against a real mosquitto that each test starts on a free
# port of 127.0.0.1, with the real server and a plugin that posts notices.
pkg_check_modules(TEST_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
find_package(nlohmann_json 3 REQUIRED)

zelkserver_add_plugin(notice_poster ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/notice_poster.c)
target_include_directories(notice_poster PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixture)
target_link_libraries(notice_poster PRIVATE Threads::Threads)

# Real services run once, in the normal build tree only.
if(ZELK_SANITIZE STREQUAL "")
  add_executable(test_mqtt_bridge ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_mqtt_bridge.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/mqtt_harness.cpp)
  target_link_libraries(test_mqtt_bridge PRIVATE app_test_support PkgConfig::TEST_MOSQUITTO
    nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(test_mqtt_bridge PRIVATE
    MQTT_BRIDGE_PATH="$<TARGET_FILE:mqtt_bridge>"
    NOTICE_POSTER_PATH="$<TARGET_FILE:notice_poster>")
  add_dependencies(test_mqtt_bridge mqtt_bridge notice_poster)
  zelk_add_gtests(test_mqtt_bridge TIMEOUT 120)
endif()

# The JSON forms on their own, from the plugin's sources.
add_executable(test_mqtt_documents ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_mqtt_documents.cpp
  ${CMAKE_SOURCE_DIR}/plugins/mqtt/bridge_documents.cpp)
target_include_directories(test_mqtt_documents PRIVATE ${CMAKE_SOURCE_DIR}/plugins/mqtt)
target_link_libraries(test_mqtt_documents PRIVATE zelkserver_plugin_api tinyxml nlohmann_json::nlohmann_json GTest::gtest_main)
zelk_add_gtests(test_mqtt_documents TIMEOUT 60)

# The configuration reader on its own, from the plugin's sources.
add_executable(test_mqtt_config ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_mqtt_config.cpp
  ${CMAKE_SOURCE_DIR}/plugins/mqtt/bridge_config.cpp)
target_include_directories(test_mqtt_config PRIVATE ${CMAKE_SOURCE_DIR}/plugins/mqtt ${CMAKE_SOURCE_DIR}/plugins/common)
target_link_libraries(test_mqtt_config PRIVATE PkgConfig::TEST_MOSQUITTO GTest::gtest_main)
zelk_add_gtests(test_mqtt_config TIMEOUT 60)

# The configuration file the package ships, read by the bridge's own reader.
add_executable(test_bridge_conffile ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/test_bridge_conffile.cpp
  ${CMAKE_SOURCE_DIR}/plugins/mqtt/bridge_config.cpp)
target_include_directories(test_bridge_conffile PRIVATE ${CMAKE_SOURCE_DIR}/plugins/mqtt ${CMAKE_SOURCE_DIR}/plugins/common)
target_compile_definitions(test_bridge_conffile PRIVATE
  SHIPPED_BRIDGE_CONFIG="${CMAKE_SOURCE_DIR}/packaging/mqtt_bridge.conf")
target_link_libraries(test_bridge_conffile PRIVATE PkgConfig::TEST_MOSQUITTO GTest::gtest_main)
zelk_add_gtests(test_bridge_conffile TIMEOUT 60)
