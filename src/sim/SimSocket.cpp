#include "SimSocket.h"

bool SimSendAll(int fd, const std::string& s)
{
    size_t nDone = 0;
    while (nDone < s.size()) {
        const long n = SimSend(fd, s.data() + nDone, s.size() - nDone);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}
