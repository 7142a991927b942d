// AppArmor security ids: a global counter, kept for callers to come.
#pragma once

#include <varno/types.h>

extern "C" {
// The next value of the counter (the first is 1).
u32 aa_alloc_sid(void);
// Does nothing.
void aa_free_sid(u32 sid);
} // extern "C"
