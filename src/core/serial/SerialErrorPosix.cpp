// One error space for CSerial: errno becomes the Win32 value that means the
// same, and goes back to the system's own words for the operator.
#include "serial/Serial.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr LONG ERROR_GEN_FAILURE_ = 31;

// The first entry for a Win32 value gives its words back.
const struct {
    int nErrno;
    LONG lError;
} kErrors[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND_},
    {ENOTDIR, 3},     // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},      // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {EACCES, ERROR_ACCESS_DENIED_},
    {ENOMEM, 8},      // ERROR_NOT_ENOUGH_MEMORY
    {EROFS, 19},      // ERROR_WRITE_PROTECT
    {ENODEV, 20},     // ERROR_BAD_UNIT
    {EIO, ERROR_GEN_FAILURE_},
    {ENOTTY, 50},     // ERROR_NOT_SUPPORTED
    {ENXIO, 55},      // ERROR_DEV_NOT_EXIST
    {EINVAL, 87},     // ERROR_INVALID_PARAMETER
    {EPIPE, 109},     // ERROR_BROKEN_PIPE
    {ETIMEDOUT, 121}, // ERROR_SEM_TIMEOUT
    {EBUSY, ERROR_BUSY_},
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {EPERM, 1314},    // ERROR_PRIVILEGE_NOT_HELD
    {ELOOP, 1921},    // ERROR_CANT_RESOLVE_FILENAME
};

}  // namespace

LONG SerialErrorFromErrno(int nErrno)
{
    for (const auto& e : kErrors)
        if (e.nErrno == nErrno) return e.lError;
    return ERROR_GEN_FAILURE_;
}

std::string SerialErrorText(LONG lError)
{
    for (const auto& e : kErrors)
        if (e.lError == lError) return std::strerror(e.nErrno);
    return std::string();
}
