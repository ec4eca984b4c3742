# The media conventions of the SDK and the media plugins.
add_executable(test_media_header ${CMAKE_CURRENT_SOURCE_DIR}/media/test_media_header.cpp)
target_link_libraries(test_media_header PRIVATE zelkserver_plugin_api GTest::gtest_main)
gtest_discover_tests(test_media_header DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# cameras.conf from the camera plugin's own reader.
add_executable(test_camera_config ${CMAKE_CURRENT_SOURCE_DIR}/media/test_camera_config.cpp
  ${CMAKE_SOURCE_DIR}/plugins/media/camera/camera_config.cpp ${CMAKE_SOURCE_DIR}/plugins/media/common/media_conf.cpp)
target_include_directories(test_camera_config PRIVATE ${CMAKE_SOURCE_DIR}/plugins/media/camera
  ${CMAKE_SOURCE_DIR}/plugins/media/common)
target_link_libraries(test_camera_config PRIVATE zelkserver_plugin_api GTest::gtest_main)
gtest_discover_tests(test_camera_config DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
