// What the log and the consoles need from the scheduler and the start-up
// code. Kept apart from the logic so that host tests can supply their own.
#include "internal.h"

#include <varno/string.h>

extern "C" {
// Start-up state: 0 while booting, 1 once the boot sequence has finished.
// Until the start-up code defines it, the system counts as booting.
extern int system_state __attribute__((weak));
extern const char varno_banner[];
}

// There is one task so far, the boot task; interrupts print on its behalf.
const void *printk_task(void)
{
	static const char boot_task = 0;
	return &boot_task;
}

int printk_task_pid(void)
{
	return 0;
}

const char *printk_task_comm(void)
{
	return "";
}

// Only the boot processor runs so far, and it is online from the start.
bool printk_cpu_online(void)
{
	return true;
}

bool printk_booting(void)
{
	return &system_state == nullptr || system_state == 0;
}

// The release is the word after "version " in the banner; the version's
// first word is the one starting with '#'.
static size_t banner_word(const char *after, const char **word)
{
	const char *p = strstr(varno_banner, after);
	if (!p) {
		*word = "";
		return 0;
	}
	p += strlen(after);
	*word = p;
	return strcspn(p, " \n");
}

void printk_release(const char **release, int *release_len, const char **version, int *version_len)
{
	*release_len = static_cast<int>(banner_word("version ", release));
	*version_len = static_cast<int>(banner_word(" #", version));
	if (*version_len) {
		(*version)--;
		(*version_len)++;
	}
}
