# The soak run (`make soak`): its plugins, the preload that makes the memory
# threshold reachable, and the driver that runs and judges the real server.
# Built only with tcmalloc, which the soak measures.
if(ZELK_HAVE_TCMALLOC)
  set(SOAK_DIR ${CMAKE_CURRENT_SOURCE_DIR}/soak)
  zelkserver_add_plugin(soak_plugin ${SOAK_DIR}/soak_plugin.cpp)
  target_include_directories(soak_plugin PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(soak_plugin PRIVATE ${TCMALLOC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  # Preloaded into the server (no plugin): a shared library of its own.
  add_library(soak_small_ram SHARED ${SOAK_DIR}/small_ram.c)
  set_target_properties(soak_small_ram PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_libraries(soak_small_ram PRIVATE ${CMAKE_DL_LIBS})
  add_executable(soak_driver ${SOAK_DIR}/soak_driver.cpp)
  add_dependencies(soak_driver soak_plugin soak_small_ram zelkserver)
  add_custom_target(soak_parts DEPENDS soak_driver)
endif()
