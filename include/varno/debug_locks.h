// Lock debugging switch: turned off for good once a lock fault or a taint
// makes its checks unreliable.
#pragma once

extern "C" {
extern int debug_locks;        // 1 while lock debugging is active
extern int debug_locks_silent; // suppresses the console change when set

// Turns lock debugging off; 1 the first time (the caller should print its
// report), 0 afterwards or when silent.
int debug_locks_off(void);
}
