# Diagnostics: a library the dynamic loader refuses (an undefined symbol).
zelkserver_add_plugin(undefined_symbol_plugin fixture/undefined_symbol_plugin.c)
target_include_directories(undefined_symbol_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
if(TARGET test_loading)
  target_compile_definitions(test_loading PRIVATE
    UNDEFINED_SYMBOL_PLUGIN_PATH="$<TARGET_FILE:undefined_symbol_plugin>")
  add_dependencies(test_loading undefined_symbol_plugin)
endif()

# The real executable with a plugin that logs through zelkserver_log (which
# only the executable provides, so it is never loaded into a test program).
zelkserver_add_plugin(log_plugin fixture/log_plugin.c)
target_include_directories(log_plugin PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixture)
target_include_directories(log_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
# The real executable with a plugin that reads the statistics as plugins do.
zelkserver_add_plugin(statistics_plugin fixture/statistics_plugin.c)
target_include_directories(statistics_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_executable(diag_app_tests ${CMAKE_CURRENT_SOURCE_DIR}/diag/app_diagnostics.cpp)
target_link_libraries(diag_app_tests PRIVATE app_test_support zelkapp GTest::gtest_main)
foreach(test diag_app_tests daemon_tests)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE LOG_PLUGIN_PATH="$<TARGET_FILE:log_plugin>"
      STATISTICS_PLUGIN_PATH="$<TARGET_FILE:statistics_plugin>")
    add_dependencies(${test} log_plugin statistics_plugin)
  endif()
endforeach()
zelk_add_gtests(diag_app_tests TIMEOUT 120)
