// The 32-bit and x32 signal frames against their bytes, the signal
// returns that read them back (and refuse frames they cannot read), and
// the 32-bit signal information record by class.
//
// Each case runs in a user task of its own before it would enter user
// mode: the frame builders write to a region below 4 GiB prefilled with
// 0xAA (bytes a frame leaves alone stay 0xAA), and what they did is
// gathered here for the test body to compare.
#include <asm/fpu/internal.h>
#include <asm/sigcontext32.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scope_exit.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <initializer_list>

#include "signal_internal.h"

namespace {

// Two pages below 4 GiB; the stack pointer starts at their end, and the
// page above is not mapped.
constexpr unsigned long REGION = 0x30000000UL;
constexpr unsigned long REGION_END = REGION + 2 * PAGE_SIZE;
constexpr unsigned long HANDLER = 0x08049000UL;
constexpr unsigned long RESTORER = 0x0804a000UL;
constexpr unsigned long BLOCKED = 0x200000001UL; // signal 1 and signal 34
constexpr int SIG = 10;

// The registers the interrupted 32-bit program had. di's high half must
// not reach the frame.
void interrupted_registers(struct pt_regs *regs)
{
	regs->di = 0x1111111180000001UL;
	regs->si = 0x22;
	regs->bp = 0x33;
	regs->bx = 0x44;
	regs->dx = 0x55;
	regs->cx = 0x66;
	regs->ax = 0x77;
	regs->ip = 0x08048123;
	regs->cs = 0x23;
	regs->flags = 0x10246;
	regs->sp = REGION_END;
	regs->ss = 0x2b;
	regs->orig_ax = static_cast<unsigned long>(-1);
	current->thread.trap_nr = 14;
	current->thread.error_code = 6;
	current->thread.cr2 = 0x30000ff8;
}

enum class FrameKind { legacy, rt, x32 };

struct frame_run {
	FrameKind kind;
	bool fpu;            // the task has used the FPU
	u16 header_cwd;      // with fpu: written into the frame's FNSAVE header before the return
	// Out.
	long mapped;
	int setup;
	unsigned long frame;
	u8 bytes[768];
	struct pt_regs handler_regs;
	long returned;
	struct pt_regs restored_regs;
	unsigned long blocked_after;
	u16 task_cwd_after;
};
frame_run *the_run;

void prefill(unsigned long addr, unsigned long len)
{
	static u8 pattern[256];
	memset(pattern, 0xaa, sizeof(pattern));
	for (unsigned long off = 0; off < len; off += sizeof(pattern))
		if (copy_to_user(reinterpret_cast<void __user *>(addr + off), pattern, sizeof(pattern)))
			return;
}

long map_region()
{
	const unsigned long anon = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;
	if (vm_mmap(nullptr, REGION, REGION_END - REGION, PROTF_READ | PROTF_WRITE, anon, 0) != REGION)
		return -ENOMEM;
	prefill(REGION, REGION_END - REGION);
	return 0;
}

struct ksignal test_signal(unsigned long flags)
{
	struct ksignal ksig;
	memset(&ksig, 0, sizeof(ksig));
	ksig.sig = SIG;
	ksig.ka.sa.sa_handler = reinterpret_cast<__sighandler_t>(HANDLER);
	ksig.ka.sa.sa_flags = flags;
	ksig.ka.sa.sa_restorer = (flags & SA_RESTORER) ? reinterpret_cast<__sigrestore_t>(RESTORER) : nullptr;
	// A child's exit: the class that carries times.
	ksig.info.si_signo = SIG;
	ksig.info.si_code = __SI_CHLD | CLD_EXITED;
	ksig.info.si_pid = 0x1234;
	ksig.info.si_uid = 1000;
	ksig.info.si_status = 3;
	ksig.info.si_utime = 5;
	ksig.info.si_stime = 7;
	return ksig;
}

// In the user task: build the frame, record it, then return through it.
long build_and_return(struct user_run *)
{
	frame_run *r = the_run;
	r->mapped = map_region();
	if (r->mapped)
		return 1;
	struct pt_regs *regs = current_pt_regs();
	interrupted_registers(regs);
	struct thread_info *ti = current_thread_info();
	if (r->kind == FrameKind::x32) {
		set_ti_thread_flag(ti, TIF_X32);
		clear_ti_thread_flag(ti, TIF_IA32);
	} else {
		set_ti_thread_flag(ti, TIF_IA32);
	}
	if (r->fpu && !used_math() && init_fpu(current))
		return 1;
	if (!r->fpu && used_math())
		drop_init_fpu(current);
	if (!r->fpu)
		clear_tsk_used_math(current);

	sigset_t set;
	set.sig[0] = BLOCKED;
	struct ksignal ksig = test_signal(r->kind == FrameKind::legacy ? 0UL : SA_SIGINFO | SA_RESTORER);
	switch (r->kind) {
	case FrameKind::legacy:
		r->setup = ia32_setup_frame(&ksig, &set, regs);
		break;
	case FrameKind::rt:
		r->setup = ia32_setup_rt_frame(&ksig, &set, regs);
		break;
	case FrameKind::x32:
		r->setup = x86_signal::x32_setup_rt_frame(&ksig, &set, regs);
		break;
	}
	r->handler_regs = *regs;
	r->frame = regs->sp;
	if (r->setup)
		return 1;
	unsigned long span = REGION_END - r->frame < sizeof(r->bytes) ? REGION_END - r->frame : sizeof(r->bytes);
	if (copy_from_user(r->bytes, reinterpret_cast<const void __user *>(r->frame), span))
		return 1;

	if (r->fpu && r->header_cwd) {
		u32 fpstate;
		const auto *sc = r->kind == FrameKind::legacy
					 ? &reinterpret_cast<struct sigframe_ia32 __user *>(r->frame)->sc
					 : &reinterpret_cast<struct rt_sigframe_ia32 __user *>(r->frame)->uc.uc_mcontext;
		if (get_user(fpstate, &sc->fpstate) || !fpstate)
			return 1;
		u32 cwd = r->header_cwd;
		if (put_user(cwd, reinterpret_cast<u32 __user *>(static_cast<unsigned long>(fpstate))))
			return 1;
	}

	// The handler returns: its ret pops pretcode (and the legacy return
	// code pops sig too).
	current->blocked.sig[0] = 0;
	regs->ax = 0xdead;
	regs->di = regs->si = regs->bx = 0;
	switch (r->kind) {
	case FrameKind::legacy:
		regs->sp = r->frame + 8;
		r->returned = sys32_sigreturn();
		break;
	case FrameKind::rt:
		regs->sp = r->frame + 4;
		r->returned = sys32_rt_sigreturn();
		break;
	case FrameKind::x32:
		regs->sp = r->frame + 8;
		r->returned = sys32_x32_rt_sigreturn();
		break;
	}
	r->restored_regs = *regs;
	r->blocked_after = current->blocked.sig[0];
	if (r->fpu)
		r->task_cwd_after = static_cast<u16>(current->thread.fpu.state->fxsave.cwd);
	return 1; // never enters user mode
}

int run_frame(frame_run *r)
{
	static const char no_code[] = {0};
	struct user_run run = user_run_blob(no_code, no_code + sizeof(no_code), nullptr);
	run.data_pages = 0;
	run.before_user = build_and_return;
	the_run = r;
	int ret = run_user_blob(&run);
	the_run = nullptr;
	return ret;
}

// The register context both 32-bit frames carry for interrupted_registers
// (with no FP area), from gs to cr2.
constexpr u8 sigcontext_bytes[88] = {
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // gs fs es ds
	0x01, 0x00, 0x00, 0x80, 0x22, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x30, // di si bp sp
	0x44, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, // bx dx cx ax
	0x0e, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x23, 0x81, 0x04, 0x08, 0x23, 0x00, 0x00, 0x00, // trapno err ip cs
	0x46, 0x02, 0x01, 0x00, 0x00, 0x20, 0x00, 0x30, 0x2b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // flags sp ss fpstate
	0x01, 0x00, 0x00, 0x00, 0xf8, 0x0f, 0x00, 0x30,                                                 // oldmask cr2
};

// The legacy frame sits at 0x30001d1c: pretcode points at its retcode.
constexpr unsigned long LEGACY_FRAME = 0x30001d1cUL;
constexpr u8 legacy_head[8] = {0xf0, 0x1f, 0x00, 0x30, 0x0a, 0x00, 0x00, 0x00};
constexpr u8 legacy_tail[12] = {0x02, 0x00, 0x00, 0x00,                          // extramask
				0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80}; // retcode

// The real-time frame sits at 0x30001eec.
constexpr unsigned long RT_FRAME = 0x30001eecUL;
constexpr u8 rt_head[16] = {0x00, 0xa0, 0x04, 0x08, 0x0a, 0x00, 0x00, 0x00, // restorer, sig
			    0xfc, 0x1e, 0x00, 0x30, 0x7c, 0x1f, 0x00, 0x30}; // pinfo, puc
constexpr u8 rt_info[32] = {0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // signo errno code
			    0x34, 0x12, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, // pid uid status
			    0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};                         // utime stime
constexpr u8 rt_uc_head[20] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // uc_flags (patched), uc_link
			       0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // no altstack
constexpr u8 rt_uc_tail[16] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // uc_sigmask
			       0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00}; // retcode

