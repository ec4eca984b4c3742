# packaged.cmake - the server package as operators run it: under a real
# systemd booted in a container (tests/systemd/) and as a container image
# under podman (tests/container/). Both need root and real services, so they
# run in the normal build only, never under a sanitizer; both skip (77) with
# the reason where this machine cannot run them. The package they install is
# built once, by the service.package fixture.
if(NOT ZELK_SANITIZE STREQUAL "")
  return()
endif()

set(service_cache ${CMAKE_BINARY_DIR}/service-test)
set(service_debs ${service_cache}/packages)
add_test(NAME service.package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${service_debs})
set_tests_properties(service.package PROPERTIES TIMEOUT 300
  FIXTURES_SETUP zelk_service_deb RESOURCE_LOCK zelk_install_tree LABELS service)

add_test(NAME service.systemd
  COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/systemd/systemd_test.sh ${service_cache} ${service_debs}
    $<TARGET_FILE:log_plugin> $<TARGET_FILE:fixture_plugin> $<TARGET_FILE:blocking_writer> $<TARGET_FILE:crasher>)
set_tests_properties(service.systemd PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  FIXTURES_REQUIRED zelk_service_deb LABELS service)

add_test(NAME service.container
  COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/container/container_test.sh ${service_cache} ${service_debs})
set_tests_properties(service.container PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  FIXTURES_REQUIRED zelk_service_deb LABELS service)
