// The idle period of a processor's idle task: entered before it halts,
// ended by the first interrupt handler that runs on it.
#pragma once

extern "C" {
void enter_idle(void);
void exit_idle(void);
}
