// The bug table: from a trapping assertion instruction to its report.
//
// The image's table comes first; every loaded module adds its own through
// module_bug_list. report_bug runs in trap context and walks that list
// without a lock: modules join at the head (RCU-safe insertion) and leave
// inside stop_machine or before the grace period a failed load waits for.
#include <asm/kdebug.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/string.h>
#include <uapi/varno/elf.h>

extern "C" {

// Every loaded module, table or not; under the module mutex for writers.
static LIST_HEAD(module_bug_list);

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug_addr(bug))
			return bug;
	struct module *mod;
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
		auto *table = static_cast<struct bug_entry *>(mod->bug_table);
		for (unsigned int i = 0; i < mod->num_bugs; i++)
			if (bugaddr == bug_addr(&table[i]))
				return &table[i];
	}
	return nullptr;
}

void module_bug_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = reinterpret_cast<const char *>(sechdrs[hdr->e_shstrndx].sh_addr);
	if (unsigned int i = module_find_section(hdr, sechdrs, secstrings, "__bug_table")) {
		mod->bug_table = reinterpret_cast<void *>(sechdrs[i].sh_addr);
		mod->num_bugs = static_cast<unsigned int>(sechdrs[i].sh_size / sizeof(struct bug_entry));
	} else {
		mod->bug_table = nullptr;
		mod->num_bugs = 0;
	}
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	const struct bug_entry *bug = find_bug(bugaddr);
	if (!bug) {
		printk(KERN_DEFAULT "------------[ cut here ]------------\n");
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n",
		       reinterpret_cast<void *>(bugaddr));
		return BUG_TRAP_TYPE_BUG;
	}

	const char *file = bug_file(bug);
	unsigned int line = bug->line;

	if (bug->flags & BUGFLAG_WARNING) {
		printk(KERN_WARNING "------------[ cut here ]------------\n");
		printk(KERN_WARNING "WARNING: at %s:%u\n", file, line);
		print_modules();
		// The start-up trap path has no register frame to show: the
		// stack of the trap handler, which leads back to the warning
		// site, stands in.
		if (regs)
			show_regs(regs);
		else
			dump_stack();
		print_oops_end_marker();
		add_taint(bug_get_taint(bug), LOCKDEP_STILL_OK);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_DEFAULT "------------[ cut here ]------------\n");
	printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	return BUG_TRAP_TYPE_BUG;
}

} // extern "C"
