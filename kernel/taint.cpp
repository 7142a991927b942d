// The taint mask: events that make later bug reports less trustworthy.
#include <varno/debug_locks.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/printk.h>

namespace {

struct tnt {
	u8 bit;
	char true_char;  // printed when the bit is set
	char false_char; // printed when it is clear
};

constexpr tnt tnts[] = {
	{TAINT_FORCED_MODULE, 'F', ' '},   {TAINT_UNSAFE_SMP, 'S', ' '},
	{TAINT_FORCED_RMMOD, 'R', ' '},    {TAINT_MACHINE_CHECK, 'M', ' '},
	{TAINT_BAD_PAGE, 'B', ' '},        {TAINT_USER, 'U', ' '},
	{TAINT_DIE, 'D', ' '},             {TAINT_OVERRIDDEN_ACPI_TABLE, 'A', ' '},
	{TAINT_WARN, 'W', ' '},            {TAINT_CRAP, 'C', ' '},
	{TAINT_FIRMWARE_WORKAROUND, 'I', ' '}, {TAINT_OOT_MODULE, 'O', ' '},
	{TAINT_UNSIGNED_MODULE, 'E', ' '},
};

constexpr char tainted_prefix[] = "Tainted: ";
constexpr char not_tainted[] = "Not tainted";

// "Tainted: " (9), one character per reason (13) and the NUL.
static_assert(sizeof(tainted_prefix) - 1 + ARRAY_SIZE(tnts) + 1 <= 24);
static_assert(sizeof(not_tainted) <= 24);

// Valid until the next call.
char taint_buf[24];

} // namespace

extern "C" {

// One bit per taint reason, only ever set (atomically). Not static so that
// unit tests can start from a clean mask.
unsigned long tainted_mask;

const char *print_tainted(void)
{
	unsigned long mask = __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
	char *s = taint_buf;

	if (!mask) {
		for (const char *p = not_tainted; (*s = *p) != '\0'; p++, s++)
			;
		return taint_buf;
	}
	for (const char *p = tainted_prefix; *p; p++)
		*s++ = *p;
	for (const tnt &t : tnts)
		*s++ = (mask & (1UL << t.bit)) ? t.true_char : t.false_char;
	*s = '\0';
	return taint_buf;
}

int test_taint(unsigned flag)
{
	if (flag >= sizeof(tainted_mask) * 8)
		return 0;
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}
EXPORT_SYMBOL(test_taint);

unsigned long get_taint(void)
{
	return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
}

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
	// A bit beyond the mask cannot be recorded; ignore it rather than
	// shift out of range.
	if (flag >= sizeof(tainted_mask) * 8)
		return;
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(add_taint);

} // extern "C"
