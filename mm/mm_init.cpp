// /sys/kernel/mm: the directory under which the memory manager's
// subsystems (huge pages, transparent huge pages, same-page merging)
// place their controls.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/notifier.h>

#include "internal.h"

struct kobject *mm_kobj;
EXPORT_SYMBOL_GPL(mm_kobj);

// The committed-memory counter's batch: at least 32 and twice the
// processors, more on a large machine so that busy processors seldom fold
// into the shared sum, while the sum never lags by more than about 1/256
// of memory per processor.
extern "C" void mm_compute_batch(void)
{
	const unsigned long nr = max(num_present_cpus(), 1U);
	const long floor = max(2L * static_cast<long>(nr), 32L);
	const long memsized = static_cast<long>(min(totalram_pages / nr / 256, 0x7fffffffUL));
	WRITE_ONCE(vm_committed_as_batch, static_cast<int>(max(floor, memsized)));
}

extern "C" int mm_compute_batch_notifier(struct notifier_block *, unsigned long action, void *)
{
	if (action == MEM_ONLINE || action == MEM_OFFLINE)
		mm_compute_batch();
	return NOTIFY_OK;
}

namespace {

int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);

struct notifier_block compute_batch_nb = {mm_compute_batch_notifier, nullptr, 0};

int __init mm_compute_batch_init(void)
{
	mm_compute_batch();
	return register_memory_notifier(&compute_batch_nb);
}
device_initcall(mm_compute_batch_init);

} // namespace
