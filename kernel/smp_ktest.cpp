// Cross-processor calls: a table of single, any and many-target calls with
// and without waiting, to this processor, another one, an offline or
// out-of-range number; every call runs where it was sent, exactly once,
// with interrupts off, and nothing runs for a refused one; a kernel page
// unmapped on one processor is gone for the others too.
#include <varno/cpu.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/pgtable.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <asm/irqflags.h>

namespace {

// Per processor: how often the call ran there, and whether interrupts were
// ever on while it did.
struct call_log {
	int runs[NR_CPUS];
	int irqs_on;
};

void record_call(void *arg)
{
	auto *log = static_cast<struct call_log *>(arg);
	if (!irqs_disabled())
		__atomic_fetch_add(&log->irqs_on, 1, __ATOMIC_RELAXED);
	__atomic_fetch_add(&log->runs[smp_processor_id()], 1, __ATOMIC_RELEASE);
}

int total_runs(struct call_log *log)
{
	int sum = 0;
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += __atomic_load_n(&log->runs[cpu], __ATOMIC_ACQUIRE);
	return sum;
}

// Waits for the runs a call without waiting still owes.
void wait_for_runs(struct call_log *log, int expected)
{
	while (total_runs(log) < expected)
		cpu_relax();
}

int offline_possible_cpu()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(static_cast<int>(cpu)))
			return static_cast<int>(cpu);
	}
	return -1;
}

enum class Target { SELF, OTHER, OFFLINE, OUT_OF_RANGE };

} // namespace

KTEST(smp, single_calls_run_where_sent_or_are_refused)
{
	const struct {
		Target target;
		int wait;
		int result;
	} cases[] = {
		{Target::SELF, 1, 0},		{Target::SELF, 0, 0},	      {Target::OTHER, 1, 0},
		{Target::OTHER, 0, 0},		{Target::OFFLINE, 1, -ENXIO}, {Target::OFFLINE, 0, -ENXIO},
		{Target::OUT_OF_RANGE, 1, -ENXIO},
	};
	for (const auto &c : cases) {
		static struct call_log log;
		log = {};
		PreemptDisableGuard pinned;
		const int self = smp_processor_id();
		int cpu = self;
		if (c.target == Target::OTHER)
			cpu = ktest_other_online_cpu(self);
		else if (c.target == Target::OFFLINE)
			cpu = offline_possible_cpu();
		else if (c.target == Target::OUT_OF_RANGE)
			cpu = nr_cpu_ids;
		if (cpu < 0)
			continue; // no such processor in this boot
		KT_EXPECT_EQ(smp_call_function_single(cpu, record_call, &log, c.wait), c.result);
		if (c.result) {
			KT_EXPECT_EQ(total_runs(&log), 0);
			continue;
		}
		// A call to this processor runs at once even without waiting.
		if (c.wait || c.target == Target::SELF)
			KT_EXPECT_EQ(total_runs(&log), 1);
		wait_for_runs(&log, 1);
		KT_EXPECT_EQ(log.runs[cpu], 1);
		KT_EXPECT_EQ(total_runs(&log), 1);
		KT_EXPECT_EQ(log.irqs_on, 0);
	}
}

