# The example plugins that build/plugins/ holds, run in the real server.
target_link_libraries(test_examples PRIVATE app_test_support)
target_compile_definitions(test_examples PRIVATE
  VIDEOSOURCE_PLUGIN_PATH="$<TARGET_FILE:videosource>"
  RECORDER_PLUGIN_PATH="$<TARGET_FILE:recorder>")
add_dependencies(test_examples videosource recorder)
