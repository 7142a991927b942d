// Breakpoint slots and the x86 breakpoint checks: the books on how many
// breakpoints each processor could have to hold at once, with the worst
// case of task-bound ones, over scenes of processor- and task-bound
// breakpoints; the translation of generic fields into x86 codes, the DR7
// encoding and the kernel-space test.
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include <asm/hw_breakpoint.h>
#include "../../kernel/events/hw_breakpoint_slots.h"

namespace {

using namespace hw_breakpoint_slots;

struct Bp {
	int cpu;  // -1: any processor
	int task; // 0: none
	unsigned int type = HW_BREAKPOINT_W;
};

// The books of a machine with `nr_cpus` processors, as the kernel keeps
// them: per-processor records and the list of task-bound breakpoints.
struct HostBooks {
	explicit HostBooks(int nr_cpus) : infos(nr_cpus), pinned(nr_cpus, std::vector<unsigned int>(HBP_NUM))
	{
		for (int c = 0; c < nr_cpus; c++)
			infos[c].tsk_pinned = pinned[c].data();
	}
	bool initialized() const { return true; }
	int nr_slots() const { return HBP_NUM; }
	bp_cpuinfo &info(int cpu, int) { return infos[cpu]; }
	template <typename F>
	void each_cpu(const Bp *bp, F f)
	{
		if (bp->cpu >= 0) {
			f(bp->cpu);
			return;
		}
		for (int c = 0; c < static_cast<int>(infos.size()); c++)
			f(c);
	}
	bool has_task(const Bp *bp) const { return bp->task != 0; }
	int cpu(const Bp *bp) const { return bp->cpu; }
	int task_bp_pinned(int cpu, const Bp *bp, int)
	{
		int count = 0;
		for (const Bp *iter : task_list)
			if (iter->task == bp->task && (iter->cpu < 0 || iter->cpu == cpu))
				count++;
		return count;
	}
	void list_add(const Bp *bp) { task_list.push_back(bp); }
	void list_del(const Bp *bp) { task_list.remove(bp); }
	unsigned int bp_type(const Bp *bp) const { return bp->type; }
	int weight(const Bp *) const { return 1; }

