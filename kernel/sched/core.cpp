// Scheduler core.
#include <varno/export.h>
#include <varno/sched.h>

// Nothing is ever due: there is no second task to switch to yet.
extern "C" int _cond_resched(void)
{
	return 0;
}
EXPORT_SYMBOL(_cond_resched);
