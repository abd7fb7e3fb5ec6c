# The Debian package: cpack -G DEB in a build folder, or the "package" target.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The Quorvane developers")
set(CPACK_PACKAGE_CONTACT "Quorvane developers <quorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tool for a fingerprint sensor module")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The licence, Apache-2.0, is named where Debian looks for it: the copyright
# file in the documentation (a control field for it would be unknown to dpkg).
# Release builds carry debug information; the package does not.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary above is the first line; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvane drives a fingerprint sensor module over a serial line or the
module's USB drive: enroll fingers into numbered template slots, verify and
identify them, move templates and images between module and PC, and look
after the module (parameters, serial number, clock, standby, sensor
calibration, firmware upgrade), optionally over an RSA-encrypted link.
.
The package holds the Qt dialog (quorvane) and the same operations for
scripts and production lines (quorvane-cli); it brings the virtual module
on a pseudo-terminal (quorvane-sim, a package of its own) for trying the
tools without hardware.")

# One build, several packages: the programs, the shared library, its
# development files, and the Python module (installed into the component
# "python" by python/).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_QUORVANE_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_QUORVANE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_QUORVANE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")

# Those who had the simulator from this package keep it.
set(CPACK_DEBIAN_QUORVANE_PACKAGE_DEPENDS "quorvane-sim (= ${PROJECT_VERSION})")

# The simulator alone, without Qt, for headless and CI machines. It used to be
# in the quorvane package: take the file over from older ones.
set(CPACK_DEBIAN_SIM_PACKAGE_NAME quorvane-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SIM_PACKAGE_REPLACES "quorvane (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SIM_PACKAGE_BREAKS "quorvane (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SIM_DESCRIPTION "virtual fingerprint sensor module on a pseudo-terminal
quorvane-sim behaves as a fingerprint sensor module on a pseudo-terminal
(and, optionally, as the module's USB drive), with a control socket through
which tests place and lift fingers and inject faults. Programs and tests
that drive the module, such as quorvane-cli or the quorvane Python module,
run against it without hardware.
.
This package holds the simulator alone; it needs no graphical libraries.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquorvane0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig through its trigger, not from maintainer scripts (CPack would write those).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/libquorvane0/triggers
  ${CMAKE_CURRENT_LIST_DIR}/libquorvane0/postinst
  ${CMAKE_CURRENT_LIST_DIR}/libquorvane0/postrm)
set(CPACK_DEBIAN_LIB_DESCRIPTION "library for a fingerprint sensor module
libquorvane drives a fingerprint sensor module over a serial line or the
module's USB drive, optionally over an RSA-encrypted link, with one call per
operation: enroll, verify and identify fingers, move templates and images
between module and PC, back up and restore the template store with a
checked manifest, and look after the module's settings and firmware.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquorvane0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for a fingerprint sensor module - development files
libquorvane drives a fingerprint sensor module over a serial line or the
module's USB drive, optionally over an RSA-encrypted link, with one call per
operation.
.
This package holds the C++ header quorvane/Module.h, the CMake package
(find_package(Quorvane)) and the pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorvane)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for one Python version: the one it loads in.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12)")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for a fingerprint sensor module
The quorvane module drives a fingerprint sensor module over a serial line or
the module's USB drive, optionally over an RSA-encrypted link, with one call
per operation: enroll, verify and identify fingers, move templates and images
between module and PC, and back up and restore the template store.")
# A build without the dialog (the lib preset) makes no programs' package: one
# named quorvane must always hold the dialog.
if(NOT TARGET quorvane)
  set(CPACK_COMPONENTS_ALL lib dev sim)
  if(TARGET _quorvane)
    list(APPEND CPACK_COMPONENTS_ALL python)
  endif()
endif()
# Each component's description starts with its own summary line.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

include(CPack)
