// Event-core figures, asked for by name (ktest=perf_core_bench.sample_and_switch)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
// A software-event sample is one software event on this task with a period
// of 1, written as a record (IP, TID, time) into a ring of its own; a
// context switch is half a round trip of two threads handing a turn to
// each other, with none, one and four counting task events on each.
#include <asm/timex.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/mutex.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/sched.h>

#include "internal.h"

namespace {

struct perf_event_attr software_attr(u64 config, u64 period)
{
	struct perf_event_attr attr{};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.sample_period = period;
	attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
	return attr;
}

// Two threads handing a turn to each other `rounds` times.
constexpr unsigned long SWITCH_ROUNDS = 2000;

struct hand_over {
	struct task_struct *task[2];
	int events; // task events each thread opens on itself
	volatile int turn;
	u64 first, last;
	bool failed;
	struct completion ready[2];
	struct completion done[2];
};

template <int Id>
int switch_thread(void *arg)
{
	auto *h = static_cast<struct hand_over *>(arg);
	h->task[Id] = current;
	struct perf_event *events[4] = {};
	for (int i = 0; i < h->events; i++) {
		struct perf_event_attr attr = software_attr(PERF_COUNT_SW_CONTEXT_SWITCHES, 0);
		attr.sample_type = 0;
		events[i] = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		if (IS_ERR(events[i])) {
			events[i] = nullptr;
			h->failed = true;
		}
	}
	complete(&h->ready[Id]);
	wait_for_completion(&h->ready[1 - Id]);
	for (unsigned long i = 0; i < SWITCH_ROUNDS; i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		while (h->turn != Id) {
			schedule();
			set_current_state(TASK_UNINTERRUPTIBLE);
		}
		__set_current_state(TASK_RUNNING);
		if (Id == 0) {
			if (i == 0)
				h->first = get_cycles();
			h->last = get_cycles();
		}
		h->turn = 1 - Id;
		wake_up_process(h->task[1 - Id]);
	}
	for (struct perf_event *event : events)
		if (event)
			perf_event_release_kernel(event);
	complete(&h->done[Id]);
	do_exit(0);
}

// Instructions per switch with `events` task events on each thread.
unsigned long long switch_cost(int events, bool *failed)
{
	static struct hand_over h;
	h = {};
	h.events = events;
	for (int i = 0; i < 2; i++) {
		init_completion(&h.ready[i]);
		init_completion(&h.done[i]);
	}
	if (kernel_thread(switch_thread<1>, &h, 0) <= 0 || kernel_thread(switch_thread<0>, &h, 0) <= 0) {
		*failed = true;
		return 0;
	}
	wait_for_completion(&h.done[0]);
	wait_for_completion(&h.done[1]);
	*failed |= h.failed;
	// A round trip is two switches.
	return (h.last - h.first) / ((SWITCH_ROUNDS - 1) * 2);
}

} // namespace

KTEST_MANUAL(perf_core_bench, sample_and_switch)
{
	// Kept below the samples allowed per tick, so that none is throttled.
	constexpr unsigned long sample_rounds = 100;
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(event));
	perf::ring_buffer *rb = rb_alloc(16, 0, -1, false);
	KT_ASSERT(rb != nullptr);
	{
		MutexGuard guard(event->mmap_mutex);
		ring_buffer_attach(event, rb);
	}
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	const unsigned long long cost =
		ktest_bench_cost([&] { perf_sw_event(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1, &regs, 0); }, sample_rounds);
	const u64 written = static_cast<u64>(atomic64_read(&rb->head));
	printk("bench: software-event sample written to the ring: %llu instructions per sample (%llu bytes written)\n",
	       cost, static_cast<unsigned long long>(written));
	perf_event_release_kernel(event);

	bool failed = false;
	const unsigned long long none = switch_cost(0, &failed);
	const unsigned long long one = switch_cost(1, &failed);
	const unsigned long long four = switch_cost(4, &failed);
	KT_ASSERT(!failed);
	printk("bench: context switch: %llu instructions with no task event, %llu with one, %llu with four\n", none, one,
	       four);
}
