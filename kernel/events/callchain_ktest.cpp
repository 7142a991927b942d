// Call chains and user registers of samples taken in the kernel: the
// kernel marker, the interrupted address and the callers' return
// addresses; what the exclusion flags leave out; the register table.
#include <asm/perf_regs.h>
#include <asm/ptrace.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/string.h>
#include "internal.h"

namespace {

// What the overflow handler saw of its one sample.
struct chain_fixture {
	u64 nr;
	u64 ip[PERF_MAX_STACK_DEPTH];
	bool had_chain;
	u64 regs_abi;
	bool had_user_regs;
	int samples;
};
chain_fixture seen;

void record_sample(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct perf_event_header header;
	perf_prepare_sample(&header, data, event, regs);
	seen.samples++;
	seen.had_chain = data->callchain != nullptr;
	if (data->callchain) {
		seen.nr = data->callchain->nr;
		memcpy(seen.ip, data->callchain->ip, sizeof(seen.ip));
	}
	seen.regs_abi = data->regs_user.abi;
	seen.had_user_regs = data->regs_user.regs != nullptr;
}

// The address the sample's caller returns to.
unsigned long return_into_caller;

// Reports one alignment fault (an id nothing else reports on x86) from
// here, as though taken in the kernel.
noinline void sample_here()
{
	return_into_caller = reinterpret_cast<unsigned long>(__builtin_return_address(0));
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	perf_sw_event(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1, &regs, 0);
	barrier();
}

struct perf_event *sampling_event(u64 sample_type, bool exclude_kernel_chain, bool exclude_user_chain)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_ALIGNMENT_FAULTS;
	attr.sample_period = 1;
	attr.sample_type = sample_type;
	attr.sample_regs_user = (1ULL << PERF_REG_X86_IP) | (1ULL << PERF_REG_X86_SP);
	attr.exclude_callchain_kernel = exclude_kernel_chain;
	attr.exclude_callchain_user = exclude_user_chain;
	memset(&seen, 0, sizeof(seen));
	return perf_event_create_kernel_counter(&attr, -1, current, record_sample, nullptr);
}

bool chain_holds(u64 value)
{
	for (u64 i = 0; i < seen.nr; i++)
		if (seen.ip[i] == value)
			return true;
	return false;
}

} // namespace

KTEST(perf_callchain, kernel_sample_starts_with_the_kernel_marker)
{
	struct perf_event *event = sampling_event(PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN, false, false);
	KT_ASSERT(!IS_ERR(event));
	sample_here();
	perf_event_release_kernel(event);
	KT_ASSERT_EQ(seen.samples, 1);
	KT_ASSERT(seen.had_chain);
	KT_ASSERT(seen.nr >= 3);
	KT_EXPECT_EQ(seen.ip[0], static_cast<u64>(PERF_CONTEXT_KERNEL));
	// The sample's address is where the reporting function returns to,
	// and the walk goes on from the caller, not from that address again.
	KT_EXPECT_EQ(seen.ip[1], static_cast<u64>(return_into_caller));
	KT_EXPECT(seen.ip[2] != seen.ip[1]);
	// Every other entry is a kernel address, no marker among them; a
	// kernel thread has no user part.
	for (u64 i = 1; i < seen.nr; i++)
		KT_EXPECT(seen.ip[i] < static_cast<u64>(PERF_CONTEXT_MAX) && seen.ip[i] >= 0xffff800000000000ULL);
	if (!current->mm)
		KT_EXPECT(!chain_holds(PERF_CONTEXT_USER));
}

KTEST(perf_callchain, exclusion_flags_choose_the_parts)
{
	struct {
		bool exclude_kernel;
		bool exclude_user;
		bool want_chain;
		bool want_kernel_marker;
	} cases[] = {
		{false, true, true, true},
		{true, false, true, false},
		{true, true, false, false},
	};
	for (auto c : cases) {
		struct perf_event *event = sampling_event(PERF_SAMPLE_CALLCHAIN, c.exclude_kernel, c.exclude_user);
		KT_ASSERT(!IS_ERR(event));
		sample_here();
		perf_event_release_kernel(event);
		KT_ASSERT_EQ(seen.samples, 1);
		KT_EXPECT_EQ(seen.had_chain, c.want_chain);
		KT_EXPECT_EQ(seen.had_chain && seen.nr > 0 && seen.ip[0] == PERF_CONTEXT_KERNEL, c.want_kernel_marker);
		KT_EXPECT(!chain_holds(PERF_CONTEXT_USER) || current->mm);
	}
}

