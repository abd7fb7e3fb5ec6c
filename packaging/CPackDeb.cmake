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
The package holds the Qt dialog (quorvane), the same operations for
scripts and production lines (quorvane-cli), and a virtual module on a
pseudo-terminal (quorvane-sim) for trying the tools without hardware.")

include(CPack)
