// The kernel's random bytes.
#pragma once

#include <varno/types.h>

extern "C" {
// Fills the buffer from the non-blocking pool; never sleeps, may be called
// before the pool is seeded.
void get_random_bytes(void *buf, int nbytes);
}
