// Loadable modules: the module record every loaded module is named by, the
// records a module object shares with the image, references and lookups.
//
// A module object carries its own `struct module` in the section
// ".gnu.linkonce.this_module"; the loader uses that copy in place, so the
// record below is shared with every module built against this header.
// The CRC of the export "module_layout" stands for its layout.
#pragma once

#include <varno/types.h>
#include <varno/kallsyms.h>
#include <varno/kobject.h>
#include <varno/list.h>

struct module;
struct module_param_attrs;
struct completion;
struct kernel_param;
struct kernel_symbol;
struct exception_table_entry;
struct jump_entry;
struct elf64_sym;
struct notifier_block;
struct mutex;

// A directory under /sys/module (built-in code has no struct module).
struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp; // the "parameters" group, under param_lock
	// Signalled when kobj is released; set by whoever waits for that.
	struct completion *kobj_completion;
};

// A file of a /sys/module directory.
struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk, const char *buf, size_t count);
	void (*setup)(struct module *mod, const char *value);
	int (*test)(struct module *mod);
	void (*free)(struct module *mod);
};

enum module_state : int {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
	MODULE_STATE_UNFORMED = 3,
};

// One CPU's share of a module's reference count: only ever increased,
// each by the CPU that owns it.
struct module_ref {
	unsigned long incs;
	unsigned long decs;
} __attribute__((aligned(2 * sizeof(unsigned long))));

// One module (source) uses another (target): on the target's source_list
// and on the source's target_list. Holds one reference on the target.
struct module_use {
	struct list_head source_list;
	struct list_head target_list;
	struct module *source, *target;
};

// An entry of a module's "__versions": the CRC it was built against.
struct modversion_info {
	unsigned long crc;
	char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

struct module_sect_attrs;
struct module_notes_attrs;

struct module {
	enum module_state state;
	struct list_head list; // on `modules`, under module_mutex; RCU-sched readers
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_attribute *modinfo_attrs;
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;

	const struct kernel_symbol *syms;
	const unsigned long *crcs;
	unsigned int num_syms;

	struct kernel_param *kp;
	unsigned int num_kp;

	const struct kernel_symbol *unused_syms;
	const unsigned long *unused_crcs;
	unsigned int num_unused_syms;

	bool sig_ok;

	unsigned int num_exentries;
	struct exception_table_entry *extable;

	int (*init)(void);

	void *module_init;
	void *module_core;
	unsigned int init_size, core_size;
	unsigned int init_text_size, core_text_size;
	unsigned int init_ro_size, core_ro_size;

	unsigned int taints;

	unsigned int num_bugs;
	struct list_head bug_list;
	void *bug_table;

	// The full tables while the module initialises, the kept ones after.
	struct elf64_sym *symtab;
	unsigned int num_symtab;
	char *strtab;
	// The kept code symbols in the core region.
	struct elf64_sym *core_symtab;
	unsigned int core_num_syms;
	char *core_strtab;

	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;

	char *args;

	void *percpu;
	unsigned int percpu_size;

	unsigned int num_tracepoints;
	void *const *tracepoints_ptrs;

	struct jump_entry *jump_entries;
	unsigned int num_jump_entries;

	unsigned int num_trace_bprintk_fmt;
	const char **trace_bprintk_fmt_start;

	void *trace_events;
	unsigned int num_trace_events;

	unsigned int num_ftrace_callsites;
	unsigned long *ftrace_callsites;

	struct list_head source_list; // modules that use this one
	struct list_head target_list; // modules this one uses

	void (*exit)(void);

