// Secure computing: strict mode (read, write, exit and rt_sigreturn only)
// and filter mode, where each system call is described in a seccomp_data
// record and run through the task's stack of classic filter programs.
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/audit.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seccomp.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/audit_classes.h>

extern "C" void disable_TSC(void);
extern "C" [[noreturn]] void do_exit(long code);

namespace {

// The total instructions of a task's chain, each filter counting 4 more.
constexpr unsigned int MAX_INSNS_PER_PATH = 32768;
constexpr unsigned int SYS_SECCOMP = 1;

// The program after its rewrite for seccomp_data: loads of the record use
// this code, which the translation turns into a load from the context.
constexpr u16 LOAD_SECCOMP_DATA = BPF_LDX | BPF_ABS | BPF_W;

} // namespace

// A filter of the chain, translated into the internal instruction set
// the shared interpreter runs.
struct seccomp_filter {
	atomic_t usage;
	struct seccomp_filter *prev;
	unsigned short len;  // classic instructions, for the chain's limit
	struct sock_filter_int insnsi[];
};

namespace {

// Strict mode's calls: read, write, exit and the signal return, in each
// numbering a call may come with. An x32 call carries the x32 bit on its
// own table's numbers, whose signal return is slot 513.
constexpr int strict_syscalls[] = {0, 1, 60, 15};
constexpr int strict_syscalls_32[] = {3, 4, 1, 119};
constexpr int X32_BIT = static_cast<int>(__X32_SYSCALL_BIT);
constexpr int strict_syscalls_x32[] = {X32_BIT | 0, X32_BIT | 1, X32_BIT | 60, X32_BIT | 513};

// The program description of a 32-bit or x32 caller: its pointer is 32
// bits wide.
struct compat_sock_fprog {
	u16 len;
	compat_uptr_t filter;
};
static_assert(sizeof(compat_sock_fprog) == 8 && __builtin_offsetof(compat_sock_fprog, filter) == 4);

template <size_t N>
bool strict_allows(const int (&allowed)[N], int this_syscall)
{
	for (int nr : allowed)
		if (nr == this_syscall)
			return true;
	return false;
}

// A call through the 32-bit entry is judged by the 32-bit numbers.
bool strict_mode_allows(int this_syscall)
{
	if (in_compat_call())
		return strict_allows(strict_syscalls_32, this_syscall);
	if (this_syscall >= 0 && (this_syscall & X32_BIT))
		return strict_allows(strict_syscalls_x32, this_syscall);
	return strict_allows(strict_syscalls, this_syscall);
}

// The architecture a filter and a SIGSYS report name for the current call.
u32 current_call_arch()
{
	return in_compat_call() ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
}

void free_filter(struct seccomp_filter *f)
{
	kfree(f);
}

// Checks the program for use on seccomp_data and rewrites its loads:
// record words at multiples of 4 below its size; the length loads read
// the record's size.
int check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *f = &filter[pc];
		switch (f->code) {
		case 0x20:
			if (f->k >= sizeof(struct seccomp_data) || (f->k & 3))
				return -EINVAL;
			f->code = LOAD_SECCOMP_DATA;
			break;
		case 0x80:
			f->code = 0x00;
			f->k = sizeof(struct seccomp_data);
			break;
		case 0x81:
			f->code = 0x01;
			f->k = sizeof(struct seccomp_data);
			break;
		case 0x00: case 0x01: case 0x02: case 0x03: case 0x60: case 0x61:
		case 0x06: case 0x16: case 0x07: case 0x87:
		case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x34: case 0x3c:
		case 0x44: case 0x4c: case 0x54: case 0x5c: case 0x64: case 0x6c: case 0x74: case 0x7c:
		case 0x84: case 0xa4: case 0xac:
		case 0x05: case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
			break;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

void populate_seccomp_data(struct seccomp_data *sd)
{
	struct pt_regs *regs = task_pt_regs(current);
	sd->nr = static_cast<int>(regs->orig_ax);
	sd->arch = current_call_arch();
	sd->instruction_pointer = regs->ip;
	if (in_compat_call()) {
		// A 32-bit caller's arguments are 32-bit registers, zero-extended.
		const u32 args[] = {static_cast<u32>(regs->bx), static_cast<u32>(regs->cx),
				    static_cast<u32>(regs->dx), static_cast<u32>(regs->si),
				    static_cast<u32>(regs->di), static_cast<u32>(regs->bp)};
		for (int i = 0; i < 6; i++)
			sd->args[i] = args[i];
		return;
	}
	sd->args[0] = regs->di;
	sd->args[1] = regs->si;
	sd->args[2] = regs->dx;
	sd->args[3] = regs->r10;
	sd->args[4] = regs->r8;
	sd->args[5] = regs->r9;
}

// The lowest action of every filter of the chain, newest first.
u32 seccomp_run_filters(void)
{
	struct seccomp_filter *f = current->seccomp.filter;
	if (WARN_ON(!f))
		return SECCOMP_RET_KILL;
	struct seccomp_data sd;
	populate_seccomp_data(&sd);
	u32 ret = SECCOMP_RET_ALLOW;
	for (; f; f = f->prev) {
		u32 cur = __sk_run_filter(&sd, f->insnsi);
		if ((cur & SECCOMP_RET_ACTION) < (ret & SECCOMP_RET_ACTION))
			ret = cur;
	}
	return ret;
}

void seccomp_send_sigsys(int syscall, int reason)
{
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGSYS;
	info.si_code = __SI_SYS | SYS_SECCOMP;
	info.si_errno = reason;
	info.si_call_addr = reinterpret_cast<void __user *>(task_pt_regs(current)->ip);
	info.si_syscall = syscall;
	info.si_arch = current_call_arch();
	force_sig_info(SIGSYS, &info, current);
}

// Reads the caller's program description in its own layout.
long copy_program_description(struct sock_fprog *fprog, const char __user *user_filter)
{
	if (in_compat_call() || in_x32_syscall()) {
		struct compat_sock_fprog fprog32;
		if (copy_from_user(&fprog32, user_filter, sizeof(fprog32)))
			return -EFAULT;
		fprog->len = fprog32.len;
		fprog->filter = static_cast<struct sock_filter __user *>(compat_ptr(fprog32.filter));
		return 0;
	}
	return copy_from_user(fprog, user_filter, sizeof(*fprog)) ? -EFAULT : 0;
}

long seccomp_attach_filter(char __user *user_filter)
{
	struct sock_fprog fprog;
	if (long err = copy_program_description(&fprog, user_filter))
		return err;
	if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return -EINVAL;

	unsigned long total = fprog.len;
	for (struct seccomp_filter *f = current->seccomp.filter; f; f = f->prev)
		total += f->len + 4;
	if (total > MAX_INSNS_PER_PATH)
		return -ENOMEM;

	// Without no_new_privs a filter could fool a set-user-ID program into
	// running with privilege but without some of its calls.
	if (!current->no_new_privs && !has_ns_capability_noaudit(current, current_user_ns(), CAP_SYS_ADMIN))
		return -EACCES;

	// The classic program is checked and rewritten for the record, then
	// translated; only the translation is kept.
	const unsigned int classic_size = fprog.len * sizeof(struct sock_filter);
	auto *classic = static_cast<struct sock_filter *>(kmalloc(classic_size, GFP_KERNEL));
	if (!classic)
		return -ENOMEM;
	long ret = -EFAULT;
	if (!copy_from_user(classic, fprog.filter, classic_size)) {
		ret = sk_chk_filter(classic, fprog.len);
		if (!ret)
			ret = check_filter(classic, fprog.len);
	}
	int new_len = 0;
	if (!ret)
		ret = sk_convert_filter(classic, fprog.len, nullptr, &new_len);
	struct seccomp_filter *filter = nullptr;
	if (!ret) {
		filter = static_cast<struct seccomp_filter *>(
			kzalloc(sizeof(struct seccomp_filter) + static_cast<unsigned int>(new_len) *
									 sizeof(struct sock_filter_int),
				GFP_KERNEL));
		ret = filter ? sk_convert_filter(classic, fprog.len, filter->insnsi, &new_len) : -ENOMEM;
	}
	kfree(classic);
	if (ret) {
		if (filter)
			free_filter(filter);
		return ret;
	}
	filter->len = fprog.len;
	atomic_set(&filter->usage, 1);
	// The old newest filter's reference passes to the new one.
	filter->prev = current->seccomp.filter;
	current->seccomp.filter = filter;
	return 0;
}

[[noreturn]] void seccomp_kill(int exit_sig)
{
	do_exit(exit_sig);
}

} // namespace

extern "C" void get_seccomp_filter(struct task_struct *tsk)
{
	if (tsk->seccomp.filter)
		atomic_inc(&tsk->seccomp.filter->usage);
}

extern "C" void put_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	while (orig && atomic_dec_and_test(&orig->usage)) {
		struct seccomp_filter *freeme = orig;
		orig = orig->prev;
		free_filter(freeme);
	}
	tsk->seccomp.filter = nullptr;
}

