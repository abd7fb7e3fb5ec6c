# Windows: one zip with one copy of each program, the demo script, the README
# and the licence texts.
install(TARGETS quorvane quorvane-cli RUNTIME DESTINATION .)
if(TARGET quorvane-sim)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvane-demo.cmd DESTINATION .)
endif()
install(FILES README.md DESTINATION .)
file(GLOB QUORVANE_LICENCE_FILES ${PROJECT_SOURCE_DIR}/LICENSE* ${PROJECT_SOURCE_DIR}/COPYING*)
if(QUORVANE_LICENCE_FILES)
  install(FILES ${QUORVANE_LICENCE_FILES} DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quorvane-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
