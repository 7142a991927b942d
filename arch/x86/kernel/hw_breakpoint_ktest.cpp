// Breakpoint events on the debug registers of the running kernel: hits of
// write, read-write and instruction breakpoints of every length on kernel
// data and code, the fifth breakpoint of a task refused, a refused change
// that keeps the old settings, the trap handler leaving single steps to
// others, and the registers restored after being lost.
#include <asm/hw_breakpoint.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hw_breakpoint.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/sched.h>

namespace {

// The watched data: 16 bytes on a 16-byte boundary.
alignas(16) volatile u8 watched[16];

atomic_t hits;
// The saved instruction pointer of the last hit.
unsigned long hit_ip;

void count_hit(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs)
{
	atomic_inc(&hits);
	hit_ip = regs->ip;
}

noinline int watched_function(int x)
{
	barrier();
	return x + 1;
}

struct perf_event_attr breakpoint_attr(unsigned int type, u64 addr, u64 len)
{
	struct perf_event_attr attr;
	hw_breakpoint_init(&attr);
	attr.bp_type = type;
	attr.bp_addr = addr;
	attr.bp_len = len;
	return attr;
}

struct perf_event *task_breakpoint(unsigned int type, u64 addr, u64 len)
{
	struct perf_event_attr attr = breakpoint_attr(type, addr, len);
	return perf_event_create_kernel_counter(&attr, -1, current, count_hit, nullptr);
}

u64 addr_of(volatile const void *p)
{
	return reinterpret_cast<u64>(const_cast<const void *>(p));
}

} // namespace

KTEST(hw_breakpoint, data_breakpoints_of_each_length_and_type)
{
	struct {
		unsigned int type;
		unsigned int offset;
		u64 len;
	} cases[] = {
		{HW_BREAKPOINT_W, 1, 1}, {HW_BREAKPOINT_W, 2, 2}, {HW_BREAKPOINT_W, 4, 4},
		{HW_BREAKPOINT_W, 8, 8}, {HW_BREAKPOINT_RW, 3, 1}, {HW_BREAKPOINT_RW, 6, 2},
		{HW_BREAKPOINT_RW, 12, 4}, {HW_BREAKPOINT_RW, 0, 8},
	};
	for (auto c : cases) {
		atomic_set(&hits, 0);
		struct perf_event *bp = task_breakpoint(c.type, addr_of(&watched[c.offset]), c.len);
		KT_ASSERT(!IS_ERR(bp));
		// A byte beside the range does not trap; each byte in it does.
		const unsigned int outside = c.offset ? c.offset - 1 : c.offset + static_cast<unsigned int>(c.len);
		watched[outside] = 1;
		KT_EXPECT_EQ(atomic_read(&hits), 0);
		for (unsigned int i = 0; i < c.len; i++)
			watched[c.offset + i] = static_cast<u8>(i);
		KT_EXPECT_EQ(atomic_read(&hits), static_cast<int>(c.len));
		if (c.type == HW_BREAKPOINT_RW) {
			const u8 value = watched[c.offset];
			(void)value;
			KT_EXPECT_EQ(atomic_read(&hits), static_cast<int>(c.len) + 1);
		}
		unregister_hw_breakpoint(bp);
		// Gone with its event: no more hits.
		watched[c.offset] = 9;
		KT_EXPECT_EQ(atomic_read(&hits), static_cast<int>(c.len) + (c.type == HW_BREAKPOINT_RW ? 1 : 0));
	}
}

KTEST(hw_breakpoint, instruction_breakpoint_traps_once_per_call)
{
	atomic_set(&hits, 0);
	const u64 entry = reinterpret_cast<u64>(&watched_function);
	struct perf_event *bp = task_breakpoint(HW_BREAKPOINT_X, entry, sizeof(long));
	KT_ASSERT(!IS_ERR(bp));
	KT_EXPECT_EQ(counter_arch_bp(bp)->len, X86_BP_LEN_X);
	KT_EXPECT_EQ(counter_arch_bp(bp)->type, X86_BP_EXECUTE);
	// The resume flag lets the trapped instruction run: one hit per call.
	KT_EXPECT_EQ(watched_function(1), 2);
	KT_EXPECT_EQ(watched_function(2), 3);
	KT_EXPECT_EQ(atomic_read(&hits), 2);
	KT_EXPECT_EQ(hit_ip, entry);
	u64 enabled, running;
	KT_EXPECT_EQ(perf_event_read_value(bp, &enabled, &running), 2u);
	unregister_hw_breakpoint(bp);
}

