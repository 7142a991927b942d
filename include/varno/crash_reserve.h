// The memory reserved at boot for a crash kernel and the option that
// sizes it.
#pragma once

struct resource;

extern "C" {
// The region reserved at boot for a crash kernel ("Crash kernel", busy
// memory); empty (0 and 0) until the architecture's set-up reserves it.
extern struct resource crashk_res;
extern struct resource crashk_low_res;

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
