// The system's random source on POSIX.
#include "util/Random.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

bool RandomBytes(uint8_t* pbyBuf, size_t nLen)
{
    size_t nDone = 0;
    while (nDone < nLen) {
        const ssize_t n = getrandom(pbyBuf + nDone, nLen - nDone, 0);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (nDone == nLen) return true;
    // Kernels without getrandom: the device does the same job.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (nDone < nLen) {
        const ssize_t n = read(fd, pbyBuf + nDone, nLen - nDone);
        if (n > 0) {
            nDone += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return nDone == nLen;
}
