// Kernel objects: a name, a parent and a reference count whose last put
// calls the object type's release. Present form: no sysfs directory and no
// uevents are attached to them yet.
#pragma once

#include <varno/kref.h>
#include <varno/stdarg.h>

struct kobject;

struct kobj_type {
	void (*release)(struct kobject *kobj);
};

struct kobject {
	const char *name;
	struct kobject *parent;
	const struct kobj_type *ktype;
	struct kref kref;
	// The name was allocated by kobject_set_name.
	unsigned int name_allocated : 1;
};

extern "C" {
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
// 0 or -ENOMEM.
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
// NULL for NULL.
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
}

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
