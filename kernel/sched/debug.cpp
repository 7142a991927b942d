// The scheduler's view of one task, for /proc/<pid>/sched: its fair-class
// times, switch counts, load figures, policy and priority.
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <asm/tsc.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/rculist.h>
#include <varno/proc_fs.h>
#include <varno/spinlock.h>
#include <varno/timekeeping.h>
#include <varno/utsname.h>

#include <varno/mempolicy.h>
#include <varno/mmzone.h>
#include <asm/numa.h>
#include "sched.h"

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

namespace {
// The task's NUMA-balancing figures: its scan pass, the pages moved since
// the last read, and its decayed memory faults per node.
void print_numa_stats(struct seq_file *m, struct task_struct *p)
{
	if (p->mm)
		print_value(m, "mm->numa_scan_seq", READ_ONCE(p->mm->numa_scan_seq));
	nodemask_t policy_nodes = NODE_MASK_NONE;
	bool has_policy = false;
	{
		// The policy only when NUMA balancing may act on it.
		task_lock(p);
		const struct mempolicy *pol = p->mempolicy;
		if (pol && (pol->flags & MPOL_F_MOF)) {
			has_policy = true;
			if (pol->mode == MPOL_BIND || pol->mode == MPOL_INTERLEAVE)
				policy_nodes = pol->v.nodes;
			else if (pol->mode == MPOL_PREFERRED && !(pol->flags & MPOL_F_LOCAL))
				node_set(pol->v.preferred_node, policy_nodes);
		}
		task_unlock(p);
	}
	seq_printf(m, "numa_migrations, %ld\n",
		   static_cast<long>(__atomic_exchange_n(&p->numa_pages_migrated, 0UL, __ATOMIC_RELAXED)));
	const int task_nid = cpu_to_node(static_cast<int>(task_cpu(p)));
	int node;
	for_each_online_node(node) {
		for (int i = 0; i < 2; i++) {
			const int current_flag = i == 0 ? node == task_nid : (has_policy && node_isset(node, policy_nodes));
			const int home = node == p->numa_preferred_nid;
			const unsigned long *faults = READ_ONCE(p->numa_faults_memory);
			const long count = faults ? static_cast<long>(faults[2 * node + i]) : -1;
			seq_printf(m, "numa_faults_memory, %d, %d, %d, %d, %ld\n", i, node, current_flag, home,
				   count);
		}
	}
}
} // namespace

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
	print_numa_stats(m, p);
}

// Writes to the file are accepted and change nothing.
extern "C" void proc_sched_set_task(struct task_struct *)
{
}

// /proc/sched_debug: a header with the clocks and tunables, then one block
// per online processor with its run queue, its fair and real-time queues
// and the tasks on it.


namespace {

// Serialises the queue blocks and task tables of concurrent readers.
DEFINE_RAW_SPINLOCK(sched_debug_lock);

void print_split_line(struct seq_file *m, const char *fmt_name, const char *name, s64 ns)
{
	const split_ns s = split(ns);
	seq_printf(m, fmt_name, name);
	seq_printf(m, "%Ld.%06ld\n", s.msecs, s.fraction);
}

void print_rq_value(struct seq_file *m, const char *name, long long value)
{
	seq_printf(m, "  .%-30s: %Ld\n", name, value);
}

void print_rq_split(struct seq_file *m, const char *name, s64 ns)
{
	print_split_line(m, "  .%-30s: ", name, ns);
}

// A group's name here: its autogroup's, or its cgroup's path in the
// hierarchy that holds the cpu controller. Under sched_debug_lock.
char group_path[128];

const char *task_group_path(struct task_group *tg)
{
	if (autogroup_path(tg, group_path, sizeof(group_path)))
		return group_path;
	if (tg == &root_task_group || !tg->css.cgroup || !tg->css.cgroup->kn)
		return "/";
	const char *path = kernfs_path(tg->css.cgroup->kn, group_path, sizeof(group_path));
	return path ? path : "/";
}

} // namespace

