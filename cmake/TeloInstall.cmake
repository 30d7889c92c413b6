# Installs the library, its headers and a package config, so that a user's
# project says find_package(Telo) and links Telo::Telo.
include(CMakePackageConfigHelpers)

install(TARGETS Telo EXPORT TeloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/inc/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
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