KTEST(perf_callchain, chain_keeps_at_most_127_entries)
{
	static struct perf_callchain_entry entry;
	entry.nr = 0;
	for (u64 i = 0; i < 200; i++)
		perf_callchain_store(&entry, i);
	KT_EXPECT_EQ(entry.nr, 127u);
	KT_EXPECT_EQ(entry.ip[126], 126u);
}

KTEST(perf_callchain, user_registers_of_a_kernel_thread_sample)
{
	// A kernel thread has no user registers: the ABI word says none.
	struct perf_event *event = sampling_event(PERF_SAMPLE_REGS_USER, false, false);
	KT_ASSERT(!IS_ERR(event));
	sample_here();
	perf_event_release_kernel(event);
	KT_ASSERT_EQ(seen.samples, 1);
	if (current->mm) {
		KT_EXPECT_EQ(seen.regs_abi, static_cast<u64>(PERF_SAMPLE_REGS_ABI_64));
		KT_EXPECT(seen.had_user_regs);
	} else {
		KT_EXPECT_EQ(seen.regs_abi, static_cast<u64>(PERF_SAMPLE_REGS_ABI_NONE));
		KT_EXPECT(!seen.had_user_regs);
	}
}

KTEST(perf_callchain, register_numbers_read_the_saved_frame)
{
	struct pt_regs regs;
	auto *words = reinterpret_cast<unsigned long *>(&regs);
	for (unsigned int i = 0; i < sizeof(regs) / sizeof(long); i++)
		words[i] = 0x1000 + i;
	struct {
		int idx;
		unsigned long want;
	} cases[] = {
		{PERF_REG_X86_AX, regs.ax},	  {PERF_REG_X86_BX, regs.bx},	    {PERF_REG_X86_CX, regs.cx},
		{PERF_REG_X86_DX, regs.dx},	  {PERF_REG_X86_SI, regs.si},	    {PERF_REG_X86_DI, regs.di},
		{PERF_REG_X86_BP, regs.bp},	  {PERF_REG_X86_SP, regs.sp},	    {PERF_REG_X86_IP, regs.ip},
		{PERF_REG_X86_FLAGS, regs.flags}, {PERF_REG_X86_CS, regs.cs},	    {PERF_REG_X86_SS, regs.ss},
		{PERF_REG_X86_DS, 0},		  {PERF_REG_X86_ES, 0},		    {PERF_REG_X86_FS, 0},
		{PERF_REG_X86_GS, 0},		  {PERF_REG_X86_R8, regs.r8},	    {PERF_REG_X86_R9, regs.r9},
		{PERF_REG_X86_R10, regs.r10},	  {PERF_REG_X86_R11, regs.r11},	    {PERF_REG_X86_R12, regs.r12},
		{PERF_REG_X86_R13, regs.r13},	  {PERF_REG_X86_R14, regs.r14},	    {PERF_REG_X86_R15, regs.r15},
	};
	for (auto c : cases)
		KT_EXPECT_EQ(perf_reg_value(&regs, c.idx), c.want);
	KT_EXPECT_EQ(perf_reg_validate(0x1000), -EINVAL);
	KT_EXPECT_EQ(perf_reg_validate(1ULL << 24), -EINVAL);
	KT_EXPECT_EQ(perf_reg_validate(0), -EINVAL);
	KT_EXPECT_EQ(perf_reg_validate(0xff0fff), 0);
	KT_EXPECT_EQ(perf_reg_abi(current), static_cast<u64>(PERF_SAMPLE_REGS_ABI_64));
}
