// The "reboot=" option as its tests in the kernel and on the host drive
// it: a case is an option, what parsing it returns and the settings it
// leaves, parsed from the settings that reboot_option_start puts.
#pragma once

#include <varno/reboot.h>

struct reboot_option_case {
	const char *option;
	int result;
	enum reboot_mode mode;
	enum reboot_type type;
	int cpu, force;
};

// The settings before an option: a cold restart through ACPI on processor
// 0, unforced, and no option seen yet.
inline void reboot_option_start()
{
	reboot_mode = REBOOT_COLD;
	reboot_type = BOOT_ACPI;
	reboot_cpu = 0;
	reboot_force = 0;
	reboot_default = 1;
}
