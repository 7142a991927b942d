// The legacy vsyscall page: a fixed page at 0xffffffffff600000 in every
// 64-bit address space whose three entries (gettimeofday, time, getcpu)
// old programs call. By default it is not executable: the instruction
// fetch faults and emulate_vsyscall runs the call and returns for it.
// "vsyscall=native" makes it executable, "vsyscall=none" leaves every call
// to the ordinary SIGSEGV. Also the per-CPU number descriptor that
// __vdso_getcpu and the getcpu entry read.
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/numa.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/trace/vsyscall.h>
#include <asm/traps.h>
#include <asm/vvar.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/seccomp.h>
#include <varno/signal.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

enum class vsyscall_mode_t { EMULATE = 0, NATIVE = 1, NONE = 2 };

vsyscall_mode_t vsyscall_mode = vsyscall_mode_t::EMULATE;

constexpr unsigned long vsyscall_base = VSYSCALL_ADDR;
// Each entry: mov $nr, %rax; syscall; ret.
constexpr long entry_numbers[3] = {96, 201, 309};
constexpr unsigned int entry_stride = 0x400;

struct vsyscall_page_image {
	unsigned char bytes[PAGE_SIZE];
	constexpr vsyscall_page_image() : bytes()
	{
		for (unsigned int i = 0; i < PAGE_SIZE; i++)
			bytes[i] = 0xcc;
		for (unsigned int e = 0; e < 3; e++) {
			const unsigned char code[10] = {0x48, 0xc7, 0xc0, static_cast<unsigned char>(entry_numbers[e] & 0xff),
							static_cast<unsigned char>(entry_numbers[e] >> 8), 0x00, 0x00,
							0x0f, 0x05, 0xc3};
			for (unsigned int i = 0; i < sizeof(code); i++)
				bytes[e * entry_stride + i] = code[i];
		}
	}
};

// The page every process sees at vsyscall_base.
alignas(PAGE_SIZE) constinit const vsyscall_page_image __vsyscall_page;

DEFINE_RATELIMIT_STATE(vsyscall_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void warn_bad_vsyscall(const char *level, struct pt_regs *regs, const char *message)
{
	if (!show_unhandled_signals || !__ratelimit(&vsyscall_ratelimit))
		return;
	struct task_struct *tsk = current;
	printk("%s%s[%d] %s ip:%lx cs:%lx sp:%lx ax:%lx si:%lx di:%lx\n", level, tsk->comm, task_pid_nr(tsk),
	       message, regs->ip, regs->cs, regs->sp, regs->ax, regs->si, regs->di);
}

// The entry an address calls: 0, 1 or 2, or -EINVAL.
int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xc00UL) != vsyscall_base)
		return -EINVAL;
	const int nr = static_cast<int>((addr & 0xc00UL) >> 10);
	return nr >= 3 ? -EINVAL : nr;
}

// A null pointer passes; any other must be writable user memory, else the
// task gets the SIGSEGV of a page fault at it.
bool write_ok_or_segv(unsigned long ptr, unsigned long size)
{
	if (ptr == 0 || access_ok(reinterpret_cast<void __user *>(ptr), size))
		return true;
	struct thread_struct *thread = &current->thread;
	thread->error_code = 6; // user-mode write
	thread->cr2 = ptr;
	thread->trap_nr = 14;
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGSEGV;
	info.si_errno = 0;
	info.si_code = SEGV_MAPERR;
	info.si_addr = reinterpret_cast<void __user *>(ptr);
	force_sig_info(SIGSEGV, &info, current);
	return false;
}

} // namespace