	std::vector<bp_cpuinfo> infos;
	std::vector<std::vector<unsigned int>> pinned;
	std::list<const Bp *> task_list;
};

TEST(BreakpointSlots, FourOnOneProcessorFillIt)
{
	HostBooks books(2);
	Bp bps[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
	for (Bp &bp : bps)
		ASSERT_EQ(reserve_bp_slot(books, &bp), 0);
	Bp fifth{0, 0};
	EXPECT_EQ(reserve_bp_slot(books, &fifth), -ENOSPC);
	Bp other{1, 0};
	EXPECT_EQ(reserve_bp_slot(books, &other), 0);
	// A task breakpoint for any processor cannot find room on 0.
	Bp task_any{-1, 7};
	EXPECT_EQ(reserve_bp_slot(books, &task_any), -ENOSPC);
	release_bp_slot(books, &bps[0]);
	EXPECT_EQ(reserve_bp_slot(books, &fifth), 0);
	EXPECT_EQ(books.infos[0].cpu_pinned, 4u);
}

TEST(BreakpointSlots, TaskWorstCaseCountsItsOwnBreakpoints)
{
	// A task with three breakpoints on any processor and one breakpoint
	// bound to processor 2: the task's fourth would make five on 2.
	HostBooks books(4);
	Bp mine[3] = {{-1, 1}, {-1, 1}, {-1, 1}};
	for (Bp &bp : mine)
		ASSERT_EQ(reserve_bp_slot(books, &bp), 0);
	Bp on_two{2, 0};
	ASSERT_EQ(reserve_bp_slot(books, &on_two), 0);
	Bp fourth{-1, 1};
	EXPECT_EQ(reserve_bp_slot(books, &fourth), -ENOSPC);
	// Another task has none yet: room for it.
	Bp theirs{-1, 2};
	EXPECT_EQ(reserve_bp_slot(books, &theirs), 0);
	// The histogram on processor 0: one task with three, one with one.
	EXPECT_EQ(books.pinned[0], (std::vector<unsigned int>{1, 0, 1, 0}));
	EXPECT_EQ(max_task_bp_pinned(books.infos[0], HBP_NUM), 3u);
}

TEST(BreakpointSlots, ProcessorBreakpointRefusedWhenATaskHasFour)
{
	HostBooks books(2);
	Bp task_bps[4] = {{-1, 5}, {-1, 5}, {-1, 5}, {-1, 5}};
	for (Bp &bp : task_bps)
		ASSERT_EQ(reserve_bp_slot(books, &bp), 0);
	Bp cpu_bp{1, 0};
	EXPECT_EQ(reserve_bp_slot(books, &cpu_bp), -ENOSPC);
	// Releasing one of the task's breakpoints moves the task back down
	// the histogram and makes room.
	release_bp_slot(books, &task_bps[3]);
	EXPECT_EQ(books.pinned[1], (std::vector<unsigned int>{0, 0, 1, 0}));
	EXPECT_EQ(reserve_bp_slot(books, &cpu_bp), 0);
	for (int i = 0; i < 3; i++)
		release_bp_slot(books, &task_bps[i]);
	release_bp_slot(books, &cpu_bp);
	for (int c = 0; c < 2; c++) {
		EXPECT_EQ(books.pinned[c], (std::vector<unsigned int>(HBP_NUM, 0)));
		EXPECT_EQ(books.infos[c].cpu_pinned, 0u);
	}
	EXPECT_TRUE(books.task_list.empty());
}

TEST(BreakpointSlots, TaskBreakpointBoundToOneProcessor)
{
	// A task breakpoint bound to processor 0 counts only there.
	HostBooks books(2);
	Bp bound[4] = {{0, 3}, {0, 3}, {0, 3}, {0, 3}};
	for (Bp &bp : bound)
		ASSERT_EQ(reserve_bp_slot(books, &bp), 0);
	Bp any{-1, 3};
	EXPECT_EQ(reserve_bp_slot(books, &any), -ENOSPC);
	Bp on_one{1, 3};
	EXPECT_EQ(reserve_bp_slot(books, &on_one), 0);
}

TEST(BreakpointSlots, EmptyAndInvalidTypesRefusedBeforeAccounting)
{
	HostBooks books(1);
	Bp empty{0, 0, HW_BREAKPOINT_EMPTY};
	Bp invalid{0, 0, HW_BREAKPOINT_INVALID};
	EXPECT_EQ(reserve_bp_slot(books, &empty), -EINVAL);
	EXPECT_EQ(reserve_bp_slot(books, &invalid), -EINVAL);
	EXPECT_EQ(books.infos[0].cpu_pinned, 0u);
}

TEST(X86Breakpoint, SettingsTable)
{
	struct {
		unsigned int type;
		u64 len;
		u64 addr;
		int want;
		u8 x86_len;
		u8 x86_type;
	} cases[] = {
		{HW_BREAKPOINT_W, 1, 0x1001, 0, X86_BP_LEN_1, X86_BP_WRITE},
		{HW_BREAKPOINT_W, 2, 0x1002, 0, X86_BP_LEN_2, X86_BP_WRITE},
		{HW_BREAKPOINT_W, 2, 0x1001, -EINVAL, 0, 0},
		{HW_BREAKPOINT_RW, 4, 0x1004, 0, X86_BP_LEN_4, X86_BP_RW},
		{HW_BREAKPOINT_RW, 4, 0x1002, -EINVAL, 0, 0},
		{HW_BREAKPOINT_W, 8, 0x1008, 0, X86_BP_LEN_8, X86_BP_WRITE},
		{HW_BREAKPOINT_W, 8, 0x1004, -EINVAL, 0, 0},
		{HW_BREAKPOINT_W, 3, 0x1000, -EINVAL, 0, 0},
		{HW_BREAKPOINT_X, 8, 0x1003, 0, X86_BP_LEN_X, X86_BP_EXECUTE},
		{HW_BREAKPOINT_X, 4, 0x1000, -EINVAL, 0, 0},
		{HW_BREAKPOINT_R, 4, 0x1000, -EINVAL, 0, 0},
		{HW_BREAKPOINT_INVALID, 4, 0x1000, -EINVAL, 0, 0},
		{HW_BREAKPOINT_EMPTY, 1, 0x1000, -EINVAL, 0, 0},
	};
	for (auto c : cases) {
		x86_breakpoint::settings s{};
		EXPECT_EQ(x86_breakpoint::build_settings(c.type, c.len, c.addr, &s), c.want)
			<< c.type << " " << c.len << " " << c.addr;
		if (c.want)
			continue;
		EXPECT_EQ(s.len, c.x86_len);
		EXPECT_EQ(s.type, c.x86_type);
		EXPECT_EQ(s.address, c.addr);
		// And back again.
		unsigned int gen_len = 0, gen_type = 0;
		EXPECT_EQ(arch_bp_generic_fields(s.len, s.type, &gen_len, &gen_type), 0);
		EXPECT_EQ(gen_len, c.len);
		EXPECT_EQ(gen_type, c.type);
	}
}

TEST(X86Breakpoint, GenericFieldsRefuseOtherCodes)
{
	unsigned int len = 0, type = 0;
	EXPECT_EQ(arch_bp_generic_fields(X86_BP_LEN_4, X86_BP_EXECUTE, &len, &type), -EINVAL);
	EXPECT_EQ(arch_bp_generic_fields(X86_BP_LEN_1, 0x82 /* I/O */, &len, &type), -EINVAL);
	EXPECT_EQ(arch_bp_generic_fields(0x50, X86_BP_WRITE, &len, &type), -EINVAL);
}

TEST(X86Breakpoint, Dr7Encoding)
{
	// Register 2, four bytes, read or write: nibble 1111 at bits 24-27,
	// global enable bit 5, exact bit 9, nothing else.
	EXPECT_EQ(encode_dr7(2, X86_BP_LEN_4, X86_BP_RW), (0xfUL << 24) | (1UL << 5) | 0x200);
	// A two-byte write: nibble 0101; an instruction breakpoint: 0000.
	EXPECT_EQ(encode_dr7(0, X86_BP_LEN_2, X86_BP_WRITE), (0x5UL << 16) | 2 | 0x200);
	EXPECT_EQ(encode_dr7(3, X86_BP_LEN_X, X86_BP_EXECUTE), (1UL << 7) | 0x200);
	for (int i = 0; i < HBP_NUM; i++) {
		unsigned int len = 0, type = 0;
		const unsigned long dr7 = encode_dr7(i, X86_BP_LEN_8, X86_BP_WRITE);
		EXPECT_EQ(decode_dr7(dr7, i, &len, &type), 2);
		EXPECT_EQ(len, X86_BP_LEN_8);
		EXPECT_EQ(type, X86_BP_WRITE);
		EXPECT_EQ(decode_dr7(dr7, (i + 1) % HBP_NUM, &len, &type), 0);
	}
	// Local and global enable bits are both reported.
	unsigned int len = 0, type = 0;
	EXPECT_EQ(decode_dr7(0x3, 0, &len, &type), 3);
}

TEST(X86Breakpoint, KernelSpaceNeedsBothEndsAboveTheLimit)
{
	constexpr unsigned long limit64 = 0x7ffffffff000UL;
	struct {
		unsigned long addr;
		u8 len;
		unsigned long limit;
		bool want;
	} cases[] = {
		{0x1000, X86_BP_LEN_8, limit64, false},
		{limit64 - 8, X86_BP_LEN_8, limit64, false},
		{limit64, X86_BP_LEN_1, limit64, true},
		{0xffff880000000000UL, X86_BP_LEN_4, limit64, true},
		{0xfffffffffffffff8UL, X86_BP_LEN_8, limit64, true},
		{0xbffffffcUL, X86_BP_LEN_4, 0xc0000000UL, false},
		{0xc0000000UL, X86_BP_LEN_2, 0xc0000000UL, true},
		{0xffffe000UL, X86_BP_LEN_1, 0xffffe000UL, true},
	};
	for (auto c : cases)
		EXPECT_EQ(x86_breakpoint::in_kernel_space(c.addr, c.len, c.limit), c.want) << std::hex << c.addr;
}

} // namespace
