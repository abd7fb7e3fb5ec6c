// The loop's event flags are WSAPoll's, which match poll(2)'s names.
#pragma once
#include <winsock2.h>
