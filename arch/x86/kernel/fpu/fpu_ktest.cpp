// The FPU state: set-up facts, each task's vector registers across task
// switches, and kernel use of the FPU leaving the task's state intact.
//
// The kernel is built without vector registers; the helpers named
// ktest_fpu_* touch them by hand, as a task's own FPU state would be
// touched (the image check lets only them).
#include <asm/fpu/api.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/processor.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

using xmm_image = u8[16][16];

#define KTEST_FPU_XMM_MOVES(op, first, second)                                     \
	op " " first "0x00" second "0" "\n\t" op " " first "0x10" second "1" "\n\t"          \
	op " " first "0x20" second "2" "\n\t" op " " first "0x30" second "3" "\n\t"          \
	op " " first "0x40" second "4" "\n\t" op " " first "0x50" second "5" "\n\t"          \
	op " " first "0x60" second "6" "\n\t" op " " first "0x70" second "7" "\n\t"          \
	op " " first "0x80" second "8" "\n\t" op " " first "0x90" second "9" "\n\t"          \
	op " " first "0xa0" second "10" "\n\t" op " " first "0xb0" second "11" "\n\t"        \
	op " " first "0xc0" second "12" "\n\t" op " " first "0xd0" second "13" "\n\t"        \
	op " " first "0xe0" second "14" "\n\t" op " " first "0xf0" second "15"

} // namespace

// Loads the sixteen XMM registers and MXCSR.
extern "C" noinline void ktest_fpu_load(const xmm_image *img, const u32 *mxcsr)
{
	asm volatile(KTEST_FPU_XMM_MOVES("movdqu", "", "(%[img]), %%xmm") "\n\t"
		     "ldmxcsr %[mxcsr]"
		     :
		     : [img] "r"(img), [mxcsr] "m"(*mxcsr)
		     : "memory");
}

extern "C" noinline void ktest_fpu_store(xmm_image *img, u32 *mxcsr)
{
	asm volatile("movdqu %%xmm0, 0x00(%[img])\n\t"
		     "movdqu %%xmm1, 0x10(%[img])\n\tmovdqu %%xmm2, 0x20(%[img])\n\t"
		     "movdqu %%xmm3, 0x30(%[img])\n\tmovdqu %%xmm4, 0x40(%[img])\n\t"
		     "movdqu %%xmm5, 0x50(%[img])\n\tmovdqu %%xmm6, 0x60(%[img])\n\t"
		     "movdqu %%xmm7, 0x70(%[img])\n\tmovdqu %%xmm8, 0x80(%[img])\n\t"
		     "movdqu %%xmm9, 0x90(%[img])\n\tmovdqu %%xmm10, 0xa0(%[img])\n\t"
		     "movdqu %%xmm11, 0xb0(%[img])\n\tmovdqu %%xmm12, 0xc0(%[img])\n\t"
		     "movdqu %%xmm13, 0xd0(%[img])\n\tmovdqu %%xmm14, 0xe0(%[img])\n\t"
		     "movdqu %%xmm15, 0xf0(%[img])\n\t"
		     "stmxcsr %[mxcsr]"
		     : [mxcsr] "=m"(*mxcsr)
		     : [img] "r"(img)
		     : "memory");
}

namespace {

// A pattern per owner; MXCSR differs in its rounding bits.
void fill_pattern(xmm_image &img, u32 &mxcsr, unsigned int owner)
{
	for (unsigned int r = 0; r < 16; r++)
		for (unsigned int b = 0; b < 16; b++)
			img[r][b] = static_cast<u8>(owner * 0x35 + r * 16 + b);
	mxcsr = MXCSR_DEFAULT | ((owner & 3) << 13);
}

// The registers hold owner's pattern.
bool holds_pattern(unsigned int owner)
{
	xmm_image want, got;
	u32 want_mxcsr, got_mxcsr;
	fill_pattern(want, want_mxcsr, owner);
	ktest_fpu_store(&got, &got_mxcsr);
	return memcmp(want, got, sizeof(want)) == 0 && want_mxcsr == got_mxcsr;
}

void load_pattern(unsigned int owner)
{
	xmm_image img;
	u32 mxcsr;
	fill_pattern(img, mxcsr, owner);
	ktest_fpu_load(&img, &mxcsr);
}

constexpr int pingpong_rounds = 300;

struct pingpong {
	struct completion turn[2];
	// Completed by each player as it finishes.
	struct completion finished;
};

// A thread that the test ends with kthread_stop must still be there
// when the stop comes: one that returned first could already be freed.
// So each reports its result only once it is told to stop.
int result_when_stopped(int result)
{
	ktest_sleep_until_stopped();
	return result;
}

struct player {
	struct pingpong *game;
	unsigned int index;
};

// Loads its pattern, then hands the turn back and forth: every switch
// away and back must leave its registers as they were. Returns the
// number of rounds that found them changed.
int fpu_player(void *arg)
{
	auto *me = static_cast<struct player *>(arg);
	int mismatches = 0;
	load_pattern(me->index + 1);
	for (int round = 0; round < pingpong_rounds; round++) {
		wait_for_completion(&me->game->turn[me->index]);
		if (!holds_pattern(me->index + 1))
			mismatches++;
		complete(&me->game->turn[1 - me->index]);
	}
	complete(&me->game->finished);
	return result_when_stopped(mismatches);
}

} // namespace