void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
	struct rq *rq = cpu_rq(cpu);
	seq_printf(m, "\ncfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
	print_rq_split(m, "exec_clock", static_cast<s64>(cfs_rq->exec_clock));
	s64 min_vr = -1, max_vr = -1, min_vruntime, spread0_base;
	{
		RawSpinLockIrqSaveGuard guard(rq->lock);
		if (cfs_rq->rb_leftmost)
			min_vr = static_cast<s64>(__pick_first_entity(cfs_rq)->vruntime);
		if (struct sched_entity *last = __pick_last_entity(cfs_rq))
			max_vr = static_cast<s64>(last->vruntime);
		min_vruntime = static_cast<s64>(cfs_rq->min_vruntime);
		spread0_base = static_cast<s64>(cpu_rq(0)->cfs.min_vruntime);
	}
	print_rq_split(m, "MIN_vruntime", min_vr);
	print_rq_split(m, "min_vruntime", min_vruntime);
	print_rq_split(m, "max_vruntime", max_vr);
	print_rq_split(m, "spread", max_vr - min_vr);
	print_rq_split(m, "spread0", min_vruntime - spread0_base);
	seq_printf(m, "  .%-30s: %d\n", "nr_spread_over", cfs_rq->nr_spread_over);
	seq_printf(m, "  .%-30s: %d\n", "nr_running", cfs_rq->nr_running);
	seq_printf(m, "  .%-30s: %ld\n", "load", static_cast<long>(cfs_rq->load.weight));
	seq_printf(m, "  .%-30s: %ld\n", "runnable_load_avg", static_cast<long>(cfs_rq->runnable_load_avg));
	seq_printf(m, "  .%-30s: %ld\n", "blocked_load_avg", static_cast<long>(cfs_rq->blocked_load_avg));
	seq_printf(m, "  .%-30s: %ld\n", "tg_load_contrib", static_cast<long>(cfs_rq->tg_load_contrib));
	seq_printf(m, "  .%-30s: %d\n", "tg_runnable_contrib", static_cast<int>(cfs_rq->tg_runnable_contrib));
	seq_printf(m, "  .%-30s: %ld\n", "tg_load_avg", atomic_long_read(&cfs_rq->tg->load_avg));
	seq_printf(m, "  .%-30s: %d\n", "tg->runnable_avg", atomic_read(&cfs_rq->tg->runnable_avg));
	seq_printf(m, "  .%-30s: %lld\n", "avg->runnable_avg_sum",
		   static_cast<long long>(rq->avg.runnable_avg_sum));
	seq_printf(m, "  .%-30s: %lld\n", "avg->runnable_avg_period",
		   static_cast<long long>(rq->avg.runnable_avg_period));
}

namespace {

void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	seq_putc(m, rq->curr == p ? 'R' : ' ');
	const split_ns vr = split(static_cast<s64>(p->se.vruntime));
	seq_printf(m, "%15s %5d %9Ld.%06ld %9Ld %5d ", p->comm, task_pid_nr(p), vr.msecs, vr.fraction,
		   static_cast<long long>(p->nvcsw + p->nivcsw), p->prio);
	// Per-task wait and sleep statistics are not kept.
	seq_printf(m, "%15Ld %15Ld %15Ld.%06ld %15Ld.%06ld %15Ld.%06ld", 0LL, 0LL, 0LL, 0L, 0LL, 0L, 0LL, 0L);
	seq_printf(m, " %d", 0);
	seq_printf(m, " %s", task_group_path(p->sched_task_group));
	seq_putc(m, '\n');
}

void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
	seq_printf(m, "\nrunnable tasks:\n            task   PID         tree-key  switches  prio"
		      "     exec-runtime         sum-exec        sum-sleep\n");
	for (int i = 0; i < 106; i++)
		seq_putc(m, '-');
	seq_putc(m, '\n');
	ReadLockGuard guard(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		p = g;
		do {
			if (static_cast<int>(task_cpu(p)) == rq_cpu)
				print_task(m, rq, p);
		} while_each_thread(g, p);
	}
}

void print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	const unsigned int freq = tsc_khz ? tsc_khz : 1;
	seq_printf(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, freq % 1000);
	print_rq_value(m, "nr_running", rq->nr_running);
	seq_printf(m, "  .%-30s: %lu\n", "load", rq->load.weight);
	print_rq_value(m, "nr_switches", static_cast<long long>(rq->nr_switches));
	print_rq_value(m, "nr_load_updates", static_cast<long long>(rq->nr_load_updates));
	print_rq_value(m, "nr_uninterruptible", static_cast<long>(rq->nr_uninterruptible));
	print_rq_split(m, "next_balance", static_cast<s64>(rq->next_balance));
	print_rq_value(m, "curr->pid", task_pid_nr(rq->curr));
	print_rq_split(m, "clock", static_cast<s64>(rq->clock));
	static const char *const load_names[] = {"cpu_load[0]", "cpu_load[1]", "cpu_load[2]", "cpu_load[3]",
						 "cpu_load[4]"};
	for (int i = 0; i < 5; i++)
		print_rq_value(m, load_names[i], static_cast<long long>(rq->cpu_load[i]));
	{
		RawSpinLockIrqSaveGuard guard(sched_debug_lock);
		print_cfs_stats(m, cpu);
		print_rt_stats(m, cpu);
		print_rq(m, rq, cpu);
	}
	seq_putc(m, '\n');
}

