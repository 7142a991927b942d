// The system-wide files of the proc root: cmdline, consoles, cpuinfo,
// devices, interrupts, loadavg, meminfo, stat, uptime, version, softirqs
// and kmsg. The figures come from their owners; this file fixes the text.
#include <generated/compile.h>
#include <asm/cacheflush.h>
#include <varno/genhd.h>
#include <varno/hugetlb.h>
#include <varno/blkdev.h>
#include <varno/cdev.h>
#include <varno/console.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/kernel_stat.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <uapi/varno/sysinfo.h>
#include <varno/percpu_counter.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/start_kernel.h>
#include <varno/stat.h>
#include <varno/swap.h>
#include <varno/syslog.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>
#include <varno/utsname.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <varno/wait.h>

#include <asm/irq.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/fcntl.h>

#include "internal.h"

extern "C" {
extern const struct seq_operations cpuinfo_op;
extern struct percpu_counter vm_committed_as;
}
extern struct wait_queue_head_t log_wait;

namespace {
// The load averages' fixed point: 11 fraction bits.
constexpr unsigned int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
constexpr unsigned long LOAD_INT(unsigned long x) { return x >> FSHIFT; }
constexpr unsigned long LOAD_FRAC(unsigned long x) { return LOAD_INT((x & (FIXED_1 - 1)) * 100); }

unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }
unsigned long nonneg(long v) { return v > 0 ? static_cast<unsigned long>(v) : 0; }
} // namespace

// ------------------------------------------------------------ cmdline, version

static int cmdline_proc_show(struct seq_file *m, void *)
{
	seq_printf(m, "%s\n", saved_command_line);
	return 0;
}

static int version_proc_show(struct seq_file *m, void *)
{
	ReadSemGuard guard(uts_sem);
	const struct new_utsname *u = utsname();
	seq_printf(m, "%s version %s (" VARNO_COMPILE_BY ") (" VARNO_COMPILER ") %s\n", u->sysname,
		   u->release, u->version);
	return 0;
}

// ------------------------------------------------------------ loadavg, uptime

static int loadavg_proc_show(struct seq_file *m, void *)
{
	unsigned long avnrun[3];
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
		   LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
		   static_cast<long>(nr_running()), nr_threads, task_active_pid_ns(current)->last_pid);
	return 0;
}

static int uptime_proc_show(struct seq_file *m, void *)
{
	struct timespec uptime;
	get_monotonic_boottime(&uptime);
	u64 idle_jiffies = 0;
	for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
		if (cpu_possible(cpu))
			idle_jiffies += kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
	u64 idle_ms = idle_jiffies * (1000 / HZ);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(uptime.tv_sec),
		   static_cast<unsigned long>(uptime.tv_nsec / (NSEC_PER_SEC / 100)),
		   static_cast<unsigned long>(idle_ms / 1000), static_cast<unsigned long>((idle_ms % 1000) / 10));
	return 0;
}

// ------------------------------------------------------------ meminfo