KTEST(hw_breakpoint, settings_refused)
{
	struct {
		unsigned int type;
		u64 addr;
		u64 len;
		int want;
	} cases[] = {
		{HW_BREAKPOINT_W, addr_of(&watched[1]), 2, -EINVAL},      // odd address, two bytes
		{HW_BREAKPOINT_X, reinterpret_cast<u64>(&watched_function), 4, -EINVAL},
		{HW_BREAKPOINT_R, addr_of(&watched[0]), 4, -EINVAL},      // read-only
		{HW_BREAKPOINT_INVALID, addr_of(&watched[0]), 4, -EINVAL}, // type 7
		{HW_BREAKPOINT_W, addr_of(&watched[0]), 3, -EINVAL},
	};
	for (auto c : cases) {
		struct perf_event *bp = task_breakpoint(c.type, c.addr, c.len);
		KT_EXPECT(IS_ERR(bp));
		if (IS_ERR(bp))
			KT_EXPECT_EQ(PTR_ERR(bp), c.want);
		else
			unregister_hw_breakpoint(bp);
	}
	// A kernel address with kernel mode excluded cannot be hit.
	struct perf_event_attr attr = breakpoint_attr(HW_BREAKPOINT_W, addr_of(&watched[0]), 1);
	attr.exclude_kernel = 1;
	struct perf_event *bp = perf_event_create_kernel_counter(&attr, -1, current, count_hit, nullptr);
	KT_ASSERT(IS_ERR(bp));
	KT_EXPECT_EQ(PTR_ERR(bp), -EINVAL);
}

KTEST(hw_breakpoint, fifth_breakpoint_of_a_task_refused)
{
	struct perf_event *bps[HBP_NUM];
	for (int i = 0; i < HBP_NUM; i++) {
		bps[i] = task_breakpoint(HW_BREAKPOINT_W, addr_of(&watched[i]), 1);
		KT_ASSERT(!IS_ERR(bps[i]));
	}
	struct perf_event *fifth = task_breakpoint(HW_BREAKPOINT_W, addr_of(&watched[8]), 1);
	KT_EXPECT(IS_ERR(fifth));
	KT_EXPECT_EQ(PTR_ERR(fifth), -ENOSPC);
	// A processor-bound breakpoint cannot find room either while this
	// task may run everywhere with four.
	struct perf_event_attr attr = breakpoint_attr(HW_BREAKPOINT_W, addr_of(&watched[8]), 1);
	struct perf_event *on_cpu = perf_event_create_kernel_counter(&attr, 0, nullptr, count_hit, nullptr);
	KT_EXPECT(IS_ERR(on_cpu));
	KT_EXPECT_EQ(PTR_ERR(on_cpu), -ENOSPC);
	// All four watch at once.
	atomic_set(&hits, 0);
	for (int i = 0; i < HBP_NUM; i++)
		watched[i] = 0x5a;
	KT_EXPECT_EQ(atomic_read(&hits), HBP_NUM);
	unregister_hw_breakpoint(bps[3]);
	fifth = task_breakpoint(HW_BREAKPOINT_W, addr_of(&watched[8]), 1);
	KT_EXPECT(!IS_ERR(fifth));
	if (!IS_ERR(fifth))
		unregister_hw_breakpoint(fifth);
	for (int i = 0; i < 3; i++)
		unregister_hw_breakpoint(bps[i]);
}

