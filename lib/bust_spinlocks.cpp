// Oops printing mode: while it is on, the log and the consoles let messages
// through locks the crashed context may hold.
#include <varno/console.h>
#include <varno/panic.h>
#include <varno/printk.h>

extern "C" void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	// No screen driver exists yet whose blanking would have to be undone;
	// the consoles are unblanked here.
	console_unblank();
	if (--oops_in_progress == 0)
		wake_up_klogd();
}
