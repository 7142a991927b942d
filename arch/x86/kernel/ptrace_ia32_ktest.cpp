// The 32-bit user area of a 32-bit tracer: its register words, the debug
// registers at its end, offsets that are no word, and writes of selectors
// a user may not load. The task of a user run stands in for the tracee
// (its own frame and thread), with the tracer's 32-bit system call marked.
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned long SCRATCH = 0x30000000UL;

struct peek_case {
	const char *what;
	u32 offset;
	long result;
	u32 value;
};

struct poke_case {
	const char *what;
	u32 offset;
	u32 value;
	long result;
};

constexpr peek_case peeks[] = {
	{"ebx", 0, 0, 0x11111111},
	{"eip", 48, 0, 0x08048000},
	{"cs", 52, 0, 0x23},
	{"esp", 60, 0, 0xbffff000},
	{"DR7 at the area's last word", 280, 0, 0x1},
	{"DR6", 276, 0, 0x4000},
	{"a word between the sets reads 0", 248, 0, 0},
	{"the end of the area", 284, -EIO, 0},
	{"an offset inside a word", 250, -EIO, 0},
};

constexpr poke_case pokes[] = {
	{"a kernel code selector", 52, 0x10, -EIO},
	{"a null code selector", 52, 0, -EIO},
	{"a kernel data selector in ds", 28, 0x18, -EIO},
	{"a user data selector in ds", 28, 0x2b, 0},
	{"a word between the sets is ignored", 248, 5, 0},
	{"an offset inside a word", 6, 1, -EIO},
};

struct user_area_run {
	long peek_results[sizeof(peeks) / sizeof(peeks[0])];
	u32 peek_values[sizeof(peeks) / sizeof(peeks[0])];
	long poke_results[sizeof(pokes) / sizeof(pokes[0])];
	unsigned long orig_ax_after;
	bool compat_after;
	long mapped;
};
user_area_run *the_run;

long peek_and_poke(struct user_run *)
{
	user_area_run *r = the_run;
	const unsigned long anon = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;
	r->mapped = vm_mmap(nullptr, SCRATCH, PAGE_SIZE, PROTF_READ | PROTF_WRITE, anon, 0) == SCRATCH ? 0 : -ENOMEM;
	if (r->mapped)
		return 1;
	struct pt_regs *regs = current_pt_regs();
	regs->bx = 0x11111111;
	regs->ip = 0x08048000;
	regs->cs = 0x23;
	regs->sp = 0xbffff000;
	regs->ss = 0x2b;
	current->thread.ptrace_dr7 = 0x1;
	current->thread.debugreg6 = 0x4000;
	set_ti_thread_flag(current_thread_info(), TIF_IA32);
	// The tracer is in a 32-bit system call.
	current_thread_info()->status |= TS_COMPAT;

	for (unsigned int i = 0; i < sizeof(peeks) / sizeof(peeks[0]); i++) {
		u32 word = 0xaaaaaaaa;
		(void)copy_to_user(reinterpret_cast<void __user *>(SCRATCH), &word, sizeof(word));
		r->peek_results[i] = compat_arch_ptrace(current, PTRACE_PEEKUSR, peeks[i].offset, SCRATCH);
		(void)copy_from_user(&r->peek_values[i], reinterpret_cast<const void __user *>(SCRATCH), sizeof(word));
	}
	for (unsigned int i = 0; i < sizeof(pokes) / sizeof(pokes[0]); i++)
		r->poke_results[i] = compat_arch_ptrace(current, PTRACE_POKEUSR, pokes[i].offset, pokes[i].value);

	// orig_eax: -1 stays -1 in all 64 bits; a call number marks the task's
	// restart codes as 32-bit.
	current_thread_info()->status &= ~TS_COMPAT;
	(void)compat_arch_ptrace(current, PTRACE_POKEUSR, 44, 0xffffffff);
	r->orig_ax_after = regs->orig_ax;
	r->compat_after = current_thread_info()->status & TS_COMPAT;
	return 1;
}

} // namespace

KTEST(ptrace_ia32, user_area_words_and_refused_selectors)
{
	static user_area_run run_state;
	memset(&run_state, 0, sizeof(run_state));
	static const char no_code[] = {0};
	struct user_run run = user_run_blob(no_code, no_code + sizeof(no_code), nullptr);
	run.data_pages = 0;
	run.before_user = peek_and_poke;
	the_run = &run_state;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	the_run = nullptr;
	KT_ASSERT_EQ(run_state.mapped, 0L);
	for (unsigned int i = 0; i < sizeof(peeks) / sizeof(peeks[0]); i++) {
		const peek_case &c = peeks[i];
		bool ok = run_state.peek_results[i] == c.result &&
			  (c.result || run_state.peek_values[i] == c.value);
		if (!ok)
			ktest_fail_values(__kt, __FILE__, __LINE__, c.what, run_state.peek_results[i],
					  run_state.peek_values[i]);
	}
	for (unsigned int i = 0; i < sizeof(pokes) / sizeof(pokes[0]); i++)
		if (run_state.poke_results[i] != pokes[i].result)
			ktest_fail_values(__kt, __FILE__, __LINE__, pokes[i].what, run_state.poke_results[i],
					  pokes[i].result);
	KT_EXPECT_EQ(run_state.orig_ax_after, static_cast<unsigned long>(-1));
	KT_EXPECT(!run_state.compat_after);
}
