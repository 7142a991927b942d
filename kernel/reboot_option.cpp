// The "reboot=" option: restart mode, method, processor and force, one
// comma-separated word each.
#include <varno/ctype.h>
#include <varno/kstrtox.h>
#include <varno/reboot.h>
#include <varno/string.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_cpu;
int reboot_force;
int reboot_default = 1;

// One item of "reboot=": a number after "s" or "smp" selects the reboot
// processor; it must be the whole rest of the option.
static int parse_reboot_cpu(char *str, int *cpu)
{
	int value;
	int rc = kstrtoint(str, 0, &value);
	if (rc)
		return rc;
	*cpu = value;
	return 0;
}

extern "C" int reboot_setup(char *str)
{
	for (;;) {
		// Any option, even an unknown one, means the platform's own
		// defaults are not wanted.
		reboot_default = 0;
		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 's':
			if (isdigit(str[1])) {
				int rc = parse_reboot_cpu(str + 1, &reboot_cpu);
				if (rc)
					return rc;
			} else if (str[1] == 'm' && str[2] == 'p' && isdigit(str[3])) {
				int rc = parse_reboot_cpu(str + 3, &reboot_cpu);
				if (rc)
					return rc;
			} else {
				reboot_mode = REBOOT_SOFT;
			}
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = static_cast<enum reboot_type>(*str);
			break;
		case 'f':
			reboot_force = 1;
			break;
		default:
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