KTEST(fpu, vector_registers_survive_task_switches)
{
	struct pingpong game;
	init_completion(&game.turn[0]);
	init_completion(&game.turn[1]);
	init_completion(&game.finished);
	struct player players[2] = {{&game, 0}, {&game, 1}};
	struct task_struct *tasks[2];
	for (int i = 0; i < 2; i++) {
		tasks[i] = kthread_run(fpu_player, &players[i], "fpu_player/%d", i);
		KT_ASSERT(!IS_ERR(tasks[i]));
	}
	complete(&game.turn[0]);
	// Both done: the stops return what the players returned.
	wait_for_completion(&game.finished);
	wait_for_completion(&game.finished);
	KT_EXPECT_EQ(kthread_stop(tasks[0]), 0);
	KT_EXPECT_EQ(kthread_stop(tasks[1]), 0);
}

namespace {

// The task's own state survives kernel use of the FPU in between, with
// switches to another user of the FPU before and after.
int kernel_use_keeps_task_state(void *arg)
{
	auto *finished = static_cast<struct completion *>(arg);
	int failures = 0;
	for (int round = 0; round < 20; round++) {
		load_pattern(7);
		schedule();
		kernel_fpu_begin();
		load_pattern(9);
		if (!holds_pattern(9))
			failures++;
		kernel_fpu_end();
		if (!holds_pattern(7))
			failures++;
		schedule();
		if (!holds_pattern(7))
			failures++;
	}
	complete(finished);
	return result_when_stopped(failures);
}

int other_fpu_user(void *arg)
{
	complete(static_cast<struct completion *>(arg));
	while (!kthread_should_stop()) {
		load_pattern(3);
		schedule();
	}
	return 0;
}

} // namespace

KTEST(fpu, kernel_use_leaves_the_task_state_intact)
{
	KT_EXPECT(irq_fpu_usable());
	struct completion started, finished;
	init_completion(&started);
	init_completion(&finished);
	struct task_struct *other = kthread_run(other_fpu_user, &started, "fpu_other");
	KT_ASSERT(!IS_ERR(other));
	wait_for_completion(&started);
	struct task_struct *t = kthread_run(kernel_use_keeps_task_state, &finished, "fpu_kernel_use");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&finished);
	KT_EXPECT_EQ(kthread_stop(t), 0);
	KT_EXPECT_EQ(kthread_stop(other), 0);
}

KTEST(fpu, set_up_matches_the_processor)
{
	KT_EXPECT(boot_cpu_has(X86_FEATURE_FPU));
	unsigned long cr4 = native_read_cr4();
	KT_EXPECT(cr4 & X86_CR4_OSFXSR);
	KT_EXPECT(cr4 & X86_CR4_OSXMMEXCPT);
	KT_EXPECT_EQ((cr4 & X86_CR4_OSXSAVE) != 0, use_xsave());
	KT_EXPECT(!(read_cr0() & X86_CR0_EM));
	// The bits every SSE processor implements.
	KT_EXPECT_EQ(mxcsr_feature_mask & 0xffbfU, 0xffbfU);

	if (use_xsave()) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(0xd, 0, &eax, &ebx, &ecx, &edx);
		KT_EXPECT_EQ(xstate_size, ebx);
		KT_EXPECT((pcntxt_mask & XSTATE_FPSSE) == XSTATE_FPSSE);
		KT_EXPECT_EQ(pcntxt_mask & ~XCNTXT_MASK, 0ULL);
		KT_EXPECT_EQ(fx_sw_reserved.magic1, FP_XSTATE_MAGIC1);
		KT_EXPECT_EQ(fx_sw_reserved.extended_size, xstate_size + 4);
		KT_EXPECT_EQ(fx_sw_reserved_ia32.extended_size, xstate_size + 116);
		// Prepared before "eagerfpu=off" gives components up.
		KT_EXPECT_EQ(fx_sw_reserved.xstate_bv & ~XSTATE_EAGER, pcntxt_mask & ~XSTATE_EAGER);
	} else {
		KT_EXPECT_EQ(xstate_size, 512U);
	}

	// Eager switching: forced by "eagerfpu=on", else chosen with XSAVEOPT
	// or components that need it, unless "eagerfpu=off" said no (which
	// gives those components up).
	eagerfpu_setting setting = fpu_eagerfpu();
	KT_EXPECT_EQ(use_eager_fpu(), setting == eagerfpu_setting::ENABLE);
	if (setting != eagerfpu_setting::DISABLE && use_xsave() && boot_cpu_has(X86_FEATURE_XSAVEOPT))
		KT_EXPECT(use_eager_fpu());
	if (setting == eagerfpu_setting::DISABLE)
		KT_EXPECT_EQ(pcntxt_mask & XSTATE_EAGER, 0ULL);
	if (use_eager_fpu()) {
		KT_EXPECT(!(read_cr0() & X86_CR0_TS));
		KT_EXPECT(init_xstate_buf != nullptr);
	}
	if (init_xstate_buf) {
		KT_EXPECT_EQ(init_xstate_buf->fxsave.cwd, 0x37f);
		KT_EXPECT_EQ(init_xstate_buf->fxsave.mxcsr, 0x1f80U);
	}
}

