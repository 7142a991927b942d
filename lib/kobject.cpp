// Kernel objects: names, parents and reference counts whose last put
// calls the type's release.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

extern "C" void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	kref_init(&kobj->kref);
	kobj->ktype = ktype;
	kobj->parent = nullptr;
	kobj->name = nullptr;
	kobj->name_allocated = 0;
}
EXPORT_SYMBOL(kobject_init);

extern "C" int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	char *name = kvasprintf(GFP_KERNEL, fmt, vargs);
	if (!name)
		return -ENOMEM;
	if (kobj->name_allocated)
		kfree(kobj->name);
	kobj->name = name;
	kobj->name_allocated = 1;
	return 0;
}
EXPORT_SYMBOL(kobject_set_name_vargs);

extern "C" int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int err = kobject_set_name_vargs(kobj, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(kobject_set_name);

extern "C" struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}
EXPORT_SYMBOL(kobject_get);

static void kobject_release(struct kref *kref)
{
	struct kobject *kobj = container_of(kref, struct kobject, kref);
	const char *name = kobj->name_allocated ? kobj->name : nullptr;
	// The release may free the object: its name goes first.
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
	kfree(name);
}

extern "C" void kobject_put(struct kobject *kobj)
{
	if (kobj)
		kref_put(&kobj->kref, kobject_release);
}
EXPORT_SYMBOL(kobject_put);