KTEST(hw_breakpoint, refused_change_keeps_the_old_settings)
{
	struct perf_event_attr attr = breakpoint_attr(HW_BREAKPOINT_W, addr_of(&watched[4]), 4);
	struct perf_event *bp = register_user_hw_breakpoint(&attr, count_hit, nullptr, current);
	KT_ASSERT(!IS_ERR(bp));
	struct perf_event_attr change = bp->attr;
	change.bp_addr = addr_of(&watched[8]);
	change.bp_len = 3;
	KT_EXPECT_EQ(modify_user_hw_breakpoint(bp, &change), -EINVAL);
	KT_EXPECT_EQ(bp->attr.bp_addr, addr_of(&watched[4]));
	KT_EXPECT_EQ(bp->attr.bp_len, 4u);
	KT_EXPECT_EQ(bp->attr.bp_type, static_cast<u32>(HW_BREAKPOINT_W));
	KT_EXPECT(bp->state != PERF_EVENT_STATE_OFF);
	atomic_set(&hits, 0);
	watched[4] = 1;
	KT_EXPECT_EQ(atomic_read(&hits), 1);
	// A good change moves it.
	change.bp_len = 8;
	KT_EXPECT_EQ(modify_user_hw_breakpoint(bp, &change), 0);
	watched[4] = 2;
	watched[9] = 2;
	KT_EXPECT_EQ(atomic_read(&hits), 2);
	// Disabled: no hits, settings stored.
	change.disabled = 1;
	KT_EXPECT_EQ(modify_user_hw_breakpoint(bp, &change), 0);
	watched[9] = 3;
	KT_EXPECT_EQ(atomic_read(&hits), 2);
	unregister_hw_breakpoint(bp);
}

KTEST(hw_breakpoint, single_step_is_left_to_others)
{
	unsigned long dr6 = DR_STEP;
	struct pt_regs regs = {};
	struct die_args args = {&regs, "debug", reinterpret_cast<long>(&dr6), 1, 5};
	unsigned long dr7;
	{
		IrqSaveGuard irqs;
		dr7 = get_debugreg(7);
		KT_EXPECT_EQ(hw_breakpoint_exceptions_notify(nullptr, DIE_DEBUG, &args), NOTIFY_DONE);
		KT_EXPECT_EQ(get_debugreg(7), dr7);
	}
	KT_EXPECT_EQ(dr6, DR_STEP);
	// No breakpoint bit at all: likewise.
	dr6 = 0;
	KT_EXPECT_EQ(hw_breakpoint_exceptions_notify(nullptr, DIE_DEBUG, &args), NOTIFY_DONE);
	// Other die events are not for it.
	dr6 = DR_TRAP0;
	KT_EXPECT_EQ(hw_breakpoint_exceptions_notify(nullptr, DIE_INT3, &args), NOTIFY_DONE);
}

KTEST(hw_breakpoint, registers_restored_after_being_lost)
{
	struct perf_event_attr attr = breakpoint_attr(HW_BREAKPOINT_RW, addr_of(&watched[8]), 8);
	struct perf_event *bp = perf_event_create_kernel_counter(&attr, -1, current, count_hit, nullptr);
	KT_ASSERT(!IS_ERR(bp));
	{
		IrqSaveGuard irqs;
		const unsigned long dr7 = get_debugreg(7);
		KT_EXPECT(dr7 & (0xfUL << 16 | 0xfUL << 20 | 0xfUL << 24 | 0xfUL << 28));
		unsigned long addresses[HBP_NUM];
		for (int i = 0; i < HBP_NUM; i++)
			addresses[i] = get_debugreg(i);
		// The processor loses its registers (as when it starts again).
		for (int i = 0; i < HBP_NUM; i++)
			set_debugreg(0UL, i);
		set_debugreg(0UL, 7);
		hw_breakpoint_restore();
		KT_EXPECT_EQ(get_debugreg(7), dr7);
		for (int i = 0; i < HBP_NUM; i++)
			KT_EXPECT_EQ(get_debugreg(i), addresses[i]);
	}
	atomic_set(&hits, 0);
	watched[15] = 1;
	KT_EXPECT_EQ(atomic_read(&hits), 1);
	unregister_hw_breakpoint(bp);
}

KTEST(hw_breakpoint, wide_breakpoint_on_every_processor)
{
	struct perf_event_attr attr = breakpoint_attr(HW_BREAKPOINT_W, addr_of(&watched[2]), 2);
	struct perf_event **cpu_events = register_wide_hw_breakpoint(&attr, count_hit, nullptr);
	KT_ASSERT(!IS_ERR(cpu_events));
	atomic_set(&hits, 0);
	watched[3] = 1;
	KT_EXPECT_EQ(atomic_read(&hits), 1);
	unregister_wide_hw_breakpoint(cpu_events);
	watched[3] = 2;
	KT_EXPECT_EQ(atomic_read(&hits), 1);
}
