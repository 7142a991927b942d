// A one-processor RCU for host tests of code that frees through RCU
// (trees, identifier allocators, counters, the slab allocator, interrupt
// descriptors, crypto). No reader is ever in progress between test steps,
// so a grace period ends at every wait: callbacks queued before a
// synchronize_* or rcu_barrier call run in queue order at that call;
// callbacks that those callbacks queue wait for the next one.
#include <cstddef>

extern "C" {
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
typedef void (*rcu_callback_t)(struct callback_head *head);
void kfree(const void *ptr);
}

namespace {

struct callback_queue {
	callback_head *head = nullptr;
	callback_head **tail = &head;
	long qlen = 0;
	long qlen_lazy = 0;
} queue;

constexpr unsigned long kfree_offset_limit = 4096;

void enqueue(callback_head *head, rcu_callback_t func, bool lazy)
{
	head->next = nullptr;
	head->func = func;
	*queue.tail = head;
	queue.tail = &head->next;
	queue.qlen++;
	if (lazy)
		queue.qlen_lazy++;
}

void run_queued()
{
	callback_head *list = queue.head;
	queue.head = nullptr;
	queue.tail = &queue.head;
	while (list) {
		callback_head *next = list->next;
		unsigned long offset = reinterpret_cast<unsigned long>(list->func);
		if (offset < kfree_offset_limit) {
			kfree(reinterpret_cast<char *>(list) - offset);
			queue.qlen_lazy--;
		} else {
			list->func(list);
		}
		queue.qlen--;
		list = next;
	}
}

} // namespace

extern "C" {
void call_rcu_sched(callback_head *head, rcu_callback_t func) { enqueue(head, func, false); }
void call_rcu_bh(callback_head *head, rcu_callback_t func) { enqueue(head, func, false); }
void kfree_call_rcu(callback_head *head, rcu_callback_t func) { enqueue(head, func, true); }
void synchronize_sched(void) { run_queued(); }
void synchronize_rcu_bh(void) { run_queued(); }
void synchronize_sched_expedited(void) { run_queued(); }
void synchronize_rcu_expedited(void) { run_queued(); }
void rcu_barrier(void) { run_queued(); }
void rcu_barrier_sched(void) { run_queued(); }
void rcu_barrier_bh(void) { run_queued(); }
bool rcu_cpu_has_callbacks(int, bool *all_lazy)
{
	if (all_lazy)
		*all_lazy = queue.qlen == queue.qlen_lazy;
	return queue.qlen != 0;
}
}
