# The CMake package of the installed kit: find_package(KoRobotKit) gives
# KoRobotKit::KoRobotKernel, KoRobotKit::KoRobotMovement,
# KoRobotKit::KoQMRobotMachine and KoRobotKit::KoRobotLog. The libraries'
# own CMakeLists.txt put themselves and their headers into the export set.
include(CMakePackageConfigHelpers)

set(KOROBOT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KoRobotKit)

install(EXPORT KoRobotKitTargets NAMESPACE KoRobotKit:: DESTINATION ${KOROBOT_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KoRobotKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KoRobotKitConfig.cmake
  INSTALL_DESTINATION ${KOROBOT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KoRobotKitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KoRobotKitConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KoRobotKitConfigVersion.cmake
  DESTINATION ${KOROBOT_INSTALL_CMAKEDIR} COMPONENT Development)
