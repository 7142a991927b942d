// The page-fault handler: kernel-address faults (vmalloc synchronisation,
// stale TLB entries after a permission upgrade) and user-address faults,
// resolved through handle_mm_fault under mmap_sem. What cannot be
// resolved becomes SIGSEGV or SIGBUS for a user access, an exception-table
// fix-up or an oops for a kernel one.
#include <asm/cacheflush.h>
#include <asm/fixmap.h>
#include <asm/trace/exceptions.h>
#include <asm/vsyscall.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <varno/perf_event.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/extable.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/kprobes.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/oom.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

// Error-code bits pushed by the processor.
constexpr unsigned long PF_PROT = 1;
constexpr unsigned long PF_WRITE = 2;
constexpr unsigned long PF_USER_BIT = 4;
constexpr unsigned long PF_RSVD = 8;
constexpr unsigned long PF_INSTR = 16;
static_assert(PF_USER_BIT == PF_USER);

// Fault-result bits that mean a bus error.
constexpr unsigned int FR_SIGBUS_MASK = FR_SIGBUS | FR_HWPOISON | FR_HWPOISON_LARGE;
static_assert(FR_SIGBUS_MASK == 0x32);

// A user stack access may reach this far below the stack pointer (the
// widest push, with 32 eight-byte words).
constexpr unsigned long STACK_BELOW_SP = 65536 + 32 * sizeof(unsigned long);

constexpr unsigned long PREEMPT_ACTIVE_BIT = 0x200000;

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
bool dump_level(const char *name, const unsigned long *table, unsigned int index, unsigned long *entry)
{
	if (bad_address(table + index, entry)) {
		pr_cont("BAD\n");
		return false;
	}
	pr_cont("%s %lx ", name, *entry);
	return true;
}

void force_sig_info_fault(int si_signo, int si_code, unsigned long address, struct task_struct *tsk,
			  unsigned int fault)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = si_signo;
	info.si_errno = 0;
	info.si_code = si_code;
	info.si_addr = reinterpret_cast<void *>(address);
	short lsb = 0;
	if (fault & FR_HWPOISON) {
		lsb = PAGE_SHIFT;
	} else if (fault & FR_HWPOISON_LARGE) {
		// The huge page's own size: a 1 GiB page is not a 2 MiB one.
		unsigned int index = (fault & FR_HINDEX_MASK) >> FR_HINDEX_SHIFT;
		if (index < HUGE_MAX_HSTATE)
			lsb = static_cast<short>(hstates[index].order + PAGE_SHIFT);
	}
	info.si_addr_lsb = lsb;
	force_sig_info(si_signo, &info, tsk);
}

void record_fault(struct task_struct *tsk, unsigned long address, unsigned long error_code)
{
	tsk->thread.cr2 = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code;
}

// The address limit of the task: one page below 2^47 for a 64-bit task,
// 3 GiB or 4 GiB less a page for a 32-bit one by its personality.
unsigned long task_size_of(struct task_struct *tsk)
{
	return task_size_for(tsk, tsk->personality);
}

// Whether the faulting instruction is a prefetch, whose fault is ignored.
bool is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long)
{
	if (error_code & PF_INSTR)
		return false;
	// The instruction pointer is read as the linear address: right for
	// the flat code segments; a based local-table code segment is not
	// translated.
	auto *instr = reinterpret_cast<const unsigned char *>(regs->ip);
	if (user_mode(regs) && regs->ip >= task_size_of(current))
		return false;

	for (int i = 0; i < 15; i++, instr++) {
		unsigned char opcode;
		if (probe_kernel_read(&opcode, instr, 1))
			break;
		unsigned char hi = opcode & 0xf0;
		unsigned char lo = opcode & 0x0f;
		bool go_on = false;
		switch (hi) {
		case 0x20:
		case 0x30:
			go_on = (lo & 7) == 6;
			break;
		case 0x40:
			// REX prefixes exist only in 64-bit code.
			go_on = !user_mode(regs) || regs->cs == __USER_CS ||
				(pv_info.extra_user_64bit_cs && regs->cs == pv_info.extra_user_64bit_cs);
			break;
		case 0x60:
			go_on = (lo & 0xc) == 4;
			break;
		case 0xf0:
			go_on = !lo || (lo >> 1) == 1;
			break;
		case 0x00: {
			unsigned char next;
			if (probe_kernel_read(&next, instr + 1, 1))
				return false;
			return opcode == 0x0f && (next == 0x0d || next == 0x18);
		}
		default:
			break;
		}
		if (!go_on)
			break;
	}
	return false;
}

