// The context switch on the running machine: the registers a called
// function must preserve hold their values across every switch away and
// back, for two threads that hand the processor to each other.
#include <asm/msr.h>
#include <asm/thread_info.h>
#include <uapi/varno/personality.h>
#include <asm/processor.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/sched.h>

extern "C" void switch_ktest_hold_registers(unsigned long *values);

// Loads rbx, r12-r15 and rbp from values[0..5], calls schedule() with them
// live, and stores what they hold afterwards back into values.
asm(".pushsection .text\n"
    ".globl switch_ktest_hold_registers\n"
    ".type switch_ktest_hold_registers, @function\n"
    "switch_ktest_hold_registers:\n"
    "	pushq %rbp\n"
    "	pushq %rbx\n"
    "	pushq %r12\n"
    "	pushq %r13\n"
    "	pushq %r14\n"
    "	pushq %r15\n"
    "	pushq %rdi\n" // seven pushes: the call below is 16-byte aligned
    "	movq 0(%rdi), %rbx\n"
    "	movq 8(%rdi), %r12\n"
    "	movq 16(%rdi), %r13\n"
    "	movq 24(%rdi), %r14\n"
    "	movq 32(%rdi), %r15\n"
    "	movq 40(%rdi), %rbp\n"
    "	call schedule\n"
    "	popq %rdi\n"
    "	movq %rbx, 0(%rdi)\n"
    "	movq %r12, 8(%rdi)\n"
    "	movq %r13, 16(%rdi)\n"
    "	movq %r14, 24(%rdi)\n"
    "	movq %r15, 32(%rdi)\n"
    "	movq %rbp, 40(%rdi)\n"
    "	popq %r15\n"
    "	popq %r14\n"
    "	popq %r13\n"
    "	popq %r12\n"
    "	popq %rbx\n"
    "	popq %rbp\n"
    "	ret\n"
    ".size switch_ktest_hold_registers, .-switch_ktest_hold_registers\n"
    ".popsection\n");

namespace {

constexpr int rounds = 2000;
constexpr int nregs = 6;

struct hand_over {
	// Hold the callee-saved registers across each sleep, or sleep plainly.
	bool hold;
	volatile int turn;
	u64 first_turn;
	u64 last_turn;
	struct task_struct *task[2];
	int mismatches[2];
	int sleeps[2];
	struct completion done[2];
};

unsigned long pattern(int id, int round, int reg)
{
	return 0x5a5a000000000000UL ^ (static_cast<unsigned long>(id) << 40) ^
	       (static_cast<unsigned long>(round) << 8) ^ static_cast<unsigned long>(reg);
}

template <int Id>
int hand_back_and_forth(void *arg)
{
	auto *h = static_cast<struct hand_over *>(arg);
	constexpr int other = 1 - Id;
	for (int i = 0; i < rounds; i++) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (h->turn == Id)
				break;
			h->sleeps[Id]++;
			if (!h->hold) {
				schedule();
				continue;
			}
			unsigned long values[nregs];
			for (int r = 0; r < nregs; r++)
				values[r] = pattern(Id, i, r);
			switch_ktest_hold_registers(values);
			for (int r = 0; r < nregs; r++)
				if (values[r] != pattern(Id, i, r))
					h->mismatches[Id]++;
		}
		__set_current_state(TASK_RUNNING);
		if (Id == 0) {
			if (i == 0)
				h->first_turn = native_read_tsc();
			h->last_turn = native_read_tsc();
		}
		h->turn = other;
		while (!h->task[other])
			schedule();
		wake_up_process(h->task[other]);
	}
	complete(&h->done[Id]);
	do_exit(0);
}

template <int Id>
int start(void *arg)
{
	static_cast<struct hand_over *>(arg)->task[Id] = current;
	return hand_back_and_forth<Id>(arg);
}