	struct module_ref *refptr; // per-CPU
};
static_assert(__builtin_offsetof(module, list) == 8);
static_assert(__builtin_offsetof(module, name) == 24);
// The member order is shared with every module object.
static_assert(__builtin_offsetof(module, symtab) < __builtin_offsetof(module, num_symtab) &&
	      __builtin_offsetof(module, num_symtab) < __builtin_offsetof(module, strtab) &&
	      __builtin_offsetof(module, strtab) < __builtin_offsetof(module, core_symtab) &&
	      __builtin_offsetof(module, core_symtab) < __builtin_offsetof(module, core_num_syms) &&
	      __builtin_offsetof(module, core_num_syms) < __builtin_offsetof(module, core_strtab));

// The layout the module ABI depends on, folded into one number: the
// "module_layout" export carries it as its CRC, and every module records
// the number its own build saw. Any change to these records changes it.
constexpr unsigned long module_layout_crc()
{
	constexpr unsigned long parts[] = {
		sizeof(struct module),
		__builtin_offsetof(module, mkobj),
		__builtin_offsetof(module, syms),
		__builtin_offsetof(module, kp),
		__builtin_offsetof(module, init),
		__builtin_offsetof(module, module_core),
		__builtin_offsetof(module, symtab),
		__builtin_offsetof(module, core_symtab),
		__builtin_offsetof(module, args),
		__builtin_offsetof(module, jump_entries),
		__builtin_offsetof(module, exit),
		__builtin_offsetof(module, refptr),
		sizeof(struct module_kobject),
		sizeof(struct modversion_info),
		sizeof(struct module_ref),
		sizeof(void *) * 4, // struct kernel_param
		sizeof(void *) * 2, // struct kernel_symbol
	};
	unsigned long h = 0xcbf29ce484222325UL;
	for (unsigned long part : parts) {
		for (unsigned int i = 0; i < 8; i++) {
			h ^= (part >> (8 * i)) & 0xff;
			h *= 0x100000001b3UL;
		}
	}
	return h & 0xffffffffUL;
}

#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE (static_cast<struct module *>(nullptr))
#endif

// Over the module list, every module's dependencies and the bug-table list.
extern struct mutex module_mutex;

extern "C" {
bool try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
unsigned long module_refcount(struct module *mod);
int ref_module(struct module *a, struct module *b);

// The "Modules linked in:" line of reports.
void print_modules(void);
// Whether the address lies in a loaded module (its code).
bool is_module_address(unsigned long addr);
int is_module_text_address(unsigned long addr);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
struct module *find_module(const char *name);
char *module_flags(struct module *mod, char *buf);

int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

// Does nothing: its CRC stands for the layout above.
void module_layout(void);

void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *address);
[[noreturn]] void __module_put_and_exit(struct module *mod, long code);

// Whether some module's per-CPU area, on any CPU, holds the address.
bool is_module_percpu_address(unsigned long addr);
// Every module's code writable, or read-only again, while the function
// tracer patches it.
void set_all_modules_text_rw(void);
void set_all_modules_text_ro(void);

// Switched on once (sysctl kernel.modules_disabled): no load or unload after.
extern int modules_disabled;

// Architecture part of the loader.
void *module_alloc(unsigned long size);
void module_memfree(void *region);
// Adjusts the section headers before the loader lays the sections out:
// 0 or a negative errno that ends the load.
int module_frob_arch_sections(struct elf64_hdr *hdr, struct elf64_shdr *sechdrs, char *secstrings,
			      struct module *mod);
// Bytes the architecture wants in front of section `section` in its region.
unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section);
// Frees one of mod's regions (core or initialisation); null does nothing.
void module_free(struct module *mod, void *region);
int apply_relocate_add(struct elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
		       unsigned int relsec, struct module *mod);
int module_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod);
void module_arch_cleanup(struct module *mod);
// The first allocated section (from index 1) of that exact name, or 0:
// how the loader finds a section, and how the services it calls find
// theirs. Only an allocated section lives in the module's own memory;
// any other lies in the object copy the loader frees.
unsigned int module_find_section(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs,
				 const char *secstrings, const char *name);

// kallsyms over loaded modules.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);
}

extern "C" {
extern struct kset *module_kset;
extern bool module_sysfs_initialized;
extern const struct kobj_type module_ktype;
// The parameter files of a loaded module, under its directory.
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
}

// ".modinfo" entries of a module's own source ("alias=binfmt-1234" and
// the like), read by depmod and the loader.
#define __MODULE_INFO_ID2(n) __modinfo_##n
#define __MODULE_INFO_ID(n) __MODULE_INFO_ID2(n)
#define MODULE_INFO(tag, info)                                                     \
	static const char __MODULE_INFO_ID(__COUNTER__)[]                            \
		__attribute__((used, section(".modinfo"), aligned(1))) = #tag "=" info
#define MODULE_ALIAS(name) MODULE_INFO(alias, name)
// "parm=name:description", as modinfo lists it.
#define MODULE_PARM_DESC(parm, desc) MODULE_INFO(parm, #parm ":" desc)

// The version of a piece of code. A loadable module carries it in its
// ".modinfo"; built-in code leaves a record in "__modver", from which
// /sys/module/<module_name>/version is made at start-up.
struct module_version_attribute {
	struct module_attribute mattr;
	const char *module_name;
	const char *version;
};

extern "C" ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk,
					 char *buf);

#ifdef MODULE
#define __MODULE_VERSION(modname, ver) MODULE_INFO(version, ver)
#else
#define __MODULE_VERSION(modname, ver)                                               \
	static constinit const struct module_version_attribute __modver_attr = {        \
		{{"version", 0444}, __modver_version_show, nullptr, nullptr, nullptr, nullptr}, \
		modname, ver};                                                               \
	static const struct module_version_attribute *const __modver_attr_ptr           \
		__attribute__((used, section("__modver"), aligned(sizeof(void *)))) = &__modver_attr
#endif
#define MODULE_VERSION(ver) __MODULE_VERSION(KBUILD_MODNAME, ver)
