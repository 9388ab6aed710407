// The Windows engine binds to whatever executable hosts it (host_hook.h).
#include "host_hook.h"
