// /sys/kernel/mm: the directory under which the memory manager's
// subsystems (huge pages, transparent huge pages, same-page merging)
// place their controls.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>

struct kobject *mm_kobj;
EXPORT_SYMBOL_GPL(mm_kobj);

namespace {

int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);

} // namespace