// Hands the turn back and forth between two threads until both are done;
// hold makes each wait for its turn asleep. Whether both were started.
bool hand_over_between_two_threads(struct hand_over *h, bool hold)
{
	*h = {};
	h->hold = hold;
	h->turn = 0;
	init_completion(&h->done[0]);
	init_completion(&h->done[1]);
	if (kernel_thread(start<1>, h, 0) <= 0)
		return false;
	if (kernel_thread(start<0>, h, 0) <= 0)
		return false;
	wait_for_completion(&h->done[0]);
	wait_for_completion(&h->done[1]);
	return true;
}

// Runs fn on a thread of its own with results r, cleared first, and waits
// until it completes r->done; whether the thread was started.
template <typename Results>
bool run_on_own_thread(int (*fn)(void *), Results *r)
{
	*r = {};
	init_completion(&r->done);
	if (kernel_thread(fn, r, 0) <= 0)
		return false;
	wait_for_completion(&r->done);
	return true;
}

} // namespace

KTEST(switch_to, callee_saved_registers_survive_switches)
{
	static struct hand_over h;
	KT_ASSERT(hand_over_between_two_threads(&h, true));
	KT_EXPECT_EQ(h.mismatches[0], 0);
	KT_EXPECT_EQ(h.mismatches[1], 0);
	// Each waited for its turn asleep most of the time.
	KT_EXPECT(h.sleeps[0] + h.sleeps[1] >= rounds);
}

// The cost of a switch, asked for by name (ktest=switch_bench.ping_pong)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
// One round trip is two wake-ups and two switches.
KTEST_MANUAL(switch_bench, ping_pong)
{
	static struct hand_over h;
	KT_ASSERT(hand_over_between_two_threads(&h, false));
	KT_EXPECT(h.last_turn > h.first_turn);
	printk("bench: thread ping-pong round trip: %llu instructions\n",
	       static_cast<unsigned long long>((h.last_turn - h.first_turn) / (rounds - 1)));
}

namespace {

struct prctl_results {
	long small_ret, big_ret, limit_ret, bad_code_ret;
	unsigned short small_sel;
	unsigned long small_desc_base;
	unsigned long big_fs, big_msr;
	unsigned short big_sel;
	struct completion done;
};

// Runs in its own thread: the FS state it sets goes with it.
int set_fs_bases(void *arg)
{
	auto *r = static_cast<struct prctl_results *>(arg);
	struct thread_struct *t = &current->thread;
	r->small_ret = do_arch_prctl(current, 0x1002, 0x10000);
	r->small_sel = t->fsindex;
	r->small_desc_base = ((t->tls_array[0].raw >> 16) & 0xffffff) |
			     (((t->tls_array[0].raw >> 56) & 0xff) << 24);
	r->big_ret = do_arch_prctl(current, 0x1002, 0x100000000UL);
	r->big_sel = t->fsindex;
	r->big_fs = t->fs;
	rdmsrl(MSR_FS_BASE, r->big_msr);
	r->limit_ret = do_arch_prctl(current, 0x1002, 0x7ffffffff000UL);
	r->bad_code_ret = do_arch_prctl(current, 0x1005, 0);
	complete(&r->done);
	do_exit(0);
}

} // namespace

// A base below 4 GiB goes into a TLS descriptor behind selector 0x63; a
// larger one into the base register with the null selector; a base at the
// end of the user address space and an unknown code are refused.
KTEST(switch_to, fs_base_by_descriptor_or_register)
{
	static struct prctl_results r;
	KT_ASSERT(run_on_own_thread(set_fs_bases, &r));
	KT_EXPECT_EQ(r.small_ret, 0L);
	KT_EXPECT_EQ(r.small_sel, 0x63);
	KT_EXPECT_EQ(r.small_desc_base, 0x10000UL);
	KT_EXPECT_EQ(r.big_ret, 0L);
	KT_EXPECT_EQ(r.big_sel, 0);
	KT_EXPECT_EQ(r.big_fs, 0x100000000UL);
	KT_EXPECT_EQ(r.big_msr, 0x100000000UL);
	KT_EXPECT_EQ(r.limit_ret, static_cast<long>(-EPERM));
	KT_EXPECT_EQ(r.bad_code_ret, static_cast<long>(-EINVAL));
}

