# The layout of the server's code: no include circle between units or between
# folders, SDK headers that include only each other, and every header beside
# its namesake source.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME include_graph
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/structure/include_graph_check.sh
    ${CMAKE_SOURCE_DIR}/scripts/include-graph ${CMAKE_SOURCE_DIR})
set_tests_properties(include_graph PROPERTIES TIMEOUT 60)
add_test(NAME plugin_build_rule
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/structure/plugin_rules_check.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(plugin_build_rule PROPERTIES TIMEOUT 60)
add_test(NAME name_pairs
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/structure/name_pairs_check.sh
    ${CMAKE_SOURCE_DIR}/scripts/name-pairs ${CMAKE_SOURCE_DIR})
set_tests_properties(name_pairs PROPERTIES TIMEOUT 60)
