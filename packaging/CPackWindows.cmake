# Windows: one zip with one copy of each program, the demo script, the README
# and the licence (LICENSE.txt).
install(TARGETS quorvane quorvane-cli RUNTIME DESTINATION .)
if(TARGET quorvane-sim)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvane-demo.cmd DESTINATION .)
endif()
install(FILES README.md DESTINATION .)
# Apache-2.0; Windows users open LICENSE.txt with a double click.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quorvane-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