extern "C" {

bool emulate_vsyscall(struct pt_regs *regs, unsigned long address)
{
	// The fault is an instruction fetch: the address is where ip points.
	WARN_ON_ONCE(address != regs->ip);

	if (vsyscall_mode == vsyscall_mode_t::NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	const int vsyscall_nr = addr_to_vsyscall_nr(address);
	trace_emulate_vsyscall(vsyscall_nr);
	if (vsyscall_nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall "
				  "kernel parameter if you need a workaround");
		force_sig(SIGSEGV, current);
		return true;
	}

	unsigned long caller;
	if (get_user(caller, reinterpret_cast<const unsigned long __user *>(regs->sp))) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		force_sig(SIGSEGV, current);
		return true;
	}

	struct task_struct *tsk = current;
	switch (vsyscall_nr) {
	case 0:
		if (!write_ok_or_segv(regs->di, 16) || !write_ok_or_segv(regs->si, 8))
			return true;
		break;
	case 1:
		if (!write_ok_or_segv(regs->di, 8))
			return true;
		break;
	default:
		if (!write_ok_or_segv(regs->di, 4) || !write_ok_or_segv(regs->si, 4))
			return true;
		break;
	}
	// From here the faulting call is carried out in the processor's place.
	perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, 1, regs, address);
	const long syscall_nr = entry_numbers[vsyscall_nr];

	regs->orig_ax = static_cast<unsigned long>(syscall_nr);
	regs->ax = static_cast<unsigned long>(-ENOSYS);
	bool skip = false;
	if (test_ti_thread_flag(current_thread_info(), TIF_SECCOMP)) {
		skip = __secure_computing(static_cast<int>(syscall_nr)) != 0;
		if (!skip && (regs->orig_ax != static_cast<unsigned long>(syscall_nr) || regs->ip != address)) {
			warn_bad_vsyscall(KERN_DEBUG, regs, "seccomp tried to change syscall nr or ip");
			do_exit(SIGSYS);
		}
	}

	if (!skip) {
		struct thread_info *ti = current_thread_info();
		const unsigned int prev_sig_on_uaccess_error = ti->sig_on_uaccess_error;
		ti->sig_on_uaccess_error = 1;
		long ret;
		switch (vsyscall_nr) {
		case 0:
			ret = SyS_gettimeofday(reinterpret_cast<struct timeval __user *>(regs->di),
					       reinterpret_cast<struct timezone __user *>(regs->si));
			break;
		case 1:
			ret = sys_time(reinterpret_cast<time64_t __user *>(regs->di));
			break;
		default:
			ret = sys_getcpu(reinterpret_cast<unsigned __user *>(regs->di),
					 reinterpret_cast<unsigned __user *>(regs->si), nullptr);
			break;
		}
		ti->sig_on_uaccess_error = prev_sig_on_uaccess_error;
		if (ret == -EFAULT) {
			warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
			if (WARN_ON_ONCE(!sigismember(&tsk->pending.signal, SIGBUS) &&
					 !sigismember(&tsk->pending.signal, SIGSEGV)))
				force_sig(SIGSEGV, current);
			return true;
		}
		regs->ax = static_cast<unsigned long>(ret);
	}

	// The entry's ret.
	regs->ip = caller;
	regs->sp += 8;
	return true;
}

// Maps the page user-readable (and executable in native mode) in the
// fixmap, whose page-table pages user mode may then walk.
void __init map_vsyscall(void)
{
	pgprotval_t prot = 0x165; // present, user, accessed, dirty, global
	if (vsyscall_mode != vsyscall_mode_t::NATIVE)
		prot |= _PAGE_NX;
	__set_fixmap(VSYSCALL_PAGE, __pa_symbol(&__vsyscall_page), __pgprot(prot & __supported_pte_mask));
	pmd_t *pmd = pmd_offset(pud_offset(pgd_offset_k(vsyscall_base), vsyscall_base), vsyscall_base);
	set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_USER));
	BUG_ON(__fix_to_virt(VSYSCALL_PAGE) != vsyscall_base);
}

} // extern "C"

namespace {

int __init vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "emulate"))
		vsyscall_mode = vsyscall_mode_t::EMULATE;
	else if (!strcmp(str, "native"))
		vsyscall_mode = vsyscall_mode_t::NATIVE;
	else if (!strcmp(str, "none"))
		vsyscall_mode = vsyscall_mode_t::NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

// The per-CPU number descriptor (GDT entry 15, selector 0x7b): a present,
// privilege-3, read-only expand-down data descriptor whose limit holds the
// CPU (bits 0-11) and the node (bits 12-19); TSC_AUX holds the same. Runs
// on the processor it describes.
void cpu_vsyscall_init(void *)
{
	const unsigned long cpu = static_cast<unsigned long>(smp_processor_id());
	// A machine without NUMA information is node 0.
	const int nid = cpu_to_node(static_cast<int>(cpu));
	const unsigned long node = nid == NUMA_NO_NODE ? 0 : static_cast<unsigned long>(nid);
	if (boot_cpu_has(X86_FEATURE_RDTSCP))
		(void)wrmsrl_safe(MSR_TSC_AUX, (node << 12) | cpu);
	u64 d = 0x0000f40000000000ULL;
	d |= cpu | ((node & 0xf) << 12);
	d |= ((node >> 4) & 0xf) << 48;
	get_cpu_gdt_table(static_cast<unsigned int>(cpu))[GDT_ENTRY_PER_CPU].raw = d;
}

// A processor brought up after boot (or again after sleep) gets its
// descriptor as it comes online.
int cpu_vsyscall_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_ONLINE)
		smp_call_function_single(cpu, cpu_vsyscall_init, nullptr, 1);
	return NOTIFY_DONE;
}

constinit struct notifier_block cpu_vsyscall_nb = {cpu_vsyscall_notifier, nullptr, 0};

// The processors online now, and every one that comes later: no processor
// can come up between the two while the registration lock is held.
int __init vsyscall_init()
{
	CpuMapsUpdateGuard maps;
	on_each_cpu(cpu_vsyscall_init, nullptr, 1);
	__register_cpu_notifier(&cpu_vsyscall_nb);
	return 0;
}
device_initcall(vsyscall_init);

} // namespace
