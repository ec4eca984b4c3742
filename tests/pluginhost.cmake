# A library that looks like a plugin but has no Load export.
add_library(no_load_plugin MODULE fixture/no_load_plugin.c)
target_include_directories(no_load_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/core)
set_target_properties(no_load_plugin PROPERTIES PREFIX "" SUFFIX ".so" C_VISIBILITY_PRESET hidden)
# A plugin that exports Load only.
add_library(bare_plugin MODULE fixture/bare_plugin.c)
target_include_directories(bare_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/core)
set_target_properties(bare_plugin PROPERTIES PREFIX "" SUFFIX ".so" C_VISIBILITY_PRESET hidden)

foreach(test test_loading)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      NO_LOAD_PLUGIN_PATH="$<TARGET_FILE:no_load_plugin>"
      BARE_PLUGIN_PATH="$<TARGET_FILE:bare_plugin>")
    add_dependencies(${test} no_load_plugin bare_plugin)
  endif()
endforeach()
