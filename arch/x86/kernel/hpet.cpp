// The HPET. Present form: where it is, as the ACPI table says, and the
// "hpet" option; the timer itself comes with the clock subsystem.
#include <varno/init.h>
#include <varno/string.h>
#include <varno/types.h>

extern "C" {
unsigned long hpet_address;
u8 hpet_blockid;
// "hpet=force": use an HPET the firmware describes oddly.
int boot_hpet_force;
int boot_hpet_disable;
}

static int __init hpet_setup(char *str)
{
	while (str && *str) {
		char *next = strchr(str, ',');
		if (next)
			*next++ = '\0';
		if (strcmp(str, "disable") == 0)
			boot_hpet_disable = 1;
		if (strcmp(str, "force") == 0)
			boot_hpet_force = 1;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);
