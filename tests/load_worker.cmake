# A plugin whose Load starts a worker and then fails (test_loading).
zelkserver_add_plugin(load_worker_plugin ${CMAKE_CURRENT_SOURCE_DIR}/fixture/load_worker_plugin.c)
target_include_directories(load_worker_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(load_worker_plugin PRIVATE Threads::Threads)
target_compile_definitions(test_loading PRIVATE LOAD_WORKER_PLUGIN_PATH="$<TARGET_FILE:load_worker_plugin>")
add_dependencies(test_loading load_worker_plugin)
