# Deliberately broken plugins: ones that crash in Load or in Open (only a
# whole server process can show that) and a receiver that sleeps through a
# flood. The
# other misbehaviours go through the scriptable fixture's hooks in
# test_misbehaving.cpp.
foreach(plugin crash_in_load crash_in_open sleepy_receiver)
  zelkserver_add_plugin(${plugin} ${CMAKE_CURRENT_SOURCE_DIR}/misbehaving/${plugin}.c)
  target_include_directories(${plugin} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
endforeach()

foreach(test daemon_tests test_misbehaving diag_app_tests)
  if(TARGET ${test})
    target_compile_definitions(${test} PRIVATE
      CRASH_IN_LOAD_PLUGIN_PATH="$<TARGET_FILE:crash_in_load>"
      CRASH_IN_OPEN_PLUGIN_PATH="$<TARGET_FILE:crash_in_open>"
      SLEEPY_RECEIVER_PLUGIN_PATH="$<TARGET_FILE:sleepy_receiver>")
    add_dependencies(${test} crash_in_load crash_in_open sleepy_receiver)
  endif()
endforeach()
