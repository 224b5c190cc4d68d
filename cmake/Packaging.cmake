# What `cmake --install` installs, in the components that the Debian packages are made of
# (tools/make_debian_packages.sh): runtime (the library and its names), development (header,
# pkg-config and CMake package files, the C interface's man page), tools (the programs, their
# man pages and the udev rules) and python (the binding).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOV_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Where the udev rules for the USB terminals go, relative to the prefix")
set(QOV_PYTHON_DIR "" CACHE STRING "Where the Python binding goes, relative to the prefix; \
empty: lib/python3/dist-packages for /usr (as Debian's packages), else where the prefix's \
Python looks, asked at install time")
find_package(Python3 COMPONENTS Interpreter QUIET)
set(QOV_PYTHON_INTERPRETER "${Python3_EXECUTABLE}" CACHE FILEPATH
    "The Python asked where an install prefix's modules go")

install(TARGETS QOV_POS_SDK_CORE EXPORT QOV_POS_SDK_CORETargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# qov_pos_sdk(3) describes the whole interface, and each function of the header has a page of
# its own, made at build time from its source in docs/man/functions (the synopsis from the
# header itself). The pages are gathered in the build tree as installed (man/man3), where the
# man-page test reads them.
set(qov_man3 ${PROJECT_BINARY_DIR}/man/man3)
configure_file(${PROJECT_SOURCE_DIR}/docs/man/qov_pos_sdk.3 ${qov_man3}/qov_pos_sdk.3 COPYONLY)
file(STRINGS ${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h qov_declarations REGEX "^QOV_EXPORT ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h)
set(qov_page_maker ${PROJECT_SOURCE_DIR}/cmake/function_man_page.cmake)
foreach(declaration IN LISTS qov_declarations)
  string(REGEX MATCH "QOV_[A-Za-z]+\\(" function "${declaration}")
  string(REPLACE "(" "" function "${function}")
  set(source ${PROJECT_SOURCE_DIR}/docs/man/functions/${function}.md)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${function} has no manual page: write ${source}")
  endif()
  add_custom_command(OUTPUT ${qov_man3}/${function}.3
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DHEADER=${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h
            -DVERSION=${PROJECT_VERSION}
            -DLIBRARY_PAGE=${PROJECT_SOURCE_DIR}/docs/man/qov_pos_sdk.3
            -DOUTPUT=${qov_man3}/${function}.3 -P ${qov_page_maker}
    DEPENDS ${source} ${qov_page_maker} ${PROJECT_SOURCE_DIR}/include/qov_pos_sdk.h
            ${PROJECT_SOURCE_DIR}/docs/man/qov_pos_sdk.3
    COMMENT "Manual page ${function}(3)" VERBATIM)
  list(APPEND qov_function_pages ${qov_man3}/${function}.3)
endforeach()
add_custom_target(function_man_pages ALL DEPENDS ${qov_function_pages})
install(FILES ${qov_man3}/qov_pos_sdk.3 ${qov_function_pages}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

install(EXPORT QOV_POS_SDK_CORETargets
        NAMESPACE QOV::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QOV_POS_SDK_COREConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfig.cmake
              ${PROJECT_BINARY_DIR}/QOV_POS_SDK_COREConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QOV_POS_SDK_CORE COMPONENT development)

# The .pc file names its prefix outright, as pkg-config expects of an installed one (then it
# drops a system directory such as /usr/include from the flags); the prefix is the one given to
# `cmake --install`, so the file is made when installing.
set(QOV_PC_PREFIX "@QOV_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qov_pos_sdk.pc.in
               ${PROJECT_BINARY_DIR}/qov_pos_sdk.pc.template @ONLY)
install(CODE "set(qov_pc_template \"${PROJECT_BINARY_DIR}/qov_pos_sdk.pc.template\")
set(qov_pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")" COMPONENT development)
install(CODE [[
  file(READ "${qov_pc_template}" qov_pc)
  string(REPLACE "@QOV_PC_PREFIX@" "${CMAKE_INSTALL_PREFIX}" qov_pc "${qov_pc}")
  get_filename_component(qov_pc_made "${qov_pc_template}" DIRECTORY)
  file(WRITE "${qov_pc_made}/installed/qov_pos_sdk.pc" "${qov_pc}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${qov_pc_dir}" TYPE FILE
       FILES "${qov_pc_made}/installed/qov_pos_sdk.pc")
]] COMPONENT development)

install(TARGETS qov-pos qov-terminal-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qov-pos.1
              ${PROJECT_SOURCE_DIR}/docs/man/qov-terminal-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/udev/60-qov-pos.rules
        DESTINATION ${QOV_UDEV_RULES_DIR} COMPONENT tools)

set(qov_python_files ${PROJECT_SOURCE_DIR}/bindings/python/qov_pos/__init__.py
                     ${PROJECT_SOURCE_DIR}/bindings/python/qov_pos/py.typed)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_python_module.cmake.in
               ${PROJECT_BINARY_DIR}/install_python_module.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_python_module.cmake COMPONENT python)
