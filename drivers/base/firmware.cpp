// /sys/firmware, under which firmware tables and memory maps appear.
#include "base.h"

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>

extern "C" {
struct kobject *firmware_kobj;
}
EXPORT_SYMBOL_GPL(firmware_kobj);

extern "C" int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}
