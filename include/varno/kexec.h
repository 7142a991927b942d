// Hand-over to a crash kernel and the memory reserved for it.
#pragma once

#include <varno/types.h>

struct pt_regs;
struct resource;

extern "C" {
// The region reserved at boot for a crash kernel ("Crash kernel", busy
// memory); empty (0 and 0) until the architecture's set-up reserves it.
extern struct resource crashk_res;
extern struct resource crashk_low_res;

// Starts the loaded crash kernel and does not return; returns at once when
// none is loaded or a hand-over is already under way.
void crash_kexec(struct pt_regs *regs);

// Size and place of the crash region from the last "crashkernel=" of the
// command line, for a machine with `system_ram` bytes. 0 or -EINVAL; a
// size of 0 with result 0 asks for nothing, a base of 0 leaves the place
// to the caller. The _high and _low forms read only values ending in
// ",high" or ",low"; the plain form skips those.
int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);
}
