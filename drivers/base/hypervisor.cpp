// /sys/hypervisor, for the files of the hypervisor the system runs under.
#include "base.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>

extern "C" {
struct kobject *hypervisor_kobj;
}
EXPORT_SYMBOL_GPL(hypervisor_kobj);

extern "C" int __init hypervisor_init(void)
{
	hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
	return hypervisor_kobj ? 0 : -ENOMEM;
}