bool all_aa(const u8 *p, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (p[i] != 0xaa)
			return false;
	return true;
}

// A stretch of a frame: the bytes it must hold, or (bytes nullptr) left
// as the 0xaa the region was filled with.
struct stretch {
	unsigned long at, len;
	const u8 *bytes;
};

void expect_stretches(struct ktest *__kt, const u8 *frame, std::initializer_list<stretch> stretches)
{
	for (const stretch &s : stretches) {
		if (s.bytes ? memcmp(frame + s.at, s.bytes, s.len) != 0 : !all_aa(frame + s.at, s.len))
			ktest_fail_values(__kt, __FILE__, __LINE__, "frame bytes differ at", static_cast<long long>(s.at),
					  static_cast<long long>(s.len));
	}
}

// Runs a frame of kind (with FP state, and header_cwd written into its
// header, where fpu) and hands the run to body once the region was mapped and the
// frame set up.
template <typename Body>
void with_frame(struct ktest *__kt, FrameKind kind, bool fpu, u16 header_cwd, Body body)
{
	auto *r = static_cast<frame_run *>(kzalloc(sizeof(frame_run), GFP_KERNEL));
	KT_ASSERT(r);
	ScopeExit free_run([r] { kfree(r); });
	r->kind = kind;
	r->fpu = fpu;
	r->header_cwd = header_cwd;
	KT_ASSERT_EQ(run_frame(r), 0);
	KT_ASSERT_EQ(r->mapped, 0L);
	KT_ASSERT_EQ(r->setup, 0);
	body(r);
}

} // namespace

