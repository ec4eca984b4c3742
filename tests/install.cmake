# install.cmake - the install, SDK and package tests: shell scripts that work
# on `cmake --install` into a temporary DESTDIR and on the packages cpack
# builds from this build tree. They share the build tree's install manifest,
# hence one lock.
include(GNUInstallDirs)
set(install_tests
  layout "install_layout.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_LIBDIR}" 120
  sdk "sdk_build.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_LIBDIR}" 240
  unit "unit_verify.sh ${CMAKE_BINARY_DIR}" 60
  packages "packages.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${ZELK_SANITIZE}" 300)
while(install_tests)
  list(POP_FRONT install_tests name command timeout)
  separate_arguments(command UNIX_COMMAND "${command}")
  list(POP_FRONT command script)
  add_test(NAME install.${name}
    COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/install/${script} ${command})
  set_tests_properties(install.${name} PROPERTIES TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77 RESOURCE_LOCK zelk_install_tree)
endwhile()