// The page directory the processor is walking, from CR3.
pgd_t *cr3_pgd()
{
	return reinterpret_cast<pgd_t *>(const_cast<unsigned long *>(table_at(native_read_cr3())));
}

// Early K8 parts can leave the upper 32 bits of a kernel instruction
// pointer cleared after a return; the sign-extended address is the real one.
bool is_errata93(struct pt_regs *regs, unsigned long address)
{
	static bool once;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 != 0xf)
		return false;
	if (address != regs->ip || (address >> 32))
		return false;
	address |= 0xffffffffUL << 32;
	bool in_text = address >= reinterpret_cast<unsigned long>(_stext) &&
		       address <= reinterpret_cast<unsigned long>(_etext);
	bool in_modules = address >= MODULES_VADDR && address <= MODULES_END;
	if (!in_text && !in_modules)
		return false;
	if (!once) {
		once = true;
		printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
				"******* Working around it, but it may cause SEGVs or burn power.\n"
				"******* Please consider a BIOS update.\n"
				"******* Disabling USB legacy in the BIOS may also help.\n");
	}
	regs->ip = address;
	return true;
}

void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address, int signal, int si_code)
{
	struct task_struct *tsk = current;

	if (fixup_exception(regs)) {
		if (in_interrupt())
			return;
		if (current_thread_info()->sig_on_uaccess_error && signal) {
			record_fault(tsk, address, error_code | PF_USER);
			force_sig_info_fault(signal, si_code, address, tsk, 0);
		}
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	if (is_errata93(regs, address))
		return;

	unsigned long flags = oops_begin();
	if (oops_may_print()) {
		if (error_code & PF_INSTR) {
			unsigned int level;
			pte_t *pte = lookup_address_in_pgd(cr3_pgd() + pgd_index(address), address, &level);
			if (pte && (pte_val(*pte) & PTE_PRESENT_MASK) && (pte_val(*pte) & _PAGE_NX))
				printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
				       static_cast<int>(from_kuid(&init_user_ns, current_uid())));
		}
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
	if (tsk != &init_task && *end_of_stack(tsk) != STACK_END_MAGIC)
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
	record_fault(tsk, address, error_code);

	int sig = SIGKILL;
	if (__die("Oops", regs, static_cast<long>(error_code)))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

DEFINE_RATELIMIT_STATE(segfault_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
	struct task_struct *tsk = current;

	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address, SIGSEGV, si_code);
		return;
	}
	local_irq_enable();
	if (is_prefetch(regs, error_code, address))
		return;
	// A 32-bit code segment's wild upper address bits (an erratum).
	if ((regs->cs == __USER32_CS || (regs->cs & (1 << 2))) && (address >> 32))
		return;
	// A call into the vsyscall page.
	if (unlikely(error_code & PF_INSTR) && (address & PAGE_MASK) == VSYSCALL_ADDR) {
		if (emulate_vsyscall(regs, address))
			return;
	}
	if (address >= task_size_of(tsk))
		error_code |= PF_PROT;

	if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && __ratelimit(&segfault_ratelimit)) {
		auto *ip = reinterpret_cast<void *>(regs->ip);
		auto *sp = reinterpret_cast<void *>(regs->sp);
		printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx", tsk->pid > 1 ? KERN_INFO : KERN_EMERG,
		       tsk->comm, tsk->pid, address, ip, sp, error_code);
		print_vma_addr(" in ", regs->ip);
		pr_cont("\n");
	}
	record_fault(tsk, address, error_code);
	force_sig_info_fault(SIGSEGV, si_code, address, tsk, 0);
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	up_read(&current->mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	up_read(&current->mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address, unsigned int fault)
{
	struct task_struct *tsk = current;
	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address, SIGBUS, BUS_ADRERR);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	record_fault(tsk, address, error_code);
	int code = BUS_ADRERR;
	if (fault & (FR_HWPOISON | FR_HWPOISON_LARGE)) {
		printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n", tsk->comm,
		       tsk->pid, address);
		code = BUS_MCEERR_AR;
	}
	force_sig_info_fault(SIGBUS, code, address, tsk, fault);
}

