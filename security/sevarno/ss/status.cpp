// The status page shared with user space: one page, created on first use,
// holding a record that changes on every enforcing switch, policy load and
// boolean commit. Writers serialise on sevarno_status_lock (they may
// sleep); readers in user space take no lock and rely on the odd/even
// update counter and the store barriers around each update.

#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>

#include "../hooks.h"
#include "../include/avc.h"
#include "services.h"

extern "C" {

struct page *sevarno_status_page;
DEFINE_MUTEX(sevarno_status_lock);

} // extern "C"

namespace {

// One update: the counter goes odd, the fields change, the counter goes
// even again (sevarno_status_lock held).
template <typename Fn>
void status_update_locked(Fn write_fields)
{
	lockdep_assert_held(&sevarno_status_lock);
	if (!sevarno_status_page)
		return;
	auto *status = static_cast<struct sevarno_kernel_status *>(page_address(sevarno_status_page));
	status->sequence++;
	smp_wmb();
	write_fields(status);
	smp_wmb();
	status->sequence++;
}

} // namespace

extern "C" {

struct page *sevarno_kernel_status_page(void)
{
	MutexGuard guard(sevarno_status_lock);
	if (!sevarno_status_page) {
		sevarno_status_page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO);
		if (sevarno_status_page) {
			auto *status = static_cast<struct sevarno_kernel_status *>(page_address(sevarno_status_page));
			status->version = SEVARNO_KERNEL_STATUS_VERSION;
			status->sequence = 0;
			status->enforcing = static_cast<u32>(sevarno_enforcing);
			// The first load or commit after the page exists
			// sets it.
			status->policyload = 0;
			status->deny_unknown = !security_get_allow_unknown();
		}
	}
	return sevarno_status_page;
}

void sevarno_status_update_setenforce(int enforcing)
{
	MutexGuard guard(sevarno_status_lock);
	status_update_locked([&](struct sevarno_kernel_status *status) { status->enforcing = enforcing; });
}

void sevarno_status_update_policyload(int seqno)
{
	MutexGuard guard(sevarno_status_lock);
	status_update_locked([&](struct sevarno_kernel_status *status) {
		status->policyload = seqno;
		status->deny_unknown = !security_get_allow_unknown();
	});
}

} // extern "C"
