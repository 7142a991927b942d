// The x86 side of ACPI system sleep: the "acpi_sleep=" boot option, and
// suspend to RAM's low-level entry and real-mode wake-up code. No wake-up
// trampoline is installed, so there is no low-level entry and no waking
// vector: the ACPI sleep code refuses S3 through them.
#include <acpi/sleep.h>
#include <asm/acpi_sleep.h>
#include <varno/init.h>
#include <varno/string.h>

extern "C" {
int (*acpi_suspend_lowlevel)(void) = nullptr;
constinit unsigned long wakeup_start = 0;
}

namespace {

// "acpi_sleep=" takes comma-separated words; unknown ones are ignored.
int __init acpi_sleep_setup(char *str)
{
	while (str && *str) {
		const char *word = strsep(&str, ",");
		if (!strcmp(word, "nonvs"))
			acpi_nvs_nosave();
		else if (!strcmp(word, "nonvs_s3"))
			acpi_nvs_nosave_s3();
		else if (!strcmp(word, "old_ordering"))
			acpi_old_suspend_ordering();
		else if (!strcmp(word, "s4_nohwsig"))
			acpi_no_s4_hw_signature();
	}
	return 1;
}

} // namespace

__setup("acpi_sleep=", acpi_sleep_setup);
