// The OS services of the ACPI kit for memory, object caches, spin locks,
// counting semaphores and deferred work; the hot-plug queue; and the
// second start-up step of the layer, once the interpreter is up.
//
// Deferred calls of the kit run on two queues, one item at a time each
// and on CPU 0: "kacpi_notify" for notify handlers, "kacpid" for GPE
// methods and everything else. A notify handler may thus run beside a
// GPE method, but never beside another notify handler. Hot-plug work runs
// on the ordered "kacpi_hotplug" queue: removing devices calls driver
// remove operations that may flush the two event queues themselves.
#include "osl_internal.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/semaphore.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

namespace {

struct acpi_os_dpc {
	acpi_osd_exec_callback function;
	void *context;
	struct work_struct work;
};

struct acpi_hp_work {
	struct work_struct work;
	struct acpi_device *adev;
	u32 src;
};

// Created once by acpi_os_initialize1, destroyed by acpi_os_terminate.
struct workqueue_struct *kacpid_wq;
struct workqueue_struct *kacpi_notify_wq;
struct workqueue_struct *kacpi_hotplug_wq;

// The kit allocates from the SCI handler too: interrupts off means atomic.
gfp_t acpi_gfp() { return irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL; }

void acpi_os_execute_deferred(struct work_struct *work)
{
	struct acpi_os_dpc *dpc = container_of(work, struct acpi_os_dpc, work);
	dpc->function(dpc->context);
	kfree(dpc);
}

void acpi_hotplug_work_fn(struct work_struct *work)
{
	struct acpi_hp_work *hpw = container_of(work, struct acpi_hp_work, work);
	// Notifications queued before the event are delivered first.
	acpi_os_wait_events_complete();
	acpi_device_hotplug(hpw->adev, hpw->src);
	kfree(hpw);
}

} // namespace

extern "C" {

void *acpi_os_allocate(acpi_size size)
{
	return kmalloc(static_cast<size_t>(size), acpi_gfp());
}

void *acpi_os_allocate_zeroed(acpi_size size)
{
	return kzalloc(static_cast<size_t>(size), acpi_gfp());
}

void acpi_os_free(void *memory)
{
	kfree(memory);
}

acpi_status acpi_os_create_cache(const char *name, u16 size, u16, acpi_cache_t **cache)
{
	if (!cache)
		return AE_BAD_PARAMETER;
	*cache = kmem_cache_create(name, size, 0, 0, nullptr);
	return *cache ? AE_OK : AE_ERROR;
}

void *acpi_os_acquire_object(acpi_cache_t *cache)
{
	return kmem_cache_zalloc(cache, acpi_gfp());
}

acpi_status acpi_os_release_object(acpi_cache_t *cache, void *object)
{
	kmem_cache_free(cache, object);
	return AE_OK;
}

acpi_status acpi_os_purge_cache(acpi_cache_t *cache)
{
	kmem_cache_shrink(cache);
	return AE_OK;
}

acpi_status acpi_os_delete_cache(acpi_cache_t *cache)
{
	kmem_cache_destroy(cache);
	return AE_OK;
}

acpi_status acpi_os_create_lock(acpi_spinlock *out_handle)
{
	auto *lock = static_cast<spinlock_t *>(acpi_os_allocate(sizeof(spinlock_t)));
	if (!lock)
		return AE_NO_MEMORY;
	spin_lock_init(lock);
	*out_handle = lock;
	return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock handle)
{
	kfree(handle);
}

// The kit takes and releases its locks in separate calls: the state of
// the interrupt flag travels between them in the returned word.
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lockp)
{
	unsigned long flags;
	spin_lock_irqsave(lockp, flags); // released by acpi_os_release_lock, the kit's pair
	return flags;
}

void acpi_os_release_lock(acpi_spinlock lockp, acpi_cpu_flags flags)
{
	spin_unlock_irqrestore(lockp, flags); // taken by acpi_os_acquire_lock, the kit's pair
}