namespace {

struct addr32_prctl_results {
	long fs_at_end, fs_below_end, gs_at_end, fs_at_3g, fs_below_3g;
	struct completion done;
};

// Runs in its own thread, as a task with a 32-bit address space: the
// flags and bases it sets go with it.
int set_bases_in_32bit_space(void *arg)
{
	auto *r = static_cast<struct addr32_prctl_results *>(arg);
	set_ti_thread_flag(current_thread_info(), TIF_ADDR32);
	r->fs_at_end = do_arch_prctl(current, 0x1002, IA32_PAGE_OFFSET);
	r->gs_at_end = do_arch_prctl(current, 0x1001, IA32_PAGE_OFFSET);
	r->fs_below_end = do_arch_prctl(current, 0x1002, IA32_PAGE_OFFSET - 0x1000);
	current->personality |= ADDR_LIMIT_3GB;
	r->fs_at_3g = do_arch_prctl(current, 0x1002, 0xc0000000UL);
	r->fs_below_3g = do_arch_prctl(current, 0x1002, 0xbffff000UL);
	complete(&r->done);
	do_exit(0);
}

} // namespace

// A task with a 32-bit address space may not set a base past the end of
// that space, which is lower still under the 3 GiB personality.
KTEST(switch_to, a_32bit_tasks_base_must_lie_in_its_address_space)
{
	static struct addr32_prctl_results r;
	KT_ASSERT(run_on_own_thread(set_bases_in_32bit_space, &r));
	KT_EXPECT_EQ(r.fs_at_end, static_cast<long>(-EPERM));
	KT_EXPECT_EQ(r.gs_at_end, static_cast<long>(-EPERM));
	KT_EXPECT_EQ(r.fs_below_end, 0L);
	KT_EXPECT_EQ(r.fs_at_3g, static_cast<long>(-EPERM));
	KT_EXPECT_EQ(r.fs_below_3g, 0L);
}

namespace {

struct gs_load_results {
	unsigned long tls_slot;
	unsigned int after_empty_tls, after_past_gdt, after_null;
	struct completion done;
};

unsigned int gs_selector()
{
	unsigned int sel;
	asm volatile("movl %%gs, %0" : "=r"(sel));
	return sel;
}

// Runs in its own thread: the GS selector it loads goes with it. A kernel
// thread has no TLS descriptors, so its first TLS selector names an empty
// slot, as a task's does after an exec cleared the slots while the
// register still named one.
int load_missing_gs_selectors(void *arg)
{
	auto *r = static_cast<gs_load_results *>(arg);
	r->tls_slot = current->thread.tls_array[0].raw;
	load_gs_index(GDT_ENTRY_TLS_MIN * 8 + 3);
	r->after_empty_tls = gs_selector();
	load_gs_index(GDT_ENTRIES * 8 + 3);
	r->after_past_gdt = gs_selector();
	load_gs_index(0);
	r->after_null = gs_selector();
	complete(&r->done);
	do_exit(0);
}

} // namespace

// A GS selector whose descriptor is missing loads as the null selector
// (the context switch reloads the saved one after an exec cleared the TLS
// slots): no fault with the user GS base active.
KTEST(switch_to, gs_selector_without_a_descriptor_loads_null)
{
	static struct gs_load_results r;
	KT_ASSERT(run_on_own_thread(load_missing_gs_selectors, &r));
	KT_ASSERT_EQ(r.tls_slot, 0UL);
	KT_EXPECT_EQ(r.after_empty_tls, 0u);
	KT_EXPECT_EQ(r.after_past_gdt, 0u);
	KT_EXPECT_EQ(r.after_null, 0u);
}
