// Kernel profiling: with "profile=", every timer tick in kernel mode (or
// every call of schedule) counts the sampled instruction address in a
// histogram of the text, read and reset through /proc/profile. Hits first
// go to a small self-merging cache per processor, so that the shared
// histogram is written only when a cache overflows or is drained.
//
// Also the notifier chains that follow task exit, task freeing and
// unmapping.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/stat.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/profile.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

extern "C" unsigned long profile_pc(struct pt_regs *regs);

extern "C" {
int prof_on;
}

namespace {

static_assert(NR_PROFILE_HIT * sizeof(struct profile_hit_entry) == PAGE_SIZE);

// Set once at start-up (the option and profile_init); read without locks.
long prof_shift;
unsigned long prof_len;
atomic_t *prof_buffer;
// The processors whose timer ticks are sampled.
struct cpumask prof_cpu_mask;

// Two hit caches per processor; cpu_profile_flip says which one collects
// (the other is being drained). Written by their processor with
// interrupts off; switched by a cross-processor call under
// profile_flip_mutex.
DEFINE_PER_CPU(struct profile_hit_entry *, cpu_profile_hits[2]);
DEFINE_PER_CPU(int, cpu_profile_flip);
DEFINE_MUTEX(profile_flip_mutex);

BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
ATOMIC_NOTIFIER_HEAD(task_free_notifier);
BLOCKING_NOTIFIER_HEAD(munmap_notifier);

unsigned long text_bytes()
{
	return static_cast<unsigned long>(_etext - _stext);
}

} // namespace

// Also reached at run time through /sys/kernel/profiling.
extern "C" int profile_setup(char *str)
{
	struct profile_option opt;
	profile_parse_option(str, text_bytes(), &opt);
	if (opt.sleep) {
		pr_warn("kernel sleep profiling requires CONFIG_SCHEDSTATS\n");
		return 1;
	}
	if (opt.refused) {
		pr_warn("kernel profiling: shift %ld leaves no whole bucket of text: profiling stays off\n", opt.shift);
		return 1;
	}
	if (!opt.prof_on)
		return 1;
	prof_on = opt.prof_on;
	prof_shift = opt.shift;
	if (prof_on == SCHED_PROFILING)
		pr_info("kernel schedule profiling enabled (shift: %ld)\n", prof_shift);
	else if (prof_on == KVM_PROFILING)
		pr_info("kernel KVM profiling enabled (shift: %ld)\n", prof_shift);
	else
		pr_info("kernel profiling enabled (shift: %ld)\n", prof_shift);
	return 1;
}
__setup("profile=", profile_setup);

namespace {

void flush_hits_into_buffer(struct profile_hit_entry *hits)
{
	for (unsigned int i = 0; i < NR_PROFILE_HIT; i++) {
		atomic_add(static_cast<int>(hits[i].hits), &prof_buffer[hits[i].pc]);
		hits[i].hits = hits[i].pc = 0;
	}
}

void do_profile_hits(unsigned long bucket, unsigned int nr_hits)
{
	auto pc = static_cast<u32>(bucket);
	// The caches are this processor's, also written from the timer tick.
	IrqSaveGuard irqs_off;
	struct profile_hit_entry *hits = (*this_cpu_ptr(&cpu_profile_hits))[__this_cpu_read(cpu_profile_flip)];
	if (!hits || profile_hit_cache_add(hits, pc, nr_hits))
		return;
	// The cache is full: this hit goes straight in, and the cache with it.
	atomic_add(static_cast<int>(nr_hits), &prof_buffer[pc]);
	flush_hits_into_buffer(hits);
}

void profile_flip_buffers(void *)
{
	int j = __this_cpu_read(cpu_profile_flip);
	__this_cpu_write(cpu_profile_flip, !j);
}

// Every processor switches caches; the ones no longer collecting are
// drained into the histogram (reset: cleared instead).
void profile_drain_locked(bool discard)
{
	lockdep_assert_held(&profile_flip_mutex);
	on_each_cpu(profile_flip_buffers, nullptr, 1);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int i = per_cpu(cpu_profile_flip, cpu);
		struct profile_hit_entry *hits = per_cpu(cpu_profile_hits, cpu)[!i];
		if (!hits)
			continue;
		if (discard)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit_entry));
		else
			flush_hits_into_buffer(hits);
	}
}

void free_cpu_hits(unsigned int cpu)
{
	for (auto &hits : per_cpu(cpu_profile_hits, cpu)) {
		if (hits)
			free_page(reinterpret_cast<unsigned long>(hits));
		hits = nullptr;
	}
}

// The caches live on the processor's own memory node, and nowhere else:
// they are written on every sample.
int alloc_cpu_hits(unsigned int cpu)
{
	per_cpu(cpu_profile_flip, cpu) = 0;
	const int node = cpu_to_node(static_cast<int>(cpu));
	for (int i = 1; i >= 0; i--) {
		if (per_cpu(cpu_profile_hits, cpu)[i])
			continue;
		struct page *page = alloc_pages_node(node, gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO) | gfp_t(GFP_THISNODE), 0);
		if (!page) {
			free_cpu_hits(cpu);
			return -ENOMEM;
		}
		per_cpu(cpu_profile_hits, cpu)[i] = static_cast<struct profile_hit_entry *>(page_address(page));
	}
	return 0;
}

int profile_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		if (alloc_cpu_hits(cpu))
			return notifier_from_errno(-ENOMEM);
		break;
	case CPU_EV_ONLINE:
		cpumask_set_cpu(cpu, &prof_cpu_mask);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		cpumask_clear_cpu(cpu, &prof_cpu_mask);
		free_cpu_hits(cpu);
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block profile_cpu_notifier = {profile_cpu_callback, nullptr, 0};

