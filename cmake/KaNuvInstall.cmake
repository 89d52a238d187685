# Install rules: libkanuv.so (the platform libraries are inside it), the public headers with the
# platform headers they reach, the CMake package KaNuv (target KaNuv::kanuv) and kanuv.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every installed header lives under one directory of its own, so the platform namespaces
# (KaPaxIo/, KaSecSsl/, ...) do not spread over the system include directory.
set(KANUV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kanuv)
set(KANUV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KaNuv)

install(TARGETS kanuv EXPORT KaNuvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${KANUV_INSTALL_INCLUDEDIR})

install(CODE "set(KANUV_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(KANUV_HEADER_DESTINATION \"${KANUV_INSTALL_INCLUDEDIR}\")" COMPONENT Development)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KaNuvInstallHeaders.cmake COMPONENT Development)

install(EXPORT KaNuvTargets NAMESPACE KaNuv:: DESTINATION ${KANUV_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KaNuvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KaNuvConfig.cmake INSTALL_DESTINATION ${KANUV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KaNuvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KaNuvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KaNuvConfigVersion.cmake
  DESTINATION ${KANUV_INSTALL_CMAKEDIR} COMPONENT Development)

# kanuv.pc names its directories relative to its own place (${pcfiledir}), so the installed tree
# still works when `cmake --install --prefix` puts it elsewhere than the configured prefix.
set(KANUV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KANUV_PC_DIR}")
  set(KANUV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." _up "${KANUV_PC_DIR}")
  set(KANUV_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
function(kanuv_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
kanuv_pc_dir(KANUV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kanuv_pc_dir(KANUV_PC_INCLUDEDIR "${KANUV_INSTALL_INCLUDEDIR}")
if(CMAKE_DL_LIBS)
  set(KANUV_PC_DL "-l${CMAKE_DL_LIBS}")
else()
  set(KANUV_PC_DL "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kanuv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kanuv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kanuv.pc DESTINATION ${KANUV_PC_DIR} COMPONENT Development)