acpi_status acpi_os_create_semaphore(u32, u32 initial_units, acpi_semaphore *handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	auto *sem = static_cast<struct semaphore *>(acpi_os_allocate_zeroed(sizeof(struct semaphore)));
	if (!sem)
		return AE_NO_MEMORY;
	sema_init(sem, static_cast<int>(initial_units));
	*handle = sem;
	return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore handle)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	// The kit deletes a semaphore only once nobody waits on it.
	kfree(handle);
	return AE_OK;
}

acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout)
{
	if (!handle || !units)
		return AE_BAD_PARAMETER;
	if (units > 1)
		return AE_SUPPORT;
	if (timeout == ACPI_WAIT_FOREVER) {
		down(handle);
		return AE_OK;
	}
	if (timeout == 0)
		return down_trylock(handle) ? AE_TIME : AE_OK;
	return down_timeout(handle, static_cast<long>(msecs_to_jiffies(timeout))) ? AE_TIME : AE_OK;
}

acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units)
{
	if (!handle || !units)
		return AE_BAD_PARAMETER;
	if (units > 1)
		return AE_SUPPORT;
	up(handle);
	return AE_OK;
}

acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
	// The kit calls this from the SCI handler.
	auto *dpc = static_cast<struct acpi_os_dpc *>(kzalloc(sizeof(struct acpi_os_dpc), GFP_ATOMIC));
	if (!dpc)
		return AE_NO_MEMORY;
	dpc->function = function;
	dpc->context = context;
	INIT_WORK(&dpc->work, acpi_os_execute_deferred);
	struct workqueue_struct *queue = type == OSL_NOTIFY_HANDLER ? kacpi_notify_wq : kacpid_wq;
	// Both queues run on CPU 0, one item at a time.
	if (!queue || !queue_work_on(0, queue, &dpc->work)) {
		printk(KERN_ERR "ACPI: Call to queue_work() failed.\n");
		kfree(dpc);
		return AE_ERROR;
	}
	return AE_OK;
}
EXPORT_SYMBOL(acpi_os_execute);

void acpi_os_wait_events_complete(void)
{
	if (kacpid_wq)
		flush_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		flush_workqueue(kacpi_notify_wq);
}
EXPORT_SYMBOL(acpi_os_wait_events_complete);

acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src)
{
	auto *hpw = static_cast<struct acpi_hp_work *>(kmalloc(sizeof(struct acpi_hp_work), GFP_KERNEL));
	if (!hpw)
		return AE_NO_MEMORY;
	INIT_WORK(&hpw->work, acpi_hotplug_work_fn);
	hpw->adev = adev;
	hpw->src = src;
	// Hot-plug never runs on the two event queues: see the top of the file.
	if (!kacpi_hotplug_wq || !queue_work(kacpi_hotplug_wq, &hpw->work)) {
		kfree(hpw);
		return AE_ERROR;
	}
	return AE_OK;
}

bool acpi_queue_hotplug_work(struct work_struct *work)
{
	return kacpi_hotplug_wq && queue_work(kacpi_hotplug_wq, work);
}

acpi_status acpi_os_initialize1(void)
{
	kacpid_wq = alloc_workqueue("kacpid", 0, 1);
	kacpi_notify_wq = alloc_workqueue("kacpi_notify", 0, 1);
	kacpi_hotplug_wq = alloc_ordered_workqueue("kacpi_hotplug", 0);
	if (!kacpid_wq || !kacpi_notify_wq || !kacpi_hotplug_wq)
		panic("ACPI: cannot create the kacpid, kacpi_notify and kacpi_hotplug work queues");
	acpi_osi_setup_late();
	return AE_OK;
}

bool acpi_os_queues_ready(void)
{
	return kacpid_wq && kacpi_notify_wq && kacpi_hotplug_wq;
}

void acpi_os_destroy_queues(void)
{
	// Cleared before destruction: a late deferral fails instead of
	// queueing on a dead queue.
	struct workqueue_struct *queues[] = {kacpid_wq, kacpi_notify_wq, kacpi_hotplug_wq};
	kacpid_wq = kacpi_notify_wq = kacpi_hotplug_wq = nullptr;
	for (struct workqueue_struct *wq : queues)
		if (wq)
			destroy_workqueue(wq);
}

} // extern "C"