KTEST(smp, many_and_any_calls_reach_the_online_processors_of_the_mask)
{
	if (num_online_cpus() < 2)
		KT_SKIP("one processor online");
	static struct call_log log;
	PreemptDisableGuard pinned;
	const int self = smp_processor_id();
	const int other = ktest_other_online_cpu(self);

	// Every other online processor once, the caller not at all.
	for (int wait = 0; wait <= 1; wait++) {
		log = {};
		smp_call_function_many(cpu_online_mask, record_call, &log, wait);
		const int others = static_cast<int>(num_online_cpus()) - 1;
		wait_for_runs(&log, others);
		KT_EXPECT_EQ(log.runs[self], 0);
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			if (static_cast<int>(cpu) != self)
				KT_EXPECT_EQ(log.runs[cpu], 1);
		}
		KT_EXPECT_EQ(log.irqs_on, 0);
	}

	// A mask of the caller alone runs nothing.
	log = {};
	smp_call_function_many(cpumask_of(static_cast<unsigned>(self)), record_call, &log, true);
	KT_EXPECT_EQ(total_runs(&log), 0);

	// Any: the caller when it is in the mask, else an online member.
	log = {};
	KT_EXPECT_EQ(smp_call_function_any(cpu_online_mask, record_call, &log, 1), 0);
	KT_EXPECT_EQ(log.runs[self], 1);
	log = {};
	KT_EXPECT_EQ(smp_call_function_any(cpumask_of(static_cast<unsigned>(other)), record_call, &log, 1), 0);
	KT_EXPECT_EQ(log.runs[other], 1);
	const int offline = offline_possible_cpu();
	if (offline >= 0) {
		log = {};
		KT_EXPECT_EQ(smp_call_function_any(cpumask_of(static_cast<unsigned>(offline)), record_call, &log, 1),
			     -ENXIO);
		KT_EXPECT_EQ(total_runs(&log), 0);
	}
}

KTEST(smp, on_each_cpu_runs_once_everywhere)
{
	static struct call_log log;
	log = {};
	KT_EXPECT_EQ(on_each_cpu(record_call, &log, 1), 0);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KT_EXPECT_EQ(log.runs[cpu], 1);
	KT_EXPECT_EQ(total_runs(&log), static_cast<int>(num_online_cpus()));
	KT_EXPECT_EQ(log.irqs_on, 0);
}

// Two calls in a row without waiting from one processor share its record:
// the second waits for the first, and both run.
KTEST(smp, back_to_back_calls_without_waiting_both_run)
{
	if (num_online_cpus() < 2)
		KT_SKIP("one processor online");
	static struct call_log log;
	log = {};
	PreemptDisableGuard pinned;
	const int other = ktest_other_online_cpu(smp_processor_id());
	for (int i = 0; i < 100; i++)
		KT_ASSERT_EQ(smp_call_function_single(other, record_call, &log, 0), 0);
	wait_for_runs(&log, 100);
	KT_EXPECT_EQ(log.runs[other], 100);
}

namespace {

struct remote_read {
	const volatile unsigned long *addr;
	unsigned long value;
	long err;
};

// Reads the word on the processor the call runs on; after the page is
// gone the read must fault there rather than hit a stale translation.
void read_on_cpu(void *arg)
{
	auto *r = static_cast<struct remote_read *>(arg);
	unsigned long value = 0;
	r->err = probe_kernel_read(&value, const_cast<const unsigned long *>(r->addr), sizeof(value));
	r->value = value;
}

} // namespace

KTEST(smp, a_page_unmapped_on_one_processor_faults_on_another)
{
	if (num_online_cpus() < 2)
		KT_SKIP("one processor online");
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	struct vm_struct *area = get_vm_area(PAGE_SIZE, VM_MAP);
	KT_ASSERT(area);
	struct page *pages[] = {page};
	struct page **cursor = pages;
	KT_ASSERT_EQ(map_vm_area(area, PAGE_KERNEL, &cursor), 0);
	auto *word = static_cast<unsigned long *>(area->addr);
	*word = 0x5eed;

	PreemptDisableGuard pinned;
	const int other = ktest_other_online_cpu(smp_processor_id());
	// The other processor reads it through its own translation first.
	struct remote_read r = {word, 0, -1};
	KT_ASSERT_EQ(smp_call_function_single(other, read_on_cpu, &r, 1), 0);
	KT_EXPECT_EQ(r.err, 0L);
	KT_EXPECT_EQ(r.value, 0x5eedUL);

	unmap_kernel_range(reinterpret_cast<unsigned long>(area->addr), PAGE_SIZE);
	r = {word, 0, 0};
	KT_ASSERT_EQ(smp_call_function_single(other, read_on_cpu, &r, 1), 0);
	KT_EXPECT_EQ(r.err, static_cast<long>(-EFAULT));

	free_vm_area(area);
	__free_page(page);
}

