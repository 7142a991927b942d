// The processor's cycle counter, for code outside arch/ that wants a cheap,
// fast-moving number: entropy mixing, seeds and rough measurements. It
// counts at an unknown, possibly changing rate; it is no clock.
#pragma once

#include <asm/msr.h>

using cycles_t = unsigned long long;

static __always_inline cycles_t get_cycles()
{
	return native_read_tsc();
}
