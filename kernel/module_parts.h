// What the parts of the module code (module.cpp, module_sysfs.cpp and
// module_kallsyms.cpp) share; defined in module.cpp unless said.
#pragma once

#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/types.h>

#include "module_internal.h"

extern struct list_head modules; // under module_mutex; RCU-sched readers
extern char last_unloaded_module[MODULE_NAME_LEN + 1];

// The entry of that name in an export table sorted by name (strcmp
// order), found by bisection, or null: every search of a symbol table
// goes through it.
const struct kernel_symbol *lookup_symbol_in_table(const char *name, const struct kernel_symbol *start,
						   const struct kernel_symbol *stop);

// A region for module code or data; widens the bounds __module_address
// checks first.
void *module_alloc_update_bounds(unsigned long size);

// The letters of taint bits (O, F, C, E, as set) into buf, not
// terminated; returns their count. module_flags_taint gives a module's.
size_t module_taint_letters_of(unsigned int taints, char *buf);
size_t module_flags_taint(const struct module *mod, char *buf);

// module_sysfs.cpp: the files every module directory may carry, in order.
constexpr unsigned int MODINFO_ATTRS = 8;
extern struct module_attribute modinfo_attrs[MODINFO_ATTRS];
// module_sysfs.cpp: a loaded module's directory, made and removed.
int mod_sysfs_setup(struct module *mod, const struct load_info *info, const struct kernel_param *kparam,
		    unsigned int num_params);
void mod_sysfs_teardown(struct module *mod);

// Readers of the module list that do not take module_mutex hold this.
class PreemptGuard {
public:
	[[nodiscard]] PreemptGuard() { preempt_disable(); }
	~PreemptGuard() { preempt_enable(); }
	PreemptGuard(const PreemptGuard &) = delete;
	PreemptGuard &operator=(const PreemptGuard &) = delete;
};

inline unsigned long addr(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

inline bool within(unsigned long a, const void *start, unsigned long size)
{
	return a >= addr(start) && a - addr(start) < size;
}

inline bool within_module_core(unsigned long a, const struct module *mod)
{
	return within(a, mod->module_core, mod->core_size);
}

inline bool within_module_init(unsigned long a, const struct module *mod)
{
	return within(a, mod->module_init, mod->init_size);
}