// Entered with mmap_sem released.
void mm_fault_error(struct pt_regs *regs, unsigned long error_code, unsigned long address, unsigned int fault)
{
	if (fatal_signal_pending(current) && !(error_code & PF_USER)) {
		no_context(regs, error_code, address, 0, 0);
		return;
	}
	if (fault & FR_OOM) {
		if (!(error_code & PF_USER)) {
			no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
			return;
		}
		pagefault_out_of_memory();
		return;
	}
	if (fault & FR_SIGBUS_MASK) {
		do_sigbus(regs, error_code, address, fault);
		return;
	}
	if (fault & FR_SIGSEGV) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	BUG();
}

// A write needs a writable mapping; a read that the processor refused on
// a present page is never allowed; any other read needs some access.
bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	if (error_code & PF_WRITE)
		return !(vma->vm_flags & VMA_WRITE);
	if (error_code & PF_PROT)
		return true;
	return !(vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC));
}

// Copies a missing top-level entry of the vmalloc area from the kernel's
// directory; the levels below are shared.
int vmalloc_fault(unsigned long address)
{
	if (address < VMALLOC_START || address >= VMALLOC_END)
		return -1;
	WARN_ON_ONCE(in_nmi());

	pgd_t *pgd_ref = pgd_offset_k(address);
	if (pgd_none(*pgd_ref))
		return -1;
	struct mm_struct *active = current->active_mm;
	pgd_t *pgd = active ? pgd_offset_pgd(active->pgd, address) : pgd_ref;
	if (pgd_none(*pgd)) {
		set_pgd(pgd, *pgd_ref);
		paravirt_flush_lazy_mmu();
	} else {
		BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));
	}

	pud_t *pud_ref = pud_offset(pgd_ref, address);
	if (pud_none(*pud_ref))
		return -1;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud) || pud_page_vaddr(*pud) != pud_page_vaddr(*pud_ref))
		BUG();
	if (pud_large(*pud))
		return 0;

	pmd_t *pmd_ref = pmd_offset(pud_ref, address);
	if (pmd_none(*pmd_ref))
		return -1;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_page_vaddr(*pmd) != pmd_page_vaddr(*pmd_ref))
		BUG();
	if (pmd_large(*pmd))
		return 0;

	pte_t *pte_ref = pte_offset_kernel(pmd_ref, address);
	if (!(pte_val(*pte_ref) & PTE_PRESENT_MASK))
		return -1;
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!(pte_val(*pte) & PTE_PRESENT_MASK) || pte_pfn(*pte) != pte_pfn(*pte_ref))
		BUG();
	return 0;
}

bool spurious_fault_check(unsigned long error_code, unsigned long entry)
{
	if ((error_code & PF_WRITE) && !(entry & _PAGE_RW))
		return false;
	if ((error_code & PF_INSTR) && (entry & _PAGE_NX))
		return false;
	return true;
}

// A stale TLB entry after the kernel widened a kernel mapping's rights:
// the access is allowed by the tables and is simply retried.
int spurious_fault(unsigned long error_code, unsigned long address)
{
	if (error_code & (PF_USER | PF_RSVD))
		return 0;
	// Only a write or an instruction fetch can meet rights widened since
	// the TLB entry was made. A read refused on a present page is the
	// kernel touching a user page with supervisor-mode access prevention
	// on: retried, it would fault for ever.
	if ((error_code & PF_PROT) && !(error_code & (PF_WRITE | PF_INSTR)))
		return 0;
	pgd_t *pgd = pgd_offset_k(address);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return spurious_fault_check(error_code, pud_val(*pud));
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return spurious_fault_check(error_code, pmd_val(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!(pte_val(*pte) & PTE_PRESENT_MASK))
		return 0;
	if (!spurious_fault_check(error_code, pte_val(*pte)))
		return 0;
	if (!spurious_fault_check(error_code, pmd_val(*pmd))) {
		WARN_ONCE(1, "PMD has incorrect permission bits\n");
		return 0;
	}
	return 1;
}

// A reserved bit in a paging entry: the tables are corrupt.
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	unsigned long flags = oops_begin();
	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
	dump_pagetable(address);
	record_fault(tsk, address, error_code);
	int sig = SIGKILL;
	if (__die("Bad pagetable", regs, static_cast<long>(error_code)))
		sig = 0;
	oops_end(flags, regs, sig);
}