KTEST(signal_ia32, legacy_frame_matches_its_bytes_and_returns)
{
	with_frame(KT_CURRENT, FrameKind::legacy, false, 0, [&](frame_run *r) {
		KT_ASSERT_EQ(r->frame, LEGACY_FRAME);
		expect_stretches(KT_CURRENT, r->bytes,
				 {{0, sizeof(legacy_head), legacy_head},
				  {8, sizeof(sigcontext_bytes), sigcontext_bytes},
				  {96, 624, nullptr}, // the unused FP space is not written
				  {720, sizeof(legacy_tail), legacy_tail},
				  {732, 4, nullptr}});
		// The handler: 32-bit code, the signal in ax.
		KT_EXPECT_EQ(r->handler_regs.ip, HANDLER);
		KT_EXPECT_EQ(r->handler_regs.ax, static_cast<unsigned long>(SIG));
		KT_EXPECT_EQ(r->handler_regs.dx, 0UL);
		KT_EXPECT_EQ(r->handler_regs.cx, 0UL);
		KT_EXPECT_EQ(r->handler_regs.cs, 0x23UL);
		KT_EXPECT_EQ(r->handler_regs.ss, 0x2bUL);
		// The return: registers zero-extended, ax the result, the mask back.
		KT_EXPECT_EQ(r->returned, 0x77L);
		KT_EXPECT_EQ(r->restored_regs.di, 0x80000001UL);
		KT_EXPECT_EQ(r->restored_regs.si, 0x22UL);
		KT_EXPECT_EQ(r->restored_regs.bx, 0x44UL);
		KT_EXPECT_EQ(r->restored_regs.ip, 0x08048123UL);
		KT_EXPECT_EQ(r->restored_regs.sp, REGION_END);
		KT_EXPECT_EQ(r->restored_regs.cs, 0x23UL);
		KT_EXPECT_EQ(r->restored_regs.orig_ax, static_cast<unsigned long>(-1));
		KT_EXPECT_EQ(r->restored_regs.flags & 0x50dd5UL, 0x10246UL & 0x50dd5UL);
		KT_EXPECT_EQ(r->blocked_after, BLOCKED);
	});
}

