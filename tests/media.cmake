# The media conventions of the SDK and the media plugins.
add_executable(test_media_header ${CMAKE_CURRENT_SOURCE_DIR}/media/test_media_header.cpp)
target_link_libraries(test_media_header PRIVATE zelkserver_plugin_api GTest::gtest_main)
gtest_discover_tests(test_media_header DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# cameras.conf from the camera plugin's own reader.
add_executable(test_camera_config ${CMAKE_CURRENT_SOURCE_DIR}/media/test_camera_config.cpp
  ${CMAKE_SOURCE_DIR}/plugins/media/camera/camera_config.cpp ${CMAKE_SOURCE_DIR}/plugins/media/common/media_conf.cpp)
target_include_directories(test_camera_config PRIVATE ${CMAKE_SOURCE_DIR}/plugins/media/camera
  ${CMAKE_SOURCE_DIR}/plugins/media/common ${CMAKE_SOURCE_DIR}/plugins/common)
target_compile_definitions(test_camera_config PRIVATE
  SHIPPED_CAMERAS_CONF="${CMAKE_SOURCE_DIR}/packaging/media/cameras.conf")
target_link_libraries(test_camera_config PRIVATE zelkserver_plugin_api GTest::gtest_main)
gtest_discover_tests(test_camera_config DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# The segment recorder's parts against real H.264 from ffmpeg, judged by
# ffprobe and ffmpeg.
pkg_check_modules(TEST_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
set(RECORDER_DIR ${CMAKE_SOURCE_DIR}/plugins/media/segment_recorder)
add_executable(test_segment_recorder ${CMAKE_CURRENT_SOURCE_DIR}/media/test_segment_recorder.cpp
  ${RECORDER_DIR}/segment_file.cpp ${RECORDER_DIR}/segment_store.cpp ${RECORDER_DIR}/stream_recorder.cpp
  ${RECORDER_DIR}/recorder_config.cpp ${RECORDER_DIR}/write_latency.cpp
  ${CMAKE_SOURCE_DIR}/plugins/media/common/media_conf.cpp ${CMAKE_SOURCE_DIR}/plugins/media/common/media_thread.cpp)
target_include_directories(test_segment_recorder PRIVATE ${RECORDER_DIR} ${CMAKE_SOURCE_DIR}/plugins/media/common
  ${CMAKE_SOURCE_DIR}/plugins/common)
target_compile_definitions(test_segment_recorder PRIVATE
  SHIPPED_RECORDER_CONF="${CMAKE_SOURCE_DIR}/packaging/media/segment_recorder.conf")
target_link_libraries(test_segment_recorder PRIVATE zelkserver_plugin_api PkgConfig::TEST_LIBAV
  Threads::Threads GTest::gtest_main)
gtest_discover_tests(test_segment_recorder DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# Cameras recorded end to end against a real RTSP server (GStreamer's, from
# python3-gi) with the real server; real services run once, in the normal
# build tree only.
if(ZELK_SANITIZE STREQUAL "" AND NOT ZELK_FUZZ)
  zelkserver_add_plugin(reload_poster ${CMAKE_CURRENT_SOURCE_DIR}/media/reload_poster.c)
  target_link_libraries(reload_poster PRIVATE Threads::Threads)
  set_target_properties(reload_poster PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME media.recording
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/media/test_recording.py ${CMAKE_BINARY_DIR} Recording)
  set_tests_properties(media.recording PROPERTIES TIMEOUT 400)
endif()

# Retention and a full disk on a small tmpfs of the test's own, mounted in a
# mount namespace of its own (as root, or in a user namespace mapped to it).
if(ZELK_SANITIZE STREQUAL "" AND NOT ZELK_FUZZ)
  add_test(NAME media.retention
    COMMAND sh -c "if [ \"$(id -u)\" = 0 ]; then exec unshare --mount --propagation private \"$@\"; else exec unshare --mount --map-root-user --propagation private \"$@\"; fi"
      sh /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/media/test_recording.py ${CMAKE_BINARY_DIR} Retention)
  set_tests_properties(media.retention PROPERTIES TIMEOUT 300)
endif()

# The camera's frames posted with their packets, through a real core.
add_executable(test_packet_frames ${CMAKE_CURRENT_SOURCE_DIR}/media/test_packet_frames.cpp
  ${CMAKE_SOURCE_DIR}/plugins/media/camera/packet_frames.cpp ${CMAKE_SOURCE_DIR}/plugins/media/common/media_post.cpp)
target_include_directories(test_packet_frames PRIVATE ${CMAKE_SOURCE_DIR}/plugins/media/camera
  ${CMAKE_SOURCE_DIR}/plugins/media/common)
target_link_libraries(test_packet_frames PRIVATE testsupport zelkapp PkgConfig::TEST_LIBAV GTest::gtest_main)
zelk_add_gtests(test_packet_frames TIMEOUT 120)
