# A plugin whose Load starts a worker and then fails (test_loading).
add_library(load_worker_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/fixture/load_worker_plugin.c)
target_include_directories(load_worker_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/core)
set_target_properties(load_worker_plugin PROPERTIES PREFIX "" SUFFIX ".so" C_VISIBILITY_PRESET hidden)
target_link_libraries(load_worker_plugin PRIVATE Threads::Threads)
target_compile_definitions(test_loading PRIVATE LOAD_WORKER_PLUGIN_PATH="$<TARGET_FILE:load_worker_plugin>")
add_dependencies(test_loading load_worker_plugin)
