// The page-fault handler.
//
// Present form: no address space can resolve a fault yet (user mappings
// and the vmalloc area come with the virtual-memory code), so every fault
// is one the kernel cannot resolve: a user-mode access gets SIGSEGV, a
// kernel access is fixed up through the exception table or oopses.
// __do_page_fault is where the full decision goes.
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <varno/bug.h>
#include <varno/extable.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Reads a page-table entry without faulting: 0, or -EFAULT.
long bad_address(const unsigned long *p, unsigned long *value)
{
	return probe_kernel_read(value, p, sizeof(*value));
}

const unsigned long *table_at(unsigned long entry)
{
	constexpr unsigned long PHYSICAL_PAGE_MASK = 0x3ffffffff000UL;
	return static_cast<const unsigned long *>(__va(entry & PHYSICAL_PAGE_MASK));
}

// One walk step: prints the entry and reports whether the walk goes on.
bool dump_level(const char *name, const unsigned long *table, unsigned int index,
		unsigned long *entry)
{
	if (bad_address(table + index, entry)) {
		pr_cont("BAD\n");
		return false;
	}
	pr_cont("%s %lx ", name, *entry);
	return true;
}

void force_sig_info_fault(int si_signo, int si_code, unsigned long address,
			  struct task_struct *tsk)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = si_signo;
	info.si_code = si_code;
	info.si_addr = reinterpret_cast<void *>(address);
	force_sig_info(si_signo, &info, tsk);
}

void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		int signal, int si_code)
{
	struct task_struct *tsk = current;

	if (fixup_exception(regs)) {
		if (in_interrupt())
			return;
		if (current_thread_info()->sig_on_uaccess_error && signal) {
			tsk->thread.trap_nr = X86_TRAP_PF;
			tsk->thread.error_code = error_code | PF_USER;
			tsk->thread.cr2 = address;
			force_sig_info_fault(signal, si_code, address, tsk);
		}
		return;
	}

	unsigned long flags = oops_begin();
	if (oops_may_print()) {
		printk(KERN_ALERT "BUG: unable to handle kernel ");
		if (address < PAGE_SIZE)
			pr_cont("NULL pointer dereference");
		else
			pr_cont("paging request");
		pr_cont(" at %p\n", reinterpret_cast<void *>(address));
		printk(KERN_ALERT "IP:");
		printk_address(regs->ip);
		dump_pagetable(address);
	}
	tsk->thread.cr2 = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code;

	int sig = SIGKILL;
	if (__die("Oops", regs, static_cast<long>(error_code)))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

DEFINE_RATELIMIT_STATE(segfault_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;

	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
		return;
	}
	local_irq_enable();
	if (address >= USER_ADDR_LIMIT)
		error_code |= PF_PROT;
	if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) &&
	    __ratelimit(&segfault_ratelimit)) {
		auto *ip = reinterpret_cast<void *>(regs->ip);
		auto *sp = reinterpret_cast<void *>(regs->sp);
		if (tsk->pid > 1)
			printk(KERN_INFO "%s[%d]: segfault at %lx ip %p sp %p error %lx", tsk->comm,
			       tsk->pid, address, ip, sp, error_code);
		else
			printk(KERN_EMERG "%s[%d]: segfault at %lx ip %p sp %p error %lx", tsk->comm,
			       tsk->pid, address, ip, sp, error_code);
		pr_cont("\n");
	}
	tsk->thread.cr2 = address;
	tsk->thread.error_code = error_code;
	tsk->thread.trap_nr = X86_TRAP_PF;
	force_sig_info_fault(SIGSEGV, SEGV_MAPERR, address, tsk);
}

void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (user_mode(regs))
		error_code |= PF_USER;
	else if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
	// No address space or vmalloc area can map the address yet.
	bad_area_nosemaphore(regs, error_code, address);
}

} // namespace

extern "C" {

void dump_pagetable(unsigned long address)
{
	unsigned long entry;
	const unsigned long *pgd = table_at(native_read_cr3());

	if (!dump_level("PGD", pgd, (address >> 39) & 511, &entry))
		return;
	if (!(entry & 1))
		goto out;
	if (!dump_level("PUD", table_at(entry), (address >> 30) & 511, &entry))
		return;
	if (!(entry & 1) || (entry & 0x81) == 0x81)
		goto out;
	if (!dump_level("PMD", table_at(entry), (address >> 21) & 511, &entry))
		return;
	if (!(entry & 0x381) || (entry & 0x80))
		goto out;
	if (bad_address(table_at(entry) + ((address >> 12) & 511), &entry)) {
		pr_cont("BAD\n");
		return;
	}
	pr_cont("PTE %lx", entry);
out:
	pr_cont("\n");
}

void do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	// First, before anything else can fault.
	unsigned long address = read_cr2();
	__do_page_fault(regs, error_code, address);
}

void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();
	__do_page_fault(regs, error_code, address);
}

} // extern "C"
