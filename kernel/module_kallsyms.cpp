// What loadable modules show of themselves: /proc/modules, the module list
// of reports, and their symbols for address lookups (kallsyms).
//
// Readers of `modules` here that do not take module_mutex run with
// preemption disabled: records are removed only inside stop_machine.
#include "module_parts.h"
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <varno/async.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/dynamic_debug.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/dump_stack.h>
#include <varno/binfmts.h>
#include <varno/stat.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/vermagic.h>

// ---------------------------------------------------------------- reports and /proc/modules

extern "C" char *module_flags(struct module *mod, char *buf)
{
	size_t bx = 0;
	BUG_ON(mod->state == MODULE_STATE_UNFORMED);
	if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
		buf[bx++] = '(';
		bx += module_flags_taint(mod, buf + bx);
		if (mod->state == MODULE_STATE_GOING)
			buf[bx++] = '-';
		if (mod->state == MODULE_STATE_COMING)
			buf[bx++] = '+';
		buf[bx++] = ')';
	}
	buf[bx] = '\0';
	return buf;
}

extern "C" void print_modules(void)
{
	char buf[8];
	printk(KERN_DEFAULT "Modules linked in:");
	{
		PreemptGuard guard;
		struct module *mod;
		list_for_each_entry_rcu(mod, &modules, list) {
			if (mod->state == MODULE_STATE_UNFORMED)
				continue;
			pr_cont(" %s%s", mod->name, module_flags(mod, buf));
		}
	}
	if (last_unloaded_module[0])
		pr_cont(" [last unloaded: %s]", last_unloaded_module);
	pr_cont("\n");
}

static void *m_start(struct seq_file *, loff_t *pos)
{
	// Held across the listing: m_stop releases it.
	mutex_lock(&module_mutex);
	return seq_list_start(&modules, *pos);
}

static void *m_next(struct seq_file *, void *p, loff_t *pos)
{
	return seq_list_next(p, &modules, pos);
}

static void m_stop(struct seq_file *, void *)
{
	mutex_unlock(&module_mutex);
}

static int m_show(struct seq_file *m, void *p)
{
	struct module *mod = list_entry(static_cast<struct list_head *>(p), struct module, list);
	if (mod->state == MODULE_STATE_UNFORMED)
		return 0;
	seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
	seq_printf(m, " %lu ", module_refcount(mod));
	bool printed = false;
	struct module_use *use;
	list_for_each_entry(use, &mod->source_list, source_list) {
		printed = true;
		seq_printf(m, "%s,", use->source->name);
	}
	if (mod->init && !mod->exit) {
		printed = true;
		seq_puts(m, "[permanent],");
	}
	if (!printed)
		seq_puts(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING	 ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								 : "Live");
	seq_printf(m, " 0x%pK", mod->module_core);
	if (mod->taints) {
		char buf[8];
		seq_printf(m, " %s", module_flags(mod, buf));
	}
	seq_puts(m, "\n");
	return 0;
}

static const struct seq_operations modules_op = {m_start, m_stop, m_next, m_show};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0444, nullptr, &seq_file_fops<&modules_op>);
	return 0;
}
device_initcall(proc_modules_init);

// ---------------------------------------------------------------- kallsyms

namespace {

// Names the assembler gives to stretches of code or data rather than to
// symbols: "$a", "$t" or "$d", alone or followed by ".".
bool is_mapping_symbol(const char *name)
{
	return name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
	       (name[2] == '\0' || name[2] == '.');
}

// Whether the module's own export table holds the name with this value.
bool is_exported(const char *name, unsigned long value, const struct module *mod)
{
	const struct kernel_symbol *ks = lookup_symbol_in_table(name, mod->syms, mod->syms + mod->num_syms);
	return ks && ks->value == value;
}

const char *get_ksymbol(struct module *mod, unsigned long a, unsigned long *size, unsigned long *offset)
{
	// Symbol 0 is no candidate, whatever value the object gave it.
	unsigned int best = 0;
	unsigned long best_value = 0;
	unsigned long nextval;
	if (within_module_init(a, mod))
		nextval = addr(mod->module_init) + mod->init_text_size;
	else
		nextval = addr(mod->module_core) + mod->core_text_size;
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		const Elf64_Sym &s = mod->symtab[i];
		if (s.st_shndx == SHN_UNDEF)
			continue;
		const char *name = mod->strtab + s.st_name;
		if (!name[0] || is_mapping_symbol(name))
			continue;
		if (s.st_value <= a && s.st_value > best_value) {
			best = i;
			best_value = s.st_value;
		}
		if (s.st_value > a && s.st_value < nextval)
			nextval = s.st_value;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = nextval - mod->symtab[best].st_value;
	if (offset)
		*offset = a - mod->symtab[best].st_value;
	return mod->strtab + mod->symtab[best].st_name;
}

} // namespace

extern "C" const char *module_address_lookup(unsigned long a, unsigned long *size, unsigned long *offset,
					     char **modname, char *namebuf)
{
	PreemptGuard guard;
	struct module *mod = __module_address(a);
	if (!mod)
		return nullptr;
	if (modname)
		*modname = mod->name;
	const char *name = get_ksymbol(mod, a, size, offset);
	if (!name)
		return nullptr;
	strlcpy(namebuf, name, KSYM_NAME_LEN);
	return namebuf;
}

extern "C" int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
				  char *module_name, int *exported)
{
	PreemptGuard guard;
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (symnum < mod->num_symtab) {
			const Elf64_Sym &s = mod->symtab[symnum];
			*value = s.st_value;
			*type = static_cast<char>(s.st_info);
			strlcpy(name, mod->strtab + s.st_name, KSYM_NAME_LEN);
			strlcpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = is_exported(mod->strtab + s.st_name, s.st_value, mod);
			return 0;
		}
		symnum -= mod->num_symtab;
	}
	return -ERANGE;
}

extern "C" unsigned long module_kallsyms_lookup_name(const char *name)
{
	PreemptGuard guard;
	const char *colon = strchr(name, ':');
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (colon && (strlen(mod->name) != static_cast<size_t>(colon - name) ||
			      strncmp(mod->name, name, static_cast<size_t>(colon - name)) != 0))
			continue;
		const char *want = colon ? colon + 1 : name;
		for (unsigned int i = 0; i < mod->num_symtab; i++)
			if (strcmp(want, mod->strtab + mod->symtab[i].st_name) == 0 &&
			    mod->symtab[i].st_info != 'U')
				return mod->symtab[i].st_value;
	}
	return 0;
}

// The module half of kallsyms_on_each_symbol. module_mutex keeps every
// listed module's tables in place while the callback runs.
extern "C" int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
					      void *data)
{
	MutexGuard guard(module_mutex);
	struct module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		for (unsigned int i = 0; i < mod->num_symtab; i++) {
			int ret = fn(data, mod->strtab + mod->symtab[i].st_name, mod, mod->symtab[i].st_value);
			if (ret)
				return ret;
		}
	}
	return 0;
}