void nothing(void *)
{
}

// /proc/profile: word 0 is the bucket size, then one counter per bucket.
ssize_t read_profile(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	{
		MutexGuard guard(profile_flip_mutex);
		profile_drain_locked(false);
	}
	unsigned long p = static_cast<unsigned long>(*ppos);
	unsigned long size = (prof_len + 1) * sizeof(unsigned int);
	if (p >= size)
		return 0;
	if (count > size - p)
		count = size - p;
	size_t read = 0;
	const unsigned int sample_step = 1U << (prof_shift & 31);
	while (p < sizeof(unsigned int) && count > 0) {
		if (put_user(reinterpret_cast<const char *>(&sample_step)[p], buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	const char *pnt = reinterpret_cast<const char *>(prof_buffer) + p - sizeof(atomic_t);
	if (copy_to_user(buf, pnt, count))
		return -EFAULT;
	read += count;
	*ppos += static_cast<loff_t>(read);
	return static_cast<ssize_t>(read);
}

// 4 bytes set the profiling timer's multiplier (the architecture decides);
// any other write resets the histogram.
ssize_t write_profile(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		int err = setup_profiling_timer(multiplier);
		if (err)
			return err;
	}
	{
		MutexGuard guard(profile_flip_mutex);
		profile_drain_locked(true);
	}
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return static_cast<ssize_t>(count);
}

constexpr struct file_operations proc_profile_operations()
{
	struct file_operations f = {};
	f.read = read_profile;
	f.write = write_profile;
	f.llseek = default_llseek;
	return f;
}
const struct file_operations profile_fops = proc_profile_operations();

int prof_cpu_mask_proc_show(struct seq_file *m, void *)
{
	seq_bitmap(m, cpumask_bits(&prof_cpu_mask), nr_cpu_ids);
	seq_putc(m, '\n');
	return 0;
}

ssize_t prof_cpu_mask_proc_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	struct cpumask new_value;
	int err = cpumask_parse_user(buffer, static_cast<int>(count), &new_value);
	if (err)
		return err;
	cpumask_copy(&prof_cpu_mask, &new_value);
	return static_cast<ssize_t>(count);
}

// Gives up profiling when the caches cannot be had: no processor may
// still be inside the hit path when they go.
void profile_give_up()
{
	prof_on = 0;
	smp_mb();
	on_each_cpu(nothing, nullptr, 1);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		free_cpu_hits(cpu);
}

} // namespace

extern "C" int create_proc_profile(void)
{
	if (!prof_on)
		return 0;
	OnlineCpusGuard hotplug_held;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (alloc_cpu_hits(cpu)) {
			profile_give_up();
			return -ENOMEM;
		}
	}
	struct proc_dir_entry *entry = proc_create("profile", S_IWUSR | S_IRUGO, nullptr, &profile_fops);
	if (!entry)
		return 0;
	proc_set_size(entry, static_cast<loff_t>((1 + prof_len) * sizeof(atomic_t)));
	__register_cpu_notifier(&profile_cpu_notifier);
	return 0;
}
subsys_initcall(create_proc_profile);

extern "C" int profile_init(void)
{
	if (!prof_on)
		return 0;
	prof_len = profile_buckets(text_bytes(), prof_shift);
	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);
	size_t buffer_bytes = prof_len * sizeof(atomic_t);
	prof_buffer = static_cast<atomic_t *>(kzalloc(buffer_bytes, gfp_t(GFP_KERNEL) | gfp_t(GFP_NOWARN)));
	if (prof_buffer)
		return 0;
	prof_buffer = static_cast<atomic_t *>(alloc_pages_exact(buffer_bytes, gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO) | gfp_t(GFP_NOWARN)));
	if (prof_buffer)
		return 0;
	prof_buffer = static_cast<atomic_t *>(vzalloc(buffer_bytes));
	if (prof_buffer)
		return 0;
	return -ENOMEM;
}

extern "C" void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	if (prof_on != type || !prof_buffer)
		return;
	unsigned long offset = reinterpret_cast<unsigned long>(__pc) - reinterpret_cast<unsigned long>(_stext);
	do_profile_hits(profile_bucket(offset, prof_shift, prof_len), nr_hits);
}
EXPORT_SYMBOL_GPL(profile_hits);

extern "C" void profile_tick(int type)
{
	struct pt_regs *regs = get_irq_regs();
	if (!regs || user_mode(regs) || !cpumask_test_cpu(smp_processor_id(), &prof_cpu_mask))
		return;
	profile_hit(type, reinterpret_cast<void *>(profile_pc(regs)));
}

// /proc/irq/prof_cpu_mask, made with the interrupt directory.
extern "C" void create_prof_cpu_mask(void)
{
	proc_create("irq/prof_cpu_mask", 0600, nullptr,
		    &single_show_file_fops<prof_cpu_mask_proc_show, prof_cpu_mask_proc_write>);
}

// ------------------------------------------------------------ notifier chains

extern "C" void profile_task_exit(struct task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

extern "C" int profile_handoff_task(struct task_struct *task)
{
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
	return ret == NOTIFY_OK ? 1 : 0;
}

extern "C" void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, reinterpret_cast<void *>(addr));
}

extern "C" int task_handoff_register(struct notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_register);

extern "C" int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}
EXPORT_SYMBOL_GPL(task_handoff_unregister);

extern "C" int profile_event_register(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_register);

extern "C" int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(profile_event_unregister);
