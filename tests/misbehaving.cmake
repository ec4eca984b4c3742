# Deliberately broken plugins that only a whole server process can show (a
# crash takes the process with it); the others misbehave through the
# scriptable fixture's hooks in test_misbehaving.cpp.
add_library(crash_in_open MODULE ${CMAKE_CURRENT_SOURCE_DIR}/misbehaving/crash_in_open.c)
target_include_directories(crash_in_open PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/core)
set_target_properties(crash_in_open PROPERTIES PREFIX "" SUFFIX ".so" C_VISIBILITY_PRESET hidden)

foreach(test daemon_tests test_misbehaving)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE CRASH_IN_OPEN_PLUGIN_PATH="$<TARGET_FILE:crash_in_open>")
    add_dependencies(${test} crash_in_open)
  endif()
endforeach()
