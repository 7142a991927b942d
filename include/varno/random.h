// The kernel's random bytes.
#pragma once

#include <varno/types.h>

extern "C" {
// Fills the buffer from the non-blocking pool; never sleeps, may be called
// before the pool is seeded.
void get_random_bytes(void *buf, int nbytes);
// A random value for address-space randomisation.
unsigned int get_random_int(void);
// A page-aligned random start in [start, end - len), or 0 when the range
// is too small.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
}
