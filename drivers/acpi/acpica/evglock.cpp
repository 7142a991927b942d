// The global lock: the FACS dword the firmware and this system share for
// hardware both touch. Taking it sets "owned" (and "pending" when the
// firmware holds it, which then signals its release through the GBL_STS
// fixed event); giving it back clears both, and asks for GBL_RLS when the
// firmware was waiting. Within this system a semaphore lets one task hold
// it at a time; the interpreter's holds (fields with LockRule) nest in
// the task that holds it.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/printk.h>
#include <varno/sched.h>

#include "achware.h"

namespace {

// The task holding the lock and how often (several interpreter holds
// nest), the API's handle of the current hold, and whether the FACS dword
// is ours. Written by the holder only, between taking and giving back
// os_lock; owner is read by others (atomically) only to see that it is
// not theirs.
struct task_struct *owner;
u32 depth;
u32 api_handle;
u32 handle_sequence;
bool hardware_owned;

acpi_semaphore os_lock;	       // one unit: the lock within this system
acpi_semaphore release_signal; // signalled by the firmware's GBL_STS
bool present;		       // a FACS and a working GBL_EN

// The FACS is 64-byte aligned, so its lock dword is aligned for atomics.
u32 *lock_dword()
{
	return reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(acpi_gbl_FACS) +
				       __builtin_offsetof(struct acpi_table_facs, global_lock));
}

bool try_hardware()
{
	u32 old = __atomic_load_n(lock_dword(), __ATOMIC_ACQUIRE);
	for (;;) {
		const acpi_hw_rules::LockStep step = acpi_hw_rules::global_lock_acquire(old);
		if (__atomic_compare_exchange_n(lock_dword(), &old, step.next, false, __ATOMIC_ACQ_REL,
						__ATOMIC_ACQUIRE))
			return step.done;
	}
}

void release_hardware()
{
	u32 old = __atomic_load_n(lock_dword(), __ATOMIC_ACQUIRE);
	acpi_hw_rules::LockStep step;
	do {
		step = acpi_hw_rules::global_lock_release(old);
	} while (!__atomic_compare_exchange_n(lock_dword(), &old, step.next, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE));
	// The firmware waits for the lock: tell it.
	if (!step.done)
		acpi_write_bit_register(ACPI_BITREG_GLOBAL_LOCK_RELEASE, 1);
}

// Milliseconds left of timeout since start (timer in 100 ns units).
u16 remaining(u16 timeout, u64 start)
{
	if (timeout == ACPI_WAIT_FOREVER)
		return ACPI_WAIT_FOREVER;
	const u64 spent = (acpi_os_get_timer() - start) / 10000;
	return spent >= timeout ? 0 : static_cast<u16>(timeout - spent);
}

acpi_status acquire(u16 timeout, bool nested)
{
	// Before start-up sets the lock up only the interpreter's own start-up
	// runs (one thread, the firmware not yet in ACPI mode): its holds need
	// no lock then.
	if (!os_lock)
		return nested ? AE_OK : AE_NO_GLOBAL_LOCK;
	if (__atomic_load_n(&owner, __ATOMIC_RELAXED) == current) {
		if (!nested)
			return AE_ALREADY_ACQUIRED;
		depth++;
		return AE_OK;
	}
	const u64 start = acpi_os_get_timer();
	if (acpi_status status = acpi_os_wait_semaphore(os_lock, 1, timeout); ACPI_FAILURE(status))
		return status;
	if (present) {
		while (!try_hardware()) {
			const u16 left = remaining(timeout, start);
			if (left == 0 || ACPI_FAILURE(acpi_os_wait_semaphore(release_signal, 1, left))) {
				// The pending bit we set is cleared by our next try or
				// the firmware's next release; nothing is held.
				acpi_os_signal_semaphore(os_lock, 1);
				return AE_TIME;
			}
		}
		hardware_owned = true;
	}
	__atomic_store_n(&owner, current, __ATOMIC_RELAXED);
	depth = 1;
	return AE_OK;
}

acpi_status release(bool nested)
{
	if (!os_lock)
		return nested ? AE_OK : AE_NO_GLOBAL_LOCK;
	if (owner != current || !depth)
		return AE_NOT_ACQUIRED;
	if (--depth)
		return AE_OK;
	if (hardware_owned) {
		hardware_owned = false;
		release_hardware();
	}
	__atomic_store_n(&owner, nullptr, __ATOMIC_RELAXED);
	api_handle = 0;
	acpi_os_signal_semaphore(os_lock, 1);
	return AE_OK;
}

} // namespace

namespace acpi_ev {

u32 global_lock_handler(void *)
{
	// The firmware gave the lock back: the waiter tries again.
	if (release_signal)
		acpi_os_signal_semaphore(release_signal, 1);
	return ACPI_INTERRUPT_HANDLED;
}

acpi_status initialize_global_lock()
{
	if (os_lock)
		return AE_OK;
	if (acpi_status status = acpi_os_create_semaphore(1, 1, &os_lock); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = acpi_os_create_semaphore(1, 0, &release_signal); ACPI_FAILURE(status))
		return status;
	if (!acpi_gbl_FACS)
		return AE_OK;
	// Without a working GBL_EN the firmware cannot signal a release: the
	// lock is then this system's alone.
	acpi_status status = acpi_install_fixed_event_handler(ACPI_EVENT_GLOBAL, global_lock_handler, nullptr);
	if (status == AE_NO_HARDWARE_RESPONSE) {
		printk(KERN_ERR "ACPI: No response from Global Lock hardware, disabling lock\n");
		return AE_OK;
	}
	if (ACPI_FAILURE(status))
		return status;
	present = true;
	return AE_OK;
}

} // namespace acpi_ev

extern "C" {

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	if (acpi_status status = acquire(timeout, false); ACPI_FAILURE(status))
		return status;
	if (++handle_sequence == 0)
		++handle_sequence;
	api_handle = handle_sequence;
	*handle = api_handle;
	return AE_OK;
}

acpi_status acpi_release_global_lock(u32 handle)
{
	if (!handle || handle != api_handle)
		return AE_NOT_ACQUIRED;
	return release(false);
}

acpi_status acpi_ev_acquire_global_lock(u16 timeout)
{
	return acquire(timeout, true);
}

acpi_status acpi_ev_release_global_lock(void)
{
	return release(true);
}

} // extern "C"