// XSAVEOPT leaves components in their initial state unwritten: reading
// the area as memory needs them filled in from the initial image.
KTEST(fpu, sanitize_fills_components_in_their_initial_state)
{
	if (!use_xsave())
		KT_SKIP("no XSAVE");
	auto *tsk = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	KT_ASSERT(tsk != nullptr);
	auto *area = static_cast<union thread_xstate *>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL));
	if (!area) {
		kfree(tsk);
		KT_ASSERT(area != nullptr);
	}
	memset(area, 0xa5, xstate_size);
	area->xsave.xsave_hdr.xstate_bv = 0;
	tsk->thread.fpu.state = area;

	__sanitize_i387_state(tsk);

	KT_EXPECT_EQ(area->fxsave.cwd, 0x37f);
	KT_EXPECT_EQ(area->fxsave.swd, 0);
	KT_EXPECT_EQ(area->fxsave.twd, 0);
	KT_EXPECT_EQ(area->fxsave.rip, 0ULL);
	bool st_zero = true, xmm_zero = true;
	for (u32 w : area->fxsave.st_space)
		st_zero &= w == 0;
	for (u32 w : area->fxsave.xmm_space)
		xmm_zero &= w == 0;
	KT_EXPECT(st_zero);
	KT_EXPECT(xmm_zero);
	for (unsigned int k = 2; k < xstate_features; k++) {
		if (!(pcntxt_mask & (1ULL << k)) || !xstate_sizes[k])
			continue;
		const u8 *got = reinterpret_cast<const u8 *>(area) + xstate_offsets[k];
		const u8 *want = reinterpret_cast<const u8 *>(init_xstate_buf) + xstate_offsets[k];
		KT_EXPECT_EQ(memcmp(got, want, xstate_sizes[k]), 0);
	}

	// Every enabled component marked as written: nothing changes.
	memset(area, 0x5a, xstate_size);
	area->xsave.xsave_hdr.xstate_bv = pcntxt_mask;
	__sanitize_i387_state(tsk);
	KT_EXPECT_EQ(area->fxsave.cwd, 0x5a5a);

	kmem_cache_free(task_xstate_cachep, area);
	kfree(tsk);
}

namespace {

int never_runs(void *)
{
	return 0;
}

} // namespace

