# What `cmake --install` puts in place: the public headers, the three libraries
# with their sonames, a CMake package (find_package(Kelt) with imported targets
# Kelt::KELTHAL, Kelt::NUVInterface and Kelt::ZEMCamera) and pkg-config files.
# The Python modules install from python/CMakeLists.txt.
#
# The package files are written here rather than exported from the build
# targets, so that they describe exactly the installed tree: the public
# headers in include/ and the libraries in the library folder, whatever
# include folders the targets use while building.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELT_PUBLIC_HEADERS
    ${PROJECT_SOURCE_DIR}/nuv/NUV_Interface.h
    ${PROJECT_SOURCE_DIR}/nuv/nuv_unit_interfaces.h
    ${PROJECT_SOURCE_DIR}/nuv/nuv_device_facades.h
    ${PROJECT_SOURCE_DIR}/camera/ZEM_CameraInterface.h)
install(FILES ${KELT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# Installed libraries find each other beside themselves, wherever the tree is.
set(KELT_INSTALLED_LIBRARIES KELTHAL NUVInterface ZEMCamera)
set_target_properties(${KELT_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${KELT_INSTALLED_LIBRARIES}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development)

# CMake package.
set(KELT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelt)
set(KELT_PACKAGE_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR})
set(KELT_PACKAGE_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/install/KeltConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/KeltConfig.cmake.configured
  INSTALL_DESTINATION ${KELT_CMAKE_INSTALL_DIR}
  PATH_VARS KELT_PACKAGE_INCLUDE_DIR KELT_PACKAGE_LIBRARY_DIR)
# The library file names and sonames come from the targets.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/KeltConfig.cmake
     INPUT ${CMAKE_BINARY_DIR}/install/KeltConfig.cmake.configured)
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/install/KeltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/KeltConfig.cmake
              ${CMAKE_BINARY_DIR}/install/KeltConfigVersion.cmake
        DESTINATION ${KELT_CMAKE_INSTALL_DIR} COMPONENT Development)

# pkg-config files, relocatable: the prefix is found from the file's own place.
set(KELT_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KELT_PKGCONFIG_TO_PREFIX /root/${KELT_PKGCONFIG_INSTALL_DIR} /root)
set(KELT_PKGCONFIG_PREFIX "\${pcfiledir}/${KELT_PKGCONFIG_TO_PREFIX}")
string(REGEX REPLACE "/$" "" KELT_PKGCONFIG_PREFIX "${KELT_PKGCONFIG_PREFIX}")
foreach(pc kelthal nuvinterface zemcamera)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/install/${pc}.pc.in
                 ${CMAKE_BINARY_DIR}/install/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/install/${pc}.pc
          DESTINATION ${KELT_PKGCONFIG_INSTALL_DIR} COMPONENT Development)
endforeach()
