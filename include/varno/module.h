// Loadable modules. Present form: the module loader is not built yet, so
// no module is ever loaded: the queries below answer for an empty list,
// every owner is the kernel image itself (a NULL module) and references
// always succeed.
#pragma once

#include <varno/types.h>

struct module;

#define THIS_MODULE (static_cast<struct module *>(nullptr))

static inline bool try_module_get(struct module *) { return true; }
static inline void __module_get(struct module *) {}
static inline void module_put(struct module *) {}

extern "C" {
// The "Modules linked in:" line of reports.
void print_modules(void);
// Whether the address lies in a loaded module's code.
int is_module_text_address(unsigned long addr);
}

#include <varno/kobject.h>

struct module_param_attrs;

// A directory under /sys/module (built-in code has no struct module).
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp; // the "parameters" group, under param_lock
};

// A file of a /sys/module directory.
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk, const char *buf, size_t count);
};

extern "C" {
extern struct kset *module_kset;
extern const struct kobj_type module_ktype;
}
