// The bug table: from a trapping assertion instruction to its report.
//
// Modules will add their own tables (linked into a list of modules that
// have one) once the module loader exists; until then the image's table is
// the only one.
#include <asm/kdebug.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/printk.h>

extern "C" {

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug_addr(bug))
			return bug;
	return nullptr;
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