KTEST(signal_ia32, rt_frame_matches_its_bytes_and_returns)
{
	with_frame(KT_CURRENT, FrameKind::rt, false, 0, [&](frame_run *r) {
		KT_ASSERT_EQ(r->frame, RT_FRAME);
		u8 uc_head[20];
		memcpy(uc_head, rt_uc_head, sizeof(uc_head));
		uc_head[0] = use_xsave() ? 1 : 0;
		expect_stretches(KT_CURRENT, r->bytes,
				 {{0, sizeof(rt_head), rt_head},
				  {16, sizeof(rt_info), rt_info},
				  {48, 96, nullptr}, // the rest of info is not written
				  {144, sizeof(uc_head), uc_head},
				  {164, sizeof(sigcontext_bytes), sigcontext_bytes},
				  {252, sizeof(rt_uc_tail), rt_uc_tail}});
		KT_EXPECT_EQ(r->handler_regs.ip, HANDLER);
		KT_EXPECT_EQ(r->handler_regs.ax, static_cast<unsigned long>(SIG));
		KT_EXPECT_EQ(r->handler_regs.dx, RT_FRAME + 16);
		KT_EXPECT_EQ(r->handler_regs.cx, RT_FRAME + 144);
		KT_EXPECT_EQ(r->returned, 0x77L);
		KT_EXPECT_EQ(r->restored_regs.di, 0x80000001UL);
		KT_EXPECT_EQ(r->restored_regs.ip, 0x08048123UL);
		KT_EXPECT_EQ(r->blocked_after, BLOCKED);
	});
}