void sched_debug_header(struct seq_file *m)
{
	u64 ktime, sched_clk, cpu_clk;
	{
		IrqSaveGuard irq;
		ktime = static_cast<u64>(ktime_get());
		sched_clk = sched_clock();
		cpu_clk = local_clock();
	}
	const char *version = init_uts_ns.name.version;
	int word = 0;
	while (version[word] && version[word] != ' ')
		word++;
	seq_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", init_uts_ns.name.release, word, version);
	print_split_line(m, "%-40s: ", "ktime", static_cast<s64>(ktime));
	print_split_line(m, "%-40s: ", "sched_clk", static_cast<s64>(sched_clk));
	print_split_line(m, "%-40s: ", "cpu_clk", static_cast<s64>(cpu_clk));
	seq_printf(m, "%-40s: %Ld\n", "jiffies", static_cast<long long>(jiffies));
	seq_printf(m, "%-40s: %Ld\n", "sched_clock_stable()", static_cast<long long>(sched_clock_stable()));
	seq_printf(m, "\n");
	seq_printf(m, "sysctl_sched\n");
	print_split_line(m, "  .%-40s: ", "sysctl_sched_latency", sysctl_sched_latency);
	print_split_line(m, "  .%-40s: ", "sysctl_sched_min_granularity", sysctl_sched_min_granularity);
	print_split_line(m, "  .%-40s: ", "sysctl_sched_wakeup_granularity", sysctl_sched_wakeup_granularity);
	seq_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_child_runs_first",
		   static_cast<long long>(sysctl_sched_child_runs_first));
	seq_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_features", static_cast<long long>(sysctl_sched_features));
	static const char *const scaling_names[] = {"none", "logaritmic", "linear"};
	seq_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling",
		   static_cast<int>(sysctl_sched_tunable_scaling), scaling_names[sysctl_sched_tunable_scaling]);
	seq_printf(m, "\n");
}

// The header is SEQ_START_TOKEN; processor n is the cookie n + 2, so that
// neither it nor processor 0 can be taken for the token or the end.
int sched_debug_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN)
		sched_debug_header(m);
	else
		print_cpu(m, static_cast<int>(reinterpret_cast<long>(v) - 2));
	return 0;
}

// Position 0 is the header; position n >= 1 the first online processor
// numbered n - 1 or more, the position then becoming its number + 1.
void *sched_debug_start(struct seq_file *, loff_t *offset)
{
	const long n = static_cast<long>(*offset);
	if (n == 0)
		return SEQ_START_TOKEN;
	const long cpu = static_cast<long>(cpumask_next(static_cast<int>(n) - 2, cpu_online_mask));
	if (cpu >= static_cast<long>(nr_cpu_ids))
		return nullptr;
	*offset = cpu + 1;
	return reinterpret_cast<void *>(cpu + 2);
}

void *sched_debug_next(struct seq_file *file, void *, loff_t *offset)
{
	(*offset)++;
	return sched_debug_start(file, offset);
}

void sched_debug_stop(struct seq_file *, void *)
{
}

constexpr struct seq_operations sched_debug_sops = {
	.start = sched_debug_start,
	.stop = sched_debug_stop,
	.next = sched_debug_next,
	.show = sched_debug_show,
};

// The console form renders each record of /proc/sched_debug (the header,
// one processor's block) into this buffer as the file would, then prints
// it a line at a time. A block longer than the buffer is cut, and says so.
constexpr size_t console_record_size = 65536;
char console_record[console_record_size];
// Guards console_record. Interrupts saved: a SysRq dump may run from one.
DEFINE_RAW_SPINLOCK(console_record_lock);

void print_record_to_console(void *v)
{
	struct seq_file m = {};
	m.buf = console_record;
	m.size = console_record_size;
	sched_debug_show(&m, v);
	const bool cut = m.count >= m.size;
	const size_t len = cut ? m.size : m.count;
	size_t start = 0;
	while (start < len) {
		size_t end = start;
		while (end < len && console_record[end] != '\n')
			end++;
		printk("%.*s\n", static_cast<int>(end - start), console_record + start);
		start = end + 1;
	}
	if (cut)
		printk("(cut at %zu bytes)\n", console_record_size);
}

} // namespace

extern "C" void sysrq_sched_debug_show(void)
{
	RawSpinLockIrqSaveGuard guard(console_record_lock);
	print_record_to_console(SEQ_START_TOKEN);
	int cpu;
	for_each_online_cpu(cpu) print_record_to_console(reinterpret_cast<void *>(static_cast<long>(cpu) + 2));
}

static int __init init_sched_debug_procfs(void)
{
	if (!proc_create("sched_debug", 0444, nullptr, &seq_file_fops<&sched_debug_sops>))
		return -ENOMEM;
	return 0;
}
device_initcall(init_sched_debug_procfs);