extern "C" int __secure_computing(int this_syscall)
{
	int exit_sig = 0;
	u32 action = SECCOMP_RET_KILL; // the filter's code, for the audit record
	struct pt_regs *regs = task_pt_regs(current);

	switch (current->seccomp.mode) {
	case SECCOMP_MODE_STRICT:
		if (strict_mode_allows(this_syscall))
			return 0;
		exit_sig = SIGKILL;
		break;
	case SECCOMP_MODE_FILTER: {
		u32 ret = seccomp_run_filters();
		action = ret;
		int data = static_cast<int>(ret & SECCOMP_RET_DATA);
		// A skipped call is reported with signal 0 while the task is
		// audited.
		auto skip = [&] {
			audit_seccomp(static_cast<unsigned long>(this_syscall), 0, static_cast<int>(action));
			return -1;
		};
		switch (ret & SECCOMP_RET_ACTION) {
		case SECCOMP_RET_ERRNO:
			regs->ax = static_cast<unsigned long>(-static_cast<long>(data));
			return skip();
		case SECCOMP_RET_TRAP:
			// The handler sees the registers as they were at entry.
			regs->ax = regs->orig_ax;
			seccomp_send_sigsys(this_syscall, data);
			return skip();
		case SECCOMP_RET_TRACE:
			if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
				regs->ax = static_cast<unsigned long>(-ENOSYS);
				return skip();
			}
			ptrace_event(PTRACE_EVENT_SECCOMP, static_cast<unsigned long>(data));
			if (fatal_signal_pending(current))
				break;
			// The tracer may have changed the call, or cancelled it.
			if (static_cast<long>(regs->orig_ax) < 0)
				return skip();
			return 0;
		case SECCOMP_RET_ALLOW:
			return 0;
		default:
			break;
		}
		exit_sig = SIGSYS;
		break;
	}
	default:
		BUG();
	}
	// A kill is reported whether or not the task is audited (while
	// auditing is on at all).
	if (audit_enabled)
		__audit_seccomp(static_cast<unsigned long>(this_syscall), exit_sig, static_cast<int>(action));
	seccomp_kill(exit_sig);
}

extern "C" long prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

extern "C" long prctl_set_seccomp(unsigned long seccomp_mode, char __user *filter)
{
	if (current->seccomp.mode && current->seccomp.mode != static_cast<long>(seccomp_mode))
		return -EINVAL;
	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		disable_TSC();
		break;
	case SECCOMP_MODE_FILTER: {
		long ret = seccomp_attach_filter(filter);
		if (ret)
			return ret;
		break;
	}
	default:
		return -EINVAL;
	}
	current->seccomp.mode = static_cast<int>(seccomp_mode);
	set_tsk_thread_flag(current, TIF_SECCOMP);
	return 0;
}
