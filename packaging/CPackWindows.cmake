# Windows: one zip with one copy of each program, the demo script, the README
# and the licence (LICENSE.txt), and the SDK in sdk/.
install(TARGETS quorvane quorvane-cli RUNTIME DESTINATION .)
if(TARGET quorvane-sim)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvane-demo.cmd DESTINATION .)
endif()
install(FILES README.md DESTINATION .)
# Apache-2.0; Windows users open LICENSE.txt with a double click.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

# The SDK for integrators: the C interface's DLL, its import library, the
# header, the C and C# examples and their README, in a folder of its own.
install(FILES $<TARGET_FILE:quorvane_dll> $<TARGET_LINKER_FILE:quorvane_dll>
  ${CMAKE_BINARY_DIR}/src/capi/quorvane.def ${PROJECT_SOURCE_DIR}/packaging/sdk/README.md
  DESTINATION sdk COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvane/quorvane.h DESTINATION sdk/include/quorvane COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c/enroll_verify.c DESTINATION sdk/examples/c COMPONENT sdk)
install(FILES ${PROJECT_SOURCE_DIR}/examples/csharp/Quorvane.cs ${PROJECT_SOURCE_DIR}/examples/csharp/EnrollVerify.cs
  DESTINATION sdk/examples/csharp COMPONENT sdk)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quorvane-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
