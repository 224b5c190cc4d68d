# Installs the library, its header, pkg-config and CMake package files, and builds a Debian
# package with CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS QOV_POS_SDK_CORE EXPORT QOV_POS_SDK_CORETargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT QOV_POS_SDK_CORETargets
        NAMESPACE QOV::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QOV_POS_SDK_COREConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfig.cmake
              ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE)

# The .pc file finds its prefix from its own place, so an installed tree may be moved.
file(RELATIVE_PATH QOV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qov_pos_sdk.pc.in
               ${PROJECT_BINARY_DIR}/qov_pos_sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qov_pos_sdk.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qov-pos-sdk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Library and tools that drive a card-payment terminal over USB serial or TCP/IP")
set(CPACK_PACKAGE_CONTACT "QOV POS SDK maintainers <maintainers@localhost>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
