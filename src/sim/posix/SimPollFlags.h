// The loop's event flags are poll(2)'s.
#pragma once
#include <poll.h>
