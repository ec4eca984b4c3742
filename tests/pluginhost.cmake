# A library that looks like a plugin but has no Load export.
zelkserver_add_plugin(no_load_plugin fixture/no_load_plugin.c)
target_include_directories(no_load_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
# A plugin that exports Load only.
zelkserver_add_plugin(bare_plugin fixture/bare_plugin.c)
target_include_directories(bare_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)

foreach(test test_loading)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      NO_LOAD_PLUGIN_PATH="$<TARGET_FILE:no_load_plugin>"
      BARE_PLUGIN_PATH="$<TARGET_FILE:bare_plugin>")
    add_dependencies(${test} no_load_plugin bare_plugin)
  endif()
endforeach()
