// AppArmor security ids: a counter handed out under a lock.
#include <varno/spinlock.h>

#include "sid.h"

namespace {
DEFINE_SPINLOCK(sid_lock);
constinit u32 global_sid = 0; // sid_lock
} // namespace

extern "C" u32 aa_alloc_sid(void)
{
	SpinLockGuard guard(sid_lock);
	return ++global_sid;
}

extern "C" void aa_free_sid(u32 sid)
{
	(void)sid;
}