// The debugger's views of a sleeping thread's state.
KTEST(fpu, register_views_of_another_thread)
{
	struct task_struct *t = kthread_create(never_runs, nullptr, "fpu_view");
	KT_ASSERT(!IS_ERR(t));

	// A thread that never used the FPU gets its initial state first.
	struct user_i387_ia32_struct env;
	KT_EXPECT_EQ(fpregs_get(t, nullptr, 0, sizeof(env), &env, nullptr), 0);
	KT_EXPECT(tsk_used_math(t));
	KT_EXPECT_EQ(env.cwd, 0xffff037fU);
	KT_EXPECT_EQ(env.swd, 0xffff0000U);
	KT_EXPECT_EQ(env.twd, 0xffffffffU);

	// Only the MXCSR bits the processor implements are stored.
	struct i387_fxsave_struct fx;
	KT_EXPECT_EQ(xfpregs_get(t, nullptr, 0, sizeof(fx), &fx, nullptr), 0);
	fx.mxcsr = 0xffffffffU;
	KT_EXPECT_EQ(xfpregs_set(t, nullptr, 0, sizeof(fx), &fx, nullptr), 0);
	KT_EXPECT_EQ(t->thread.fpu.state->fxsave.mxcsr, mxcsr_feature_mask);

	// A partial write of the 32-bit view (the control word) keeps the rest.
	u32 cwd = 0x027f;
	KT_EXPECT_EQ(fpregs_set(t, nullptr, 0, sizeof(cwd), &cwd, nullptr), 0);
	KT_EXPECT_EQ(t->thread.fpu.state->fxsave.cwd, 0x027f);
	KT_EXPECT_EQ(t->thread.fpu.state->fxsave.twd, 0);

	// A request past the view's end copies nothing more.
	u8 tail[16];
	memset(tail, 0x77, sizeof(tail));
	KT_EXPECT_EQ(xfpregs_get(t, nullptr, 512, sizeof(tail), tail, nullptr), 0);
	KT_EXPECT_EQ(tail[0], 0x77);

	if (use_xsave()) {
		auto *xs = static_cast<struct xsave_struct *>(kmalloc(xstate_size, GFP_KERNEL));
		KT_ASSERT(xs != nullptr);
		KT_EXPECT_EQ(xstateregs_get(t, nullptr, 0, xstate_size, xs, nullptr), 0);
		// The enabled mask as the view was told it (before "eagerfpu=off").
		KT_EXPECT_EQ(xs->i387.sw_reserved[0] & ~static_cast<u32>(XSTATE_EAGER),
			     static_cast<u32>(pcntxt_mask & ~XSTATE_EAGER));
		xs->xsave_hdr.xstate_bv = ~0ULL;
		xs->xsave_hdr.reserved1[0] = 5;
		xs->i387.mxcsr = 0xffffffffU;
		KT_EXPECT_EQ(xstateregs_set(t, nullptr, 0, xstate_size, xs, nullptr), 0);
		struct xsave_struct *area = &t->thread.fpu.state->xsave;
		KT_EXPECT_EQ(area->xsave_hdr.xstate_bv, pcntxt_mask);
		KT_EXPECT_EQ(area->xsave_hdr.reserved1[0], 0ULL);
		KT_EXPECT_EQ(area->i387.mxcsr, mxcsr_feature_mask);
		kfree(xs);
	} else {
		u8 buf[16];
		KT_EXPECT_EQ(xstateregs_get(t, nullptr, 0, sizeof(buf), buf, nullptr), -ENODEV);
	}
	KT_EXPECT_EQ(kthread_stop(t), -EINTR);
}

// The full tag word rebuilt from the abridged one and the register
// contents, with TOP rotating registers onto stack slots.
KTEST(fpu, tag_word_conversions)
{
	struct {
		u16 exponent;
		u16 sig3; // top significand word
		u16 sig0;
		u32 tag;
	} const cases[] = {
		{0x3fff, 0x8000, 0, 0}, // valid
		{0, 0, 0, 1},           // zero
		{0, 0, 1, 2},           // denormal
		{0x7fff, 0x8000, 0, 2}, // infinity or NaN
		{0x3fff, 0x4000, 0, 2}, // unnormal
	};
	for (unsigned int top = 0; top < 8; top += 3) {
		for (const auto &c : cases) {
			struct i387_fxsave_struct fx;
			memset(&fx, 0, sizeof(fx));
			fx.swd = static_cast<u16>(top << 11);
			// Physical register 2 in use; its stack slot is (2 - TOP) mod 8.
			fx.twd = 1 << 2;
			u8 *slot = reinterpret_cast<u8 *>(fx.st_space) + ((2 - top) & 7) * 16;
			memcpy(slot, &c.sig0, 2);
			memcpy(slot + 6, &c.sig3, 2);
			memcpy(slot + 8, &c.exponent, 2);
			u32 want = 0xffff0000U | 0xffffU;
			want &= ~(3U << 4);
			want |= c.tag << 4;
			KT_EXPECT_EQ(twd_fxsr_to_i387(&fx), want);
		}
	}
	KT_EXPECT_EQ(twd_i387_to_fxsr(0xffff), 0);
	KT_EXPECT_EQ(twd_i387_to_fxsr(0x0000), 0xff);
	KT_EXPECT_EQ(twd_i387_to_fxsr(0xfffd), 0x01);
	KT_EXPECT_EQ(twd_i387_to_fxsr(0xfff1), 0x03);
	KT_EXPECT_EQ(twd_i387_to_fxsr(0x7fff), 0x80);
}
