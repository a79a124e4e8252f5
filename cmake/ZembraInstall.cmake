# make install: the shared library (soname libzembra_client.so.<major>), the static archive,
# the public header and the bulk-load headers, zembra_client.pc and the CMake package
# ZembraClient. Headers go to <includedir>/zembra (bulk-load ones to <includedir>/zembra/bulkload),
# so that "zembra_client.h" and "bulkload/Bulkload.h" resolve as they do in the source tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEMBRA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zembra)
set(ZEMBRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZembraClient)

# No run path: the libraries' dependencies are system libraries.
set_target_properties(zembra_client zembra_client_static PROPERTIES INSTALL_RPATH "")
install(TARGETS zembra_client zembra_client_static
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/client/zembra_client.h DESTINATION ${ZEMBRA_INSTALL_INCLUDEDIR})
file(GLOB ZEMBRA_BULKLOAD_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bulkload/*.h)
install(FILES ${ZEMBRA_BULKLOAD_HEADERS} DESTINATION ${ZEMBRA_INSTALL_INCLUDEDIR}/bulkload)

# zembra_client.pc is written at install time, so that it names the prefix actually installed
# to (cmake --install --prefix, make install PREFIX=...); DESTDIR only stages the files.
install(CODE "
  set(ZC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZC_INCLUDEDIR \"${ZEMBRA_INSTALL_INCLUDEDIR}\")
  set(ZC_VERSION \"${PROJECT_VERSION}\")
  set(ZC_PC \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/zembra_client.pc\")
  message(STATUS \"Installing: \${ZC_PC}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/zembra_client.pc.in\" \"\${ZC_PC}\" @ONLY)
")

# The CMake package is relocatable: it finds the prefix from its own folder.
file(RELATIVE_PATH ZC_CONFIG_TO_PREFIX "/prefix/${ZEMBRA_INSTALL_CMAKEDIR}" "/prefix")
set(ZC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(ZC_INCLUDEDIR ${ZEMBRA_INSTALL_INCLUDEDIR})
set(ZC_SONAME_MAJOR ${PROJECT_VERSION_MAJOR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/ZembraClientConfig.cmake.in
               ${CMAKE_BINARY_DIR}/install/ZembraClientConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZembraClientConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZembraClientConfig.cmake
              ${CMAKE_BINARY_DIR}/install/ZembraClientConfigVersion.cmake
        DESTINATION ${ZEMBRA_INSTALL_CMAKEDIR})

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
