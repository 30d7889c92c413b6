# Installs the library, its headers and a package config, so that a user's
# project says find_package(Telo) and links Telo::Telo.
include(CMakePackageConfigHelpers)

# The headers go into a folder of their own, PREFIX/include/Telo, which the
# exported target puts on its users' include path: #include <TeloSensor.h>
# works, and Operators.h or ToString.h cannot collide with another
# project's headers in PREFIX/include. (The include path is the target's
# INSTALL_INTERFACE, src/CMakeLists.txt.)
install(TARGETS Telo EXPORT TeloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/ DESTINATION ${TELO_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT TeloTargets NAMESPACE Telo:: FILE TeloTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Telo)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TeloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TeloConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Telo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TeloConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TeloConfig.cmake ${PROJECT_BINARY_DIR}/TeloConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Telo)

# The installed campaign library finds libTelo beside itself ($ORIGIN) and
# ROOT's libraries in their own folder, so that the installed telo, which
# loads it, runs without the build tree.
if(TARGET TeloCampaign)
  set_property(TARGET TeloCampaign APPEND PROPERTY INSTALL_RPATH ${ROOT_LIBRARY_DIR})
endif()
