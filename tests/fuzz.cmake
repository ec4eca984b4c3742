# Fuzz targets: each target's LLVMFuzzerTestOneInput is built twice. In every
# build a replay driver runs it over the target's seed corpus and the inputs
# of past findings (a plain test); in the ZELK_FUZZ build (clang) libFuzzer
# drives it (`make fuzz`).
set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(FUZZ_TARGETS settings bus answers)

# The plugin whose every answer comes from the fuzz input.
zelkserver_add_plugin(fuzz_answer_plugin ${FUZZ_DIR}/answer_plugin.c)
target_include_directories(fuzz_answer_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(fuzz_answer_plugin PRIVATE ${CMAKE_DL_LIBS})
# The fixture, not the code under test: no coverage counters of its own,
# whose features would only echo the answers the input gives.
target_compile_options(fuzz_answer_plugin PRIVATE -fno-sanitize=all)
target_link_options(fuzz_answer_plugin PRIVATE -fno-sanitize=all)

function(zelk_fuzz_program name target)
  add_executable(${name} ${FUZZ_DIR}/fuzz_${target}.cpp ${FUZZ_DIR}/fuzz_support.cpp ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE zelkcore)
  # The answer plugin finds the input through a symbol of the program.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${name} PRIVATE ANSWER_PLUGIN_PATH="$<TARGET_FILE:fuzz_answer_plugin>")
  add_dependencies(${name} fuzz_answer_plugin)
endfunction()

foreach(target ${FUZZ_TARGETS})
  zelk_fuzz_program(fuzz_${target}_replay ${target} ${FUZZ_DIR}/replay_main.cpp)
  add_test(NAME fuzz_replay_${target}
    COMMAND fuzz_${target}_replay ${FUZZ_DIR}/corpus/${target} ${FUZZ_DIR}/regressions/${target})
  set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 120)
  if(ZELK_FUZZ)
    zelk_fuzz_program(fuzz_${target} ${target})
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    list(APPEND FUZZ_PROGRAMS fuzz_${target})
  endif()
endforeach()
if(ZELK_FUZZ)
  add_custom_target(fuzz_targets DEPENDS ${FUZZ_PROGRAMS})
endif()