bool smap_violation(unsigned long error_code, struct pt_regs *regs)
{
	if (!boot_cpu_has(X86_FEATURE_SMAP))
		return false;
	if (error_code & PF_USER)
		return false;
	if (!user_mode(regs) && (regs->flags & X86_EFLAGS_AC))
		return false;
	return true;
}

// A fault in kernel mode while a probe is handled on this processor: the
// probe's fault handling may take it.
static bool kprobes_fault(struct pt_regs *regs)
{
	return !user_mode(regs) && kprobe_running() && kprobe_fault_handler(regs, X86_TRAP_PF);
}

void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;

	if (address >= USER_ADDR_LIMIT) {
		if (!(error_code & (PF_RSVD | PF_USER | PF_PROT))) {
			if (vmalloc_fault(address) >= 0)
				return;
		}
		if (spurious_fault(error_code, address))
			return;
		if (kprobes_fault(regs))
			return;
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (kprobes_fault(regs))
		return;

	if (error_code & PF_RSVD)
		pgtable_bad(regs, error_code, address);

	if (smap_violation(error_code, regs)) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if ((preempt_count() & ~PREEMPT_ACTIVE_BIT) || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}

	unsigned int flags = FLT_ALLOW_RETRY | FLT_KILLABLE;
	if (user_mode(regs)) {
		local_irq_enable();
		error_code |= PF_USER;
		flags |= FLT_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);
	if (error_code & PF_WRITE)
		flags |= FLT_WRITE;

	// A kernel access to a user address outside a prepared access never
	// waits for the lock: it ends in the oops path.
	if (!down_read_trylock(&mm->mmap_sem)) {
		if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
			bad_area_nosemaphore(regs, error_code, address);
			return;
		}
		down_read(&mm->mmap_sem);
	} else {
		// The reschedule point down_read would have offered; a call
		// from atomic context is reported as down_read would report it.
		cond_resched();
	}

	for (;;) {
		struct vm_area_struct *vma = find_vma(mm, address);
		if (!vma) {
			bad_area(regs, error_code, address);
			return;
		}
		if (vma->vm_start > address) {
			if (!(vma->vm_flags & VMA_GROWS_DOWN)) {
				bad_area(regs, error_code, address);
				return;
			}
			if ((error_code & PF_USER) && address + STACK_BELOW_SP < regs->sp) {
				bad_area(regs, error_code, address);
				return;
			}
			if (expand_stack(vma, address)) {
				bad_area(regs, error_code, address);
				return;
			}
		}
		if (access_error(error_code, vma)) {
			bad_area_access_error(regs, error_code, address);
			return;
		}

		unsigned int fault = handle_mm_fault(mm, vma, address, flags);

		// mmap_sem is gone on the retry path; the signal is delivered
		// on the way out.
		if ((fault & FR_RETRY) && fatal_signal_pending(current))
			return;
		if (fault & FR_ERROR) {
			up_read(&mm->mmap_sem);
			mm_fault_error(regs, error_code, address, fault);
			return;
		}
		if (flags & FLT_ALLOW_RETRY) {
			if (fault & FR_MAJOR) {
				tsk->maj_flt++;
				perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, regs, address);
			} else {
				tsk->min_flt++;
				perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs, address);
			}
			if (fault & FR_RETRY) {
				flags &= ~FLT_ALLOW_RETRY;
				flags |= FLT_TRIED;
				down_read(&mm->mmap_sem);
				continue;
			}
		}
		break;
	}
	up_read(&mm->mmap_sem);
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

void vmalloc_sync_all(void)
{
	sync_global_pgds(VMALLOC_START & PGDIR_MASK, VMALLOC_END);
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
	if (user_mode(regs))
		trace_page_fault_user(address, regs, error_code);
	else
		trace_page_fault_kernel(address, regs, error_code);
	__do_page_fault(regs, error_code, address);
}

} // extern "C"

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(trace_do_page_fault);
NOKPROBE_SYMBOL(do_page_fault);
NOKPROBE_SYMBOL(__do_page_fault);
NOKPROBE_SYMBOL(spurious_fault);
NOKPROBE_SYMBOL(vmalloc_fault);
