// Restarting the machine.
#pragma once

#include <varno/compiler.h>

extern "C" {
// Calls the log dumpers, then restarts at once without shutting devices down.
__noreturn void emergency_restart(void);
// The platform's immediate restart.
__noreturn void machine_emergency_restart(void);
}