KTEST(signal_ia32, x32_frame_carries_the_64_bit_context)
{
	with_frame(KT_CURRENT, FrameKind::x32, false, 0, [&](frame_run *r) {
		// Below the red zone, 16-byte aligned after the return address.
		KT_EXPECT_EQ(r->frame, ((REGION_END - 128 - sizeof(rt_sigframe_x32)) & ~15UL) - 8);
		const auto *f = reinterpret_cast<const struct rt_sigframe_x32 *>(r->bytes);
		KT_EXPECT_EQ(f->pretcode, static_cast<u64>(RESTORER));
		KT_EXPECT_EQ(f->uc.uc__pad0, 0U);
		KT_EXPECT_EQ(f->uc.uc_stack.ss_flags, SS_DISABLE);
		KT_EXPECT_EQ(f->uc.uc_mcontext.di, 0x1111111180000001UL); // all 64 bits
		KT_EXPECT_EQ(f->uc.uc_mcontext.ip, 0x08048123UL);
		KT_EXPECT_EQ(f->uc.uc_sigmask.sig[0], BLOCKED);
		// The compat siginfo with 64-bit child times at 24 and 32.
		KT_EXPECT_EQ(f->info._sifields._words._pid, 0x1234);
		KT_EXPECT_EQ(f->info._sifields._sigchld_x32._utime[0], 5U);
		KT_EXPECT_EQ(f->info._sifields._sigchld_x32._stime[0], 7U);
		KT_EXPECT_EQ(r->handler_regs.di, static_cast<unsigned long>(SIG));
		KT_EXPECT_EQ(r->handler_regs.si, r->frame + 296);
		KT_EXPECT_EQ(r->handler_regs.dx, r->frame + 8);
		KT_EXPECT_EQ(r->handler_regs.cs, 0x33UL);
		KT_EXPECT_EQ(r->handler_regs.ax, 0x77UL); // left alone
		KT_EXPECT_EQ(r->returned, 0x77L);
		KT_EXPECT_EQ(r->restored_regs.di, 0x1111111180000001UL);
		KT_EXPECT_EQ(r->blocked_after, BLOCKED);
	});
}

// With FP state the frame gets the FNSAVE header and the image above it;
// on return the header's control word wins over the image's.
KTEST(signal_ia32, fp_area_has_both_forms_and_header_wins_on_return)
{
	with_frame(KT_CURRENT, FrameKind::rt, true, 0x037a, [&](frame_run *r) {
		const auto *f = reinterpret_cast<const struct rt_sigframe_ia32 *>(r->bytes);
		const unsigned long fp = f->uc.uc_mcontext.fpstate;
		KT_ASSERT(fp > r->frame);
		// The image is 64-byte aligned, 112 bytes above the header's start.
		KT_EXPECT_EQ((fp + 112) & 63, 0UL);
		KT_EXPECT(fp + 112 + xstate_size <= REGION_END);
		// The frame lies below the area, sp + 4 16-byte aligned.
		KT_EXPECT(r->frame + sizeof(rt_sigframe_ia32) <= fp);
		KT_EXPECT_EQ((r->frame + 4) & 15, 0UL);
		KT_EXPECT_EQ(r->returned, 0x77L);
		KT_EXPECT_EQ(r->task_cwd_after, static_cast<u16>(0x037a));
	});
}

namespace {

struct bad_return {
	const char *what;
	unsigned long sp;
	bool rt;
	// Out.
	long returned;
	bool segv;
};
bad_return *the_bad;

long return_through_bad_frame(struct user_run *)
{
	bad_return *b = the_bad;
	if (map_region())
		return 1;
	struct pt_regs *regs = current_pt_regs();
	interrupted_registers(regs);
	set_ti_thread_flag(current_thread_info(), TIF_IA32);
	regs->sp = b->sp;
	b->returned = b->rt ? sys32_rt_sigreturn() : sys32_sigreturn();
	b->segv = sigismember(&current->pending.signal, SIGSEGV);
	return 1;
}

} // namespace

KTEST(signal_ia32, sigreturn_of_unreadable_frame_gives_sigsegv)
{
	bad_return cases[] = {
		{"frame above the mapping", REGION_END + 8, false, 0, false},
		{"rt frame across the mapping's end", REGION_END - 16, true, 0, false},
		{"stack pointer below the frame size", 4, false, 0, false},
		{"rt frame in the kernel's half", 0xffff880000000004UL, true, 0, false},
	};
	static const char no_code[] = {0};
	for (auto &c : cases) {
		struct user_run run = user_run_blob(no_code, no_code + sizeof(no_code), nullptr);
		run.data_pages = 0;
		run.before_user = return_through_bad_frame;
		the_bad = &c;
		c.returned = -1;
		KT_ASSERT_EQ(run_user_blob(&run), 0);
		the_bad = nullptr;
		if (c.returned != 0 || !c.segv)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
	}
}

