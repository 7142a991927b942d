// The scheduler's view of one task, for /proc/<pid>/sched: its fair-class
// times, switch counts, load figures, policy and priority.
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {
// Nanoseconds as milliseconds with six decimals; the sign is the integer
// part's, so it is lost for values between -1 ms and 0.
struct split_ns {
	long long msecs;
	long fraction;
};

constexpr split_ns split(long long ns)
{
	long long rem = ns % 1000000;
	return {ns / 1000000, static_cast<long>(rem < 0 ? -rem : rem)};
}

void print_split(struct seq_file *m, const char *name, u64 value)
{
	const split_ns s = split(static_cast<long long>(value));
	seq_printf(m, "%-45s:%14Ld.%06ld\n", name, s.msecs, s.fraction);
}

void print_value(struct seq_file *m, const char *name, long long value)
{
	seq_printf(m, "%-45s:%21Ld\n", name, value);
}
} // namespace

static_assert(split(1234567).msecs == 1 && split(1234567).fraction == 234567);
static_assert(split(-5).msecs == 0 && split(-5).fraction == 5);

extern "C" void proc_sched_show_task(struct task_struct *p, struct seq_file *m)
{
	seq_printf(m, "%s (%d, #threads: %d)\n", p->comm, task_pid_vnr(p), p->signal->nr_threads);
	for (int i = 0; i < 67; i++)
		seq_putc(m, '-');
	seq_putc(m, '\n');

	print_split(m, "se.exec_start", p->se.exec_start);
	print_split(m, "se.vruntime", p->se.vruntime);
	print_split(m, "se.sum_exec_runtime", p->se.sum_exec_runtime);

	const unsigned long nr_switches = p->nvcsw + p->nivcsw;
	print_value(m, "nr_switches", static_cast<long long>(nr_switches));
	print_value(m, "nr_voluntary_switches", static_cast<long long>(p->nvcsw));
	print_value(m, "nr_involuntary_switches", static_cast<long long>(p->nivcsw));
	print_value(m, "se.load.weight", static_cast<long long>(p->se.load.weight));
	print_value(m, "se.avg.runnable_avg_sum", p->se.avg.runnable_avg_sum);
	print_value(m, "se.avg.runnable_avg_period", p->se.avg.runnable_avg_period);
	print_value(m, "se.avg.load_avg_contrib", static_cast<long long>(p->se.avg.load_avg_contrib));
	print_value(m, "se.avg.decay_count", p->se.avg.decay_count);
	print_value(m, "policy", p->policy);
	print_value(m, "prio", p->prio);

	const int cpu = get_cpu();
	const u64 t0 = cpu_clock(cpu);
	const u64 t1 = cpu_clock(cpu);
	put_cpu();
	print_value(m, "clock-delta", static_cast<long long>(t1 - t0));
}

// Writes to the file are accepted and change nothing.
extern "C" void proc_sched_set_task(struct task_struct *)
{
}
