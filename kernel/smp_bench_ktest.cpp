// The cost of work that crosses processors, asked for by name
// (ktest=smp_bench.cross_processor_costs, on four processors) and printed,
// never judged: under QEMU's -icount the time-stamp counter advances one
// tick per guest instruction, so a delta counts instructions, those of
// every processor taking part.
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>

namespace {

constexpr int bench_rounds = 200;

void nothing(void *) {}

// Two threads on two processors wake each other in turn.
struct wake_ping_pong {
	struct task_struct *task[2];
	int turn;
	u64 first;
	u64 last;
	struct completion done[2];
};

template <int Id>
int bounce(void *arg)
{
	auto *w = static_cast<struct wake_ping_pong *>(arg);
	for (int round = 0; round < bench_rounds; round++) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (__atomic_load_n(&w->turn, __ATOMIC_ACQUIRE) == Id)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		if (Id == 0) {
			if (round == 1)
				w->first = native_read_tsc();
			w->last = native_read_tsc();
		}
		__atomic_store_n(&w->turn, 1 - Id, __ATOMIC_RELEASE);
		wake_up_process(w->task[1 - Id]);
	}
	complete(&w->done[Id]);
	return 0;
}

} // namespace

KTEST_MANUAL(smp_bench, cross_processor_costs)
{
	if (num_online_cpus() != 4)
		KT_SKIP("needs exactly four online processors");
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const unsigned int self = stay.cpu();
	unsigned int other = cpumask_any_but(cpu_online_mask, self);

	u64 start = native_read_tsc();
	for (int i = 0; i < bench_rounds; i++)
		KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(other), nothing, nullptr, 1), 0);
	printk("bench: waiting cross-CPU call: %llu instructions\n",
	       static_cast<unsigned long long>((native_read_tsc() - start) / bench_rounds));

	static struct wake_ping_pong w;
	w = {};
	init_completion(&w.done[0]);
	init_completion(&w.done[1]);
	struct task_struct *t0 = kthread_create(bounce<0>, &w, "bench-ping");
	KT_ASSERT(!IS_ERR(t0));
	struct task_struct *t1 = kthread_create(bounce<1>, &w, "bench-pong");
	KT_ASSERT(!IS_ERR(t1));
	get_task_struct(t0);
	get_task_struct(t1);
	kthread_bind(t0, self);
	kthread_bind(t1, other);
	w.task[0] = t0;
	w.task[1] = t1;
	wake_up_process(t1);
	wake_up_process(t0);
	wait_for_completion(&w.done[0]);
	wait_for_completion(&w.done[1]);
	printk("bench: remote wake-up ping-pong round trip: %llu instructions\n",
	       static_cast<unsigned long long>((w.last - w.first) / (bench_rounds - 2)));
	put_task_struct(t0);
	put_task_struct(t1);

	// A one-page kernel range flushed here and on the three others.
	start = native_read_tsc();
	for (int i = 0; i < bench_rounds; i++)
		flush_tlb_kernel_range(VMALLOC_START, VMALLOC_START + PAGE_SIZE);
	printk("bench: TLB shootdown to three processors: %llu instructions\n",
	       static_cast<unsigned long long>((native_read_tsc() - start) / bench_rounds));
}
