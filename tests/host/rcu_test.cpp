// The one-processor RCU: callbacks run in queue order, only after a
// quiescent state that followed their queueing, and never from the tick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "trees_kernel.h"

namespace {

std::vector<int> ran;

struct record {
	struct callback_head head;
	int id;
};

void note_run(struct callback_head *head)
{
	ran.push_back(container_of(head, record, head)->id);
}

class Rcu : public ::testing::Test {
protected:
	void SetUp() override
	{
		rcu_barrier();
		ran.clear();
	}
};

TEST_F(Rcu, CallbacksRunInQueueOrderAtTheBarrier)
{
	record r[5];
	for (int i = 0; i < 5; i++) {
		r[i].id = i;
		call_rcu(&r[i].head, note_run);
	}
	EXPECT_TRUE(ran.empty());
	EXPECT_TRUE(rcu_cpu_has_callbacks(0, nullptr));
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_FALSE(rcu_cpu_has_callbacks(0, nullptr));
}

TEST_F(Rcu, KernelModeTickIsNoQuiescentState)
{
	record r{{}, 1};
	call_rcu_sched(&r.head, note_run);
	rcu_check_callbacks(0, 0); // may have interrupted a reader
	rcu_process_callbacks(nullptr);
	EXPECT_TRUE(ran.empty());

	rcu_check_callbacks(0, 1); // interrupted user mode
	EXPECT_TRUE(ran.empty()) << "the tick itself runs nothing";
	rcu_process_callbacks(nullptr);
	EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST_F(Rcu, OnlyCallbacksQueuedBeforeTheQuiescentStateAreReady)
{
	record a{{}, 1}, b{{}, 2};
	call_rcu(&a.head, note_run);
	rcu_note_context_switch(0);
	call_rcu_bh(&b.head, note_run);
	rcu_bh_qs(0); // a bh quiescent state ends no grace period here
	rcu_process_callbacks(nullptr);
	EXPECT_EQ(ran, (std::vector<int>{1}));
	synchronize_rcu();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

record chained{{}, 20};
void queue_another(struct callback_head *head)
{
	note_run(head);
	call_rcu(&chained.head, note_run);
}

TEST_F(Rcu, CallbacksQueuedByCallbacksWaitForTheNextGracePeriod)
{
	record r{{}, 10};
	call_rcu(&r.head, queue_another);
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{10}));
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{10, 20}));
}

struct freed_object {
	long payload[3];
	struct rcu_head rcu;
};

TEST_F(Rcu, KfreeRcuFreesTheWholeObjectAndIsLazy)
{
	auto *obj = static_cast<freed_object *>(std::malloc(sizeof(freed_object)));
	kfree_rcu(obj, rcu);
	bool all_lazy = false;
	EXPECT_TRUE(rcu_cpu_has_callbacks(0, &all_lazy));
	EXPECT_TRUE(all_lazy);
	rcu_barrier(); // the sanitizer reports a leak or a bad free otherwise
	EXPECT_FALSE(rcu_cpu_has_callbacks(0, &all_lazy));
}

} // namespace