namespace {

struct siginfo_case {
	const char *what;
	int code;
	bool ia32;
	u8 expected[36]; // 0xAA: not written
};

// Every case has pid or first word 0x1234 and uid 1000 (0x3e8) in the
// kernel record, value 0xfeedface... (pointer), status 3, times 5 and 7.
constexpr siginfo_case siginfo_cases[] = {
	{"kill", SI_USER, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
	{"queued by a user (negative code)", SI_TKILL, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 0xfa, 0xff, 0xff, 0xff, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  0xce, 0xfa, 0xed, 0xfe, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
	{"fault: the address only", SEGV_MAPERR, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0,
	  0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
	{"child of a 32-bit task: 32-bit times", __SI_CHLD | CLD_EXITED, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  3, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 0xaa, 0xaa, 0xaa, 0xaa}},
	{"child of an x32 task: 64-bit times", __SI_CHLD | CLD_EXITED, false,
	 {10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
	{"real-time: uid and value", __SI_RT | 0x10, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  0xce, 0xfa, 0xed, 0xfe, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
	{"timer: overrun and value", __SI_TIMER | 0xfffe, true,
	 {10, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x34, 0x12, 0, 0, 0xe8, 3, 0, 0,
	  0xce, 0xfa, 0xed, 0xfe, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
};
constexpr unsigned int n_siginfo_cases = sizeof(siginfo_cases) / sizeof(siginfo_cases[0]);

struct siginfo_run {
	int results[n_siginfo_cases];
	u8 out[n_siginfo_cases][36];
};
siginfo_run *the_siginfo_run;

long convert_each(struct user_run *)
{
	if (map_region())
		return 1;
	for (unsigned int i = 0; i < n_siginfo_cases; i++) {
		const siginfo_case &c = siginfo_cases[i];
		siginfo_t info;
		memset(&info, 0, sizeof(info));
		info.si_signo = 10;
		info.si_code = c.code;
		if ((c.code >> 16) == (__SI_TIMER >> 16)) {
			info.si_tid = 0x1234;
			info.si_overrun = 1000;
		} else {
			info.si_pid = 0x1234;
			info.si_uid = 1000;
		}
		if ((c.code >> 16) == (__SI_CHLD >> 16)) {
			info.si_status = 3;
			info.si_utime = 5;
			info.si_stime = 7;
		} else if ((c.code >> 16) != (__SI_FAULT >> 16)) {
			info.si_ptr = reinterpret_cast<void *>(0xfeedfaceUL);
		}
		struct thread_info *ti = current_thread_info();
		if (c.ia32)
			set_ti_thread_flag(ti, TIF_IA32);
		else
			clear_ti_thread_flag(ti, TIF_IA32);
		auto *to = reinterpret_cast<compat_siginfo_t __user *>(REGION + i * sizeof(compat_siginfo_t));
		the_siginfo_run->results[i] = copy_siginfo_to_user32(to, &info);
		if (copy_from_user(the_siginfo_run->out[i], to, sizeof(the_siginfo_run->out[i])))
			the_siginfo_run->results[i] = -EIO;
	}
	return 1;
}

} // namespace

KTEST(signal_ia32, siginfo32_writes_the_fields_of_its_class)
{
	auto *r = static_cast<siginfo_run *>(kzalloc(sizeof(siginfo_run), GFP_KERNEL));
	KT_ASSERT(r);
	static const char no_code[] = {0};
	struct user_run run = user_run_blob(no_code, no_code + sizeof(no_code), nullptr);
	run.data_pages = 0;
	run.before_user = convert_each;
	the_siginfo_run = r;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	the_siginfo_run = nullptr;
	for (unsigned int i = 0; i < n_siginfo_cases; i++) {
		if (r->results[i] != 0 || memcmp(r->out[i], siginfo_cases[i].expected, sizeof(r->out[i])))
			ktest_fail(__kt, __FILE__, __LINE__, siginfo_cases[i].what);
	}
	kfree(r);
}