static int meminfo_proc_show(struct seq_file *m, void *)
{
	struct sysinfo i;
	si_meminfo(&i);
	unsigned long totalram = i.totalram;
	unsigned long freeram = i.freeram;
	unsigned long bufferram = i.bufferram;
	unsigned long swapcache = total_swapcache_pages();
	long cached = static_cast<long>(global_page_state(NR_FILE_PAGES)) - static_cast<long>(swapcache) -
		      static_cast<long>(bufferram);
	// Inactive and active anonymous, inactive and active file, unevictable.
	unsigned long pages[5];
	for (int lru = 0; lru < 5; lru++)
		pages[lru] = global_page_state(static_cast<enum zone_stat_item>(NR_LRU_BASE + lru));

	unsigned long wmark_low = 0;
	struct zone *zone;
	for_each_zone(zone) wmark_low += zone->watermark[WMARK_LOW];
	long available = static_cast<long>(freeram) - static_cast<long>(wmark_low);
	unsigned long pagecache = pages[2] + pages[3]; // inactive and active file
	pagecache -= pagecache / 2 < wmark_low ? pagecache / 2 : wmark_low;
	available += static_cast<long>(pagecache);
	unsigned long reclaimable = global_page_state(NR_SLAB_RECLAIMABLE);
	available += static_cast<long>(reclaimable - (reclaimable / 2 < wmark_low ? reclaimable / 2 : wmark_low));

	unsigned long vmalloc_used = 0, vmalloc_chunk = 0;
	get_vmalloc_info(&vmalloc_used, &vmalloc_chunk);
	long committed = percpu_counter_read_positive(&vm_committed_as);
	long total_swap = total_swap_pages;

	seq_printf(m,
		   "MemTotal:       %8lu kB\nMemFree:        %8lu kB\nMemAvailable:   %8lu kB\n"
		   "Buffers:        %8lu kB\nCached:         %8lu kB\nSwapCached:     %8lu kB\n"
		   "Active:         %8lu kB\nInactive:       %8lu kB\nActive(anon):   %8lu kB\n"
		   "Inactive(anon): %8lu kB\nActive(file):   %8lu kB\nInactive(file): %8lu kB\n"
		   "Unevictable:    %8lu kB\nMlocked:        %8lu kB\nSwapTotal:      %8lu kB\n"
		   "SwapFree:       %8lu kB\nDirty:          %8lu kB\nWriteback:      %8lu kB\n"
		   "AnonPages:      %8lu kB\nMapped:         %8lu kB\nShmem:          %8lu kB\n"
		   "Slab:           %8lu kB\nSReclaimable:   %8lu kB\nSUnreclaim:     %8lu kB\n"
		   "KernelStack:    %8lu kB\nPageTables:     %8lu kB\nNFS_Unstable:   %8lu kB\n"
		   "Bounce:         %8lu kB\nWritebackTmp:   %8lu kB\nCommitLimit:    %8lu kB\n"
		   "Committed_AS:   %8lu kB\nVmallocTotal:   %8lu kB\nVmallocUsed:    %8lu kB\n"
		   "VmallocChunk:   %8lu kB\nHardwareCorrupted: %5lu kB\nAnonHugePages:  %8lu kB\n",
		   kb(totalram), kb(freeram), kb(nonneg(available)), kb(bufferram), kb(nonneg(cached)),
		   kb(swapcache), kb(pages[1] + pages[3]), kb(pages[0] + pages[2]), kb(pages[1]), kb(pages[0]),
		   kb(pages[3]), kb(pages[2]), kb(pages[4]), kb(global_page_state(NR_MLOCK)),
		   kb(nonneg(total_swap)), kb(nonneg(get_nr_swap_pages())), kb(global_page_state(NR_FILE_DIRTY)),
		   kb(global_page_state(NR_WRITEBACK)), kb(global_page_state(NR_ANON_PAGES)),
		   kb(global_page_state(NR_FILE_MAPPED)), kb(global_page_state(NR_SHMEM)),
		   kb(reclaimable + global_page_state(NR_SLAB_UNRECLAIMABLE)), kb(reclaimable),
		   kb(global_page_state(NR_SLAB_UNRECLAIMABLE)), global_page_state(NR_KERNEL_STACK) * 16,
		   kb(global_page_state(NR_PAGETABLE)), kb(global_page_state(NR_UNSTABLE_NFS)),
		   kb(global_page_state(NR_BOUNCE)), kb(global_page_state(NR_WRITEBACK_TEMP)), kb(vm_commit_limit()),
		   kb(static_cast<unsigned long>(committed)), static_cast<unsigned long>(VMALLOC_TOTAL >> 10),
		   vmalloc_used >> 10, vmalloc_chunk >> 10,
		   kb(nonneg(atomic_long_read(&num_poisoned_pages))),
		   global_page_state(NR_ANON_TRANSPARENT_HUGEPAGES) * 2048);
	hugetlb_report_meminfo(m);
	arch_report_meminfo(m);
	return 0;
}

// ------------------------------------------------------------ stat

static void show_cpu_times(struct seq_file *m, const u64 (&v)[NR_STATS])
{
	// The fixed order of the columns, which is not the counters' order.
	static constexpr int order[NR_STATS] = {CPUTIME_USER,	 CPUTIME_NICE,	 CPUTIME_SYSTEM, CPUTIME_IDLE,
						CPUTIME_IOWAIT,	 CPUTIME_IRQ,	 CPUTIME_SOFTIRQ, CPUTIME_STEAL,
						CPUTIME_GUEST,	 CPUTIME_GUEST_NICE};
	for (int i : order)
		seq_put_decimal_ull(m, ' ', static_cast<u64>(jiffies_to_clock_t(v[i])));
	seq_putc(m, '\n');
}

static int show_stat(struct seq_file *p, void *)
{
	u64 sums[NR_STATS] = {};
	u64 sum = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++) {
		if (!cpu_possible(cpu))
			continue;
		for (int i = 0; i < NR_STATS; i++)
			sums[i] += kcpustat_cpu(cpu).cpustat[i];
		sum += kstat_cpu(cpu).irqs_sum + arch_irq_stat_cpu(cpu);
		for (int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu(static_cast<unsigned int>(j), static_cast<int>(cpu));
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum += arch_irq_stat();

	seq_puts(p, "cpu ");
	show_cpu_times(p, sums);
	for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++) {
		if (!cpu_online(cpu))
			continue;
		u64 v[NR_STATS];
		for (int i = 0; i < NR_STATS; i++)
			v[i] = kcpustat_cpu(cpu).cpustat[i];
		seq_printf(p, "cpu%u", cpu);
		show_cpu_times(p, v);
	}
	seq_printf(p, "intr %llu", static_cast<unsigned long long>(sum));
	for (int j = 0; j < nr_irqs; j++)
		seq_put_decimal_ull(p, ' ', kstat_irqs_usr(static_cast<unsigned int>(j)));

	struct timespec boottime;
	getboottime(&boottime);
	seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), static_cast<unsigned long>(boottime.tv_sec), total_forks, nr_running(),
		   nr_iowait());
	seq_printf(p, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
	for (unsigned int s : per_softirq_sums)
		seq_put_decimal_ull(p, ' ', s);
	seq_putc(p, '\n');
	return 0;
}

