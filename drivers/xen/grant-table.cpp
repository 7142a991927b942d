// Grant references: a grant lets another domain map one of this
// domain's frames.
//
// Outside Xen nothing can be granted (-ENODEV). In the test mode the
// grants are recorded here for the test to read.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/spinlock.h>
#include <varno/xen.h>
#include <varno/xen_test.h>

namespace {

constexpr int NR_GRANT_ENTRIES = 64;

struct Grant {
	bool active;
	bool readonly;
	domid_t domid;
	unsigned long frame;
};

// Guards grants; interrupts are saved because a front end may end a grant
// from interrupt context.
constinit DEFINE_SPINLOCK(grant_lock);
constinit Grant grants[NR_GRANT_ENTRIES]; // reference 0 is never handed out

} // namespace

extern "C" {

int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly)
{
	if (!xen_domain())
		return -ENODEV;
	SpinLockIrqSaveGuard guard(grant_lock);
	for (int ref = 1; ref < NR_GRANT_ENTRIES; ref++) {
		if (!grants[ref].active) {
			grants[ref] = {true, readonly != 0, domid, frame};
			return ref;
		}
	}
	return -ENOSPC;
}
EXPORT_SYMBOL(gnttab_grant_foreign_access);

// 1 when the grant was revoked, 0 when ref was not granted.
int gnttab_end_foreign_access_ref(int ref, int)
{
	SpinLockIrqSaveGuard guard(grant_lock);
	if (ref <= 0 || ref >= NR_GRANT_ENTRIES || !grants[ref].active)
		return 0;
	grants[ref] = {};
	return 1;
}
EXPORT_SYMBOL(gnttab_end_foreign_access_ref);

// The test's side.

void xen_test_reset_grants(void)
{
	SpinLockIrqSaveGuard guard(grant_lock);
	for (Grant &g : grants)
		g = {};
}

bool xen_test_grant(int ref, domid_t *domid, unsigned long *frame, bool *readonly)
{
	SpinLockIrqSaveGuard guard(grant_lock);
	if (ref <= 0 || ref >= NR_GRANT_ENTRIES || !grants[ref].active)
		return false;
	*domid = grants[ref].domid;
	*frame = grants[ref].frame;
	*readonly = grants[ref].readonly;
	return true;
}

unsigned int xen_test_grants_active(void)
{
	SpinLockIrqSaveGuard guard(grant_lock);
	unsigned int n = 0;
	for (const Grant &g : grants)
		n += g.active;
	return n;
}

} // extern "C"
