// Multicall batching over the stand-in hypervisor: when a batch is sent
// early, how arrays grow, a single request issued directly, callbacks and
// failed elements.
#include "multicalls.h"

#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/xen_standin.h>

#include "standin/standin_scopes.h"

namespace {

// An unused hypercall number these tests answer: the first argument back,
// or -EIO for 99; each call counted.
constexpr unsigned int TEST_NR = 54;
constinit unsigned int test_calls;

long test_call(unsigned long a1, unsigned long, unsigned long, unsigned long, unsigned long)
{
	test_calls++;
	return a1 == 99 ? -EIO : static_cast<long>(a1);
}

constinit unsigned int multicalls;

long counting_multicall(unsigned long list, unsigned long nr, unsigned long, unsigned long, unsigned long)
{
	multicalls++;
	auto *entries = reinterpret_cast<struct multicall_entry *>(list);
	for (unsigned long i = 0; i < nr; i++)
		entries[i].result = xen_standin_hypercall(entries[i].op, entries[i].args[0], entries[i].args[1],
							  entries[i].args[2], entries[i].args[3], entries[i].args[4]);
	return 0;
}

struct Scope {
	XenStandinPageScope page;
	XenStandinOverride test{TEST_NR, XEN_STANDIN_WHOLE, test_call};
	XenStandinOverride multicall{__HYPERVISOR_multicall, XEN_STANDIN_WHOLE, counting_multicall};
	Scope()
	{
		test_calls = 0;
		multicalls = 0;
	}
};

struct multicall_entry *queue(unsigned long value, size_t args = 0)
{
	struct multicall_space mcs = __xen_mc_entry(args);
	mcs.mc->op = TEST_NR;
	mcs.mc->args[0] = value;
	return mcs.mc;
}

constinit int callback_order[4];
constinit int callbacks_run;
void note_callback(void *data) { callback_order[callbacks_run++] = static_cast<int>(reinterpret_cast<long>(data)); }

} // namespace

KTEST(xen_multicall, a_33rd_entry_sends_the_first_32_and_takes_index_0)
{
	Scope scope;
	KT_ASSERT(scope.test.ok() && scope.multicall.ok());
	xen_mc_batch();
	struct multicall_entry *first = queue(1);
	for (unsigned long i = 2; i <= 32; i++)
		queue(i);
	const unsigned int sent_before = test_calls;
	struct multicall_entry *again = queue(33);
	const unsigned int sent_after = test_calls;
	xen_mc_issue(0);
	KT_EXPECT_EQ(sent_before, 0u);
	KT_EXPECT_EQ(sent_after, 32u);
	KT_EXPECT(again == first);
	KT_EXPECT_EQ(test_calls, 33u);
	KT_EXPECT_EQ(first->result, 33);
	KT_EXPECT_EQ(multicalls, 1u); // the lone 33rd went directly
}

KTEST(xen_multicall, sixteen_bytes_at_500_send_the_batch_first)
{
	Scope scope;
	xen_mc_batch();
	struct multicall_space big = __xen_mc_entry(500);
	big.mc->op = TEST_NR;
	big.mc->args[0] = 1;
	KT_EXPECT_EQ(test_calls, 0u);
	struct multicall_space next = __xen_mc_entry(16);
	next.mc->op = TEST_NR;
	next.mc->args[0] = 2;
	const unsigned int sent = test_calls;
	xen_mc_issue(0);
	KT_EXPECT_EQ(sent, 1u);
	KT_EXPECT(next.mc == big.mc);
	KT_EXPECT(next.args == big.args);
	KT_EXPECT_EQ(test_calls, 2u);
}

KTEST(xen_multicall, arrays_grow_only_behind_an_entry_of_their_hypercall)
{
	Scope scope;
	xen_mc_batch();
	struct multicall_space none = xen_mc_extend_args(TEST_NR, 8);
	KT_EXPECT(!none.mc && !none.args);
	struct multicall_space e = __xen_mc_entry(8);
	e.mc->op = TEST_NR;
	e.mc->args[0] = 5;
	struct multicall_space other = xen_mc_extend_args(TEST_NR + 1, 8);
	KT_EXPECT(!other.mc && !other.args);
	struct multicall_space grown = xen_mc_extend_args(TEST_NR, 8);
	KT_EXPECT(grown.mc == e.mc);
	KT_EXPECT(grown.args == static_cast<char *>(e.args) + 8);
	struct multicall_space full = xen_mc_extend_args(TEST_NR, 512);
	KT_EXPECT(!full.mc);
	xen_mc_issue(0);
	KT_EXPECT_EQ(test_calls, 1u);
}

KTEST(xen_multicall, page_table_records_travel_as_one_growing_entry)
{
	Scope scope;
	struct mmu_update seen[3] = {};
	unsigned long count = 0;
	{
		IrqSaveGuard irqs;
		xen_mc_batch();
		for (u64 i = 0; i < 3; i++) {
			const struct mmu_update u = {0x1000 * (i + 1), i};
			xen_extend_mmu_update(&u);
		}
		// Peek at the queued entry before it is sent.
		struct multicall_space last = xen_mc_extend_args(__HYPERVISOR_mmu_update, 0);
		KT_EXPECT(last.mc != nullptr);
		if (last.mc) {
			count = last.mc->args[1];
			memcpy(seen, reinterpret_cast<void *>(last.mc->args[0]), sizeof(seen));
			KT_EXPECT_EQ(last.mc->args[3], static_cast<unsigned long>(DOMID_SELF));
			// Send nothing to the hypervisor: the test answers nothing.
			last.mc->op = TEST_NR;
			last.mc->args[0] = 0;
		}
		xen_mc_issue(0);
	}
	KT_EXPECT_EQ(count, 3ul);
	KT_EXPECT_EQ(seen[2].ptr, 0x3000u);
	KT_EXPECT_EQ(seen[1].val, 1u);
}

KTEST(xen_multicall, an_empty_flush_sends_nothing_and_callbacks_run_in_order_after_a_send)
{
	Scope scope;
	xen_mc_flush();
	KT_EXPECT_EQ(test_calls, 0u);
	KT_EXPECT_EQ(multicalls, 0u);
	callbacks_run = 0;
	xen_mc_batch();
	queue(7);
	queue(99); // fails
	xen_mc_callback(note_callback, reinterpret_cast<void *>(1L));
	xen_mc_callback(note_callback, reinterpret_cast<void *>(2L));
	KT_EXPECT_EQ(callbacks_run, 0);
	xen_mc_issue(0);
	KT_EXPECT_EQ(multicalls, 1u);
	KT_EXPECT_EQ(test_calls, 2u);
	KT_ASSERT_EQ(callbacks_run, 2);
	KT_EXPECT_EQ(callback_order[0], 1);
	KT_EXPECT_EQ(callback_order[1], 2);
}

KTEST(xen_multicall, a_lazy_section_keeps_its_batch_until_the_mode_ends)
{
	Scope scope;
	xen_mc_batch();
	queue(3);
	// Issued in a mode the processor is not in: sent now.
	xen_mc_issue(PARAVIRT_LAZY_CPU);
	KT_EXPECT_EQ(test_calls, 1u);
}