static int stat_open(struct inode *, struct file *file)
{
	size_t size = 1024 + 128 * static_cast<size_t>(num_online_cpus()) + 2 * static_cast<size_t>(nr_irqs);
	return single_open_size(file, show_stat, nullptr, size);
}

static const struct file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

// ------------------------------------------------------------ softirqs

static int show_softirqs(struct seq_file *p, void *)
{
	seq_puts(p, "                    ");
	for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
		if (cpu_possible(cpu))
			seq_printf(p, "CPU%-8u", cpu);
	seq_putc(p, '\n');
	for (int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for (unsigned int cpu = 0; cpu < static_cast<unsigned int>(nr_cpu_ids); cpu++)
			if (cpu_possible(cpu))
				seq_printf(p, " %10u", kstat_softirqs_cpu(static_cast<unsigned int>(i), static_cast<int>(cpu)));
		seq_putc(p, '\n');
	}
	return 0;
}

// ------------------------------------------------------------ consoles

static int show_console_dev(struct seq_file *m, void *v)
{
	static constexpr struct {
		short flag;
		char name;
	} con_flags[] = {
		{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
		{CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
	};
	auto *con = static_cast<struct console *>(v);
	char flags[ARRAY_SIZE(con_flags) + 1];
	unsigned int a = 0;
	for (const auto &f : con_flags)
		flags[a++] = (con->flags & f.flag) ? f.name : ' ';
	flags[a] = 0;

	dev_t dev = 0;
	if (con->device) {
		int index;
		if (struct tty_driver *driver = con->device(con, &index))
			dev = MKDEV(driver->major, driver->minor_start + static_cast<unsigned int>(index));
	}
	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-',
		   flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

static void *c_start(struct seq_file *, loff_t *pos)
{
	console_lock();
	struct console *con = console_drivers;
	for (loff_t off = 0; con && off < *pos; off++)
		con = con->next;
	return con;
}

static void *c_next(struct seq_file *, void *v, loff_t *pos)
{
	++*pos;
	return static_cast<struct console *>(v)->next;
}

static void c_stop(struct seq_file *, void *) { console_unlock(); }

static const struct seq_operations consoles_op = {c_start, c_stop, c_next, show_console_dev};

// ------------------------------------------------------------ cpuinfo, devices, interrupts

namespace {
constexpr loff_t CHRDEV_MAJORS = 255;
constexpr loff_t BLKDEV_MAJORS = 255;
} // namespace

static int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *static_cast<loff_t *>(v);
	if (i < CHRDEV_MAJORS) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, static_cast<long>(i));
	} else {
		i -= CHRDEV_MAJORS;
		if (i == 0)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, static_cast<long>(i));
	}
	return 0;
}

static void *devinfo_start(struct seq_file *, loff_t *pos)
{
	return *pos < CHRDEV_MAJORS + BLKDEV_MAJORS ? pos : nullptr;
}

static void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < CHRDEV_MAJORS + BLKDEV_MAJORS ? pos : nullptr;
}

static void devinfo_stop(struct seq_file *, void *) {}

static const struct seq_operations devinfo_ops = {devinfo_start, devinfo_stop, devinfo_next, devinfo_show};

static void *int_seq_start(struct seq_file *, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }

static void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : nullptr;
}

static void int_seq_stop(struct seq_file *, void *) {}

static const struct seq_operations int_seq_ops = {int_seq_start, int_seq_stop, int_seq_next, show_interrupts};

// ------------------------------------------------------------ kmsg

static int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

static int kmsg_release(struct inode *, struct file *)
{
	do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

static ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, reinterpret_cast<wait_queue_head_t *>(&log_wait), wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

static const struct file_operations proc_kmsg_operations = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

// ------------------------------------------------------------ registration

static int __init proc_root_files_init(void)
{
	proc_create("cmdline", 0, nullptr, &single_show_file_fops<cmdline_proc_show>);
	proc_create("consoles", 0, nullptr, &seq_file_fops<&consoles_op>);
	proc_create("cpuinfo", 0, nullptr, &seq_file_fops<&cpuinfo_op>);
	proc_create("devices", 0, nullptr, &seq_file_fops<&devinfo_ops>);
	proc_create("interrupts", 0, nullptr, &seq_file_fops<&int_seq_ops>);
	proc_create("loadavg", 0, nullptr, &single_show_file_fops<loadavg_proc_show>);
	proc_create("meminfo", 0, nullptr, &single_show_file_fops<meminfo_proc_show>);
	proc_create("stat", 0, nullptr, &proc_stat_operations);
	proc_create("uptime", 0, nullptr, &single_show_file_fops<uptime_proc_show>);
	proc_create("version", 0, nullptr, &single_show_file_fops<version_proc_show>);
	proc_create("softirqs", 0, nullptr, &single_show_file_fops<show_softirqs>);
	proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
	return 0;
}
fs_initcall(proc_root_files_init);
