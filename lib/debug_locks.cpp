// The lock debugging switch.
#include <varno/debug_locks.h>
#include <varno/export.h>
#include <varno/printk.h>

extern "C" {

int debug_locks = 1;
EXPORT_SYMBOL(debug_locks);

int debug_locks_silent;
EXPORT_SYMBOL(debug_locks_silent);

int debug_locks_off(void)
{
	if (__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) && !debug_locks_silent) {
		// Whatever report follows must reach the console.
		console_verbose();
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(debug_locks_off);

} // extern "C"
