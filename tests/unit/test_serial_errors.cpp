// CSerial's one error space: errno becomes the Win32 value of the same
// meaning, and the operator still reads the system's own words.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "serial/Serial.h"

namespace {

TEST(SerialErrors, ErrnoBecomesTheWin32ValueAndKeepsItsWords)
{
    const struct {
        int nErrno;
        LONG lError;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND_}, {EACCES, ERROR_ACCESS_DENIED_}, {EBUSY, ERROR_BUSY_},
        {EIO, 31},    {ENOTTY, 50},  {ENXIO, 55},      {EINVAL, 87},
        {ENODEV, 20}, {EPERM, 1314}, {ENAMETOOLONG, 206},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialErrorFromErrno(c.nErrno), c.lError) << c.nErrno;
        EXPECT_EQ(SerialErrorText(c.lError), std::strerror(c.nErrno)) << c.nErrno;
    }
}

TEST(SerialErrors, AnErrnoWithoutACounterpartIsADeviceFailure)
{
    EXPECT_EQ(SerialErrorFromErrno(EDOM), 31);
    EXPECT_EQ(SerialErrorText(SerialErrorFromErrno(EDOM)), std::strerror(EIO));
}

// The class's own codes mean nothing to an operator: no words are made up.
TEST(SerialErrors, TheClasssOwnCodesHaveNoSystemText)
{
    for (LONG lError : {ERROR_SUCCESS_, ERROR_INVALID_FUNCTION_, ERROR_INVALID_HANDLE_, ERROR_ALREADY_INITIALIZED_,
                        ERROR_TIMEOUT_, E_INVALIDARG_})
        EXPECT_EQ(SerialErrorText(lError), "") << lError;
}

}  // namespace
