# The Windows checks run under Wine, each inside scripts/wine-env.sh for this
# build. One virtual display and one wineserver serve the whole run: the
# fixtures wine_display and wine_prefix (tests/win) make them first and end
# them last.
set(QUORVANE_WINE_ENV_SH ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh)

# The Linux simulator the Windows programs talk to (on a pty that the prefix
# shows as a COM port): a cache variable of the windows preset, which
# scripts/test-windows.sh sets to the one it builds.
set(QUORVANE_LINUX_SIM "" CACHE FILEPATH "The Linux quorvane-sim the Windows tests talk to")
if(NOT QUORVANE_LINUX_SIM)
  message(WARNING "QUORVANE_LINUX_SIM is not set: the Windows tests that need the Linux simulator will fail")
  set(QUORVANE_LINUX_SIM quorvane-sim-not-set)
endif()

# quorvane_wine_test(NAME COMMAND...): one named check.
function(quorvane_wine_test name)
  add_test(NAME ${name} COMMAND bash ${QUORVANE_WINE_ENV_SH} --build ${CMAKE_BINARY_DIR} ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "wine_display;wine_prefix" TIMEOUT 600)
endfunction()
