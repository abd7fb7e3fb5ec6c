# libquorvane: the core as a shared library for integrators, with its headers,
# a CMake package (find_package(Quorvane) -> Quorvane::quorvane) and a
# pkg-config file. The programs keep linking the static layers; the library is
# made of the same objects (util up to module, not the dialog's), so the core is
# compiled once, position independent, with only the public API visible.
include(CMakePackageConfigHelpers)

# Debian's multiarch folder when the compiler names one.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QUORVANE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(QUORVANE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

set(QUORVANE_LIBRARY_OBJECTS)
foreach(layer ${QUORVANE_LIBRARY_LAYERS})
  list(APPEND QUORVANE_LIBRARY_OBJECTS $<TARGET_OBJECTS:${layer}>)
endforeach()
add_library(quorvane_shared SHARED ${QUORVANE_LIBRARY_OBJECTS})
add_library(Quorvane::quorvane ALIAS quorvane_shared)
# The C interface (quorvane.h) lives in the same library, on the public API.
target_sources(quorvane_shared PRIVATE ${PROJECT_SOURCE_DIR}/src/capi/CApi.cpp)
target_include_directories(quorvane_shared PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(quorvane_shared PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
set_target_properties(quorvane_shared PROPERTIES
  OUTPUT_NAME quorvane
  EXPORT_NAME quorvane
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(quorvane_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(quorvane_shared INTERFACE cxx_std_17)
target_link_libraries(quorvane_shared PRIVATE Threads::Threads)
# Every symbol the core needs must be in it or in the C and C++ libraries
# (not so under the sanitizers, whose run-time only the programs carry).
if(NOT QUORVANE_SANITIZE AND NOT QUORVANE_BUILD_FUZZ)
  target_link_options(quorvane_shared PRIVATE -Wl,--no-undefined)
endif()
# Nothing but the API leaves it, not even the standard templates the core instantiates.
target_link_options(quorvane_shared PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/libquorvane.map)
set_property(TARGET quorvane_shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libquorvane.map)

install(TARGETS quorvane_shared EXPORT QuorvaneTargets
  LIBRARY DESTINATION ${QUORVANE_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QUORVANE_CMAKEDIR ${QUORVANE_LIBDIR}/cmake/Quorvane)
install(EXPORT QuorvaneTargets NAMESPACE Quorvane:: DESTINATION ${QUORVANE_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/QuorvaneConfig.cmake
  INSTALL_DESTINATION ${QUORVANE_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/QuorvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/QuorvaneConfig.cmake ${PROJECT_BINARY_DIR}/cmake/QuorvaneConfigVersion.cmake
  DESTINATION ${QUORVANE_CMAKEDIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, as the CMake package does.
file(RELATIVE_PATH QUORVANE_PC_TO_PREFIX /prefix/${QUORVANE_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvane.pc.in ${PROJECT_BINARY_DIR}/cmake/quorvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/quorvane.pc DESTINATION ${QUORVANE_LIBDIR}/pkgconfig COMPONENT dev)

# Each Debian package carries the copyright and changelog in its own doc folder.
function(quorvane_package_docs component package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()
quorvane_package_docs(lib libquorvane0)
quorvane_package_docs(dev libquorvane-dev)
