# The media conventions of the SDK and the media plugins.
add_executable(test_media_header ${CMAKE_CURRENT_SOURCE_DIR}/media/test_media_header.cpp)
target_link_libraries(test_media_header PRIVATE zelkserver_plugin_api GTest::gtest_main)
gtest_discover_tests(test_media_header DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
