# ZelkServerPlugin.cmake - zelkserver_add_plugin(NAME SOURCES...): one rule for
# building a plugin, used by this project's own examples and installed with
# the SDK for outside authors.
#
# The result is NAME.so: a shared module (no "lib" prefix), position
# independent, with every symbol hidden except the entry points a source marks
# with ZELK_EXPORT. It includes the plugin headers through the target
# ZelkServer::PluginApi, which must exist before the function is called.
function(zelkserver_add_plugin name)
  if(NOT ARGN)
    message(FATAL_ERROR "zelkserver_add_plugin(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE ZelkServer::PluginApi)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
