// Services the kernel code under test expects from its surroundings, as
// weak host stand-ins: a test or a kernel file compiled in may define the
// real thing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <malloc.h>

struct task_struct;

extern "C" {
unsigned long host_irq_flags = 0x200;

// The per-CPU context words the kernel code under test reads, on the one
// pretend processor of the host.
__attribute__((weak)) int __preempt_count;
__attribute__((weak)) struct task_struct *current_task;

__attribute__((weak)) void host_outb(std::uint8_t, std::uint16_t) {}
__attribute__((weak)) void host_outw(std::uint16_t, std::uint16_t) {}
__attribute__((weak)) void host_outl(std::uint32_t, std::uint16_t) {}
__attribute__((weak)) std::uint8_t host_inb(std::uint16_t) { return 0xff; }
__attribute__((weak)) std::uint16_t host_inw(std::uint16_t) { return 0xffff; }
__attribute__((weak)) std::uint32_t host_inl(std::uint16_t) { return 0xffffffff; }

// Kernel messages from code under test go nowhere unless a test captures them.
__attribute__((weak)) int printk(const char *, ...) { return 0; }
__attribute__((weak)) int vprintk(const char *, va_list) { return 0; }

// A lock guard used in the wrong state (include/varno/spinlock.h):
// reported and counted, for the tests that provoke it on purpose.
unsigned long host_lock_guard_misuses;
__attribute__((weak)) void lock_guard_misuse(const char *what)
{
	host_lock_guard_misuses++;
	std::fprintf(stderr, "lock guard misuse in host test: %s\n", what);
}

// Warnings from code under test are reported and the test goes on, as the
// kernel would.
__attribute__((weak)) void warn_slowpath_null(const char *file, int line)
{
	std::fprintf(stderr, "kernel warning in host test at %s:%d\n", file, line);
}
__attribute__((weak)) void warn_slowpath_fmt(const char *file, int line, const char *, ...)
{
	warn_slowpath_null(file, line);
}
__attribute__((weak)) void warn_slowpath_fmt_taint(const char *file, int line, unsigned, const char *, ...)
{
	warn_slowpath_null(file, line);
}

__attribute__((weak, noreturn)) void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "kernel panic in host test: ");
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::abort();
}

// User copies: host memory below the user address limit stands for user
// memory; nothing faults.
static bool below_user_limit(const void *p, unsigned long n)
{
	const unsigned long limit = 0x00007ffffffff000UL;
	return n <= limit && reinterpret_cast<unsigned long>(p) <= limit - n;
}
__attribute__((weak)) unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!below_user_limit(from, n))
		return n;
	std::memcpy(to, from, n);
	return 0;
}
__attribute__((weak)) unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!below_user_limit(to, n))
		return n;
	std::memcpy(to, from, n);
	return 0;
}

// Kernel allocations come from the C library's heap, so that the sanitizers
// see leaks and overruns in the code under test. GFP_ZERO is 0x8000.
__attribute__((weak)) void *__kmalloc(std::size_t size, unsigned int flags)
{
	void *p = std::malloc(size ? size : 1);
	if (p && (flags & 0x8000))
		std::memset(p, 0, size);
	return p;
}
__attribute__((weak)) void *__kmalloc_node(std::size_t size, unsigned int flags, int)
{
	return __kmalloc(size, flags);
}
__attribute__((weak)) void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}
__attribute__((weak)) std::size_t ksize(const void *p)
{
	return p ? malloc_usable_size(const_cast<void *>(p)) : 0;
}
// The string copy, for programs that leave the allocator's own out: kfree
// gives it back to the C library.
__attribute__((weak)) char *kstrdup(const char *s, unsigned int)
{
	return s ? strdup(s) : nullptr;
}
// Page blocks too, page-aligned, up to the buddy allocator's largest order
// (10).
__attribute__((weak)) unsigned long __get_free_pages(unsigned int flags, unsigned int order)
{
	if (order > 10)
		return 0;
	const std::size_t size = std::size_t{4096} << order;
	void *p = std::aligned_alloc(4096, size);
	if (p && (flags & 0x8000))
		std::memset(p, 0, size);
	return reinterpret_cast<unsigned long>(p);
}
__attribute__((weak)) void free_pages(unsigned long addr, unsigned int)
{
	std::free(reinterpret_cast<void *>(addr));
}

// Named caches over the C library heap too: each object is its own
// allocation, built by the constructor every time it is handed out.
struct host_kmem_cache {
	std::size_t size;
	void (*ctor)(void *);
};
__attribute__((weak)) void *kmem_cache_create(const char *, std::size_t size, std::size_t,
					      unsigned long, void (*ctor)(void *))
{
	auto *c = static_cast<host_kmem_cache *>(std::malloc(sizeof(host_kmem_cache)));
	if (c) {
		c->size = size;
		c->ctor = ctor;
	}
	return c;
}
__attribute__((weak)) void *kmem_cache_alloc(void *cache, unsigned int flags)
{
	auto *c = static_cast<host_kmem_cache *>(cache);
	void *p = std::malloc(c->size);
	if (p && c->ctor)
		c->ctor(p);
	if (p && (flags & 0x8000))
		std::memset(p, 0, c->size);
	return p;
}
__attribute__((weak)) void kmem_cache_free(void *, void *p)
{
	std::free(p);
}
__attribute__((weak)) void kmem_cache_destroy(void *cache)
{
	std::free(cache);
}

// "Physical" memory for kernel code under test that writes through the
// direct mapping: a test points host_phys_window at a buffer that stands
// for physical addresses [0, host_phys_window_size).
unsigned char *host_phys_window;
unsigned long host_phys_window_size;
__attribute__((weak)) void *host_phys_to_virt(unsigned long phys)
{
	if (!host_phys_window || phys >= host_phys_window_size) {
		std::fprintf(stderr, "host test: no backing for physical address %#lx\n", phys);
		std::abort();
	}
	return host_phys_window + phys;
}
// The slab allocator is not up unless a test says so.
__attribute__((weak)) bool slab_is_available(void)
{
	return false;
}
__attribute__((weak)) unsigned long host_virt_to_phys(const void *virt)
{
	return static_cast<unsigned long>(static_cast<const unsigned char *>(virt) - host_phys_window);
}

// Giving up the processor lets the test's other threads run.
__attribute__((weak)) void schedule(void)
{
	sched_yield();
}
__attribute__((weak)) void schedule_preempt_disabled(void)
{
	schedule();
}
// Nothing on the host runs in atomic context.
__attribute__((weak)) void __might_sleep(const char *, int, int) {}

// The softirq code wakes its thread and reports quiescent states; neither
// exists on the host.
__attribute__((weak)) int wake_up_process(struct task_struct *)
{
	return 0;
}
__attribute__((weak)) void rcu_bh_qs(int) {}
// Interrupt entry and exit tell RCU the processor is watched; no RCU here.
__attribute__((weak)) void rcu_irq_enter(void) {}
__attribute__((weak)) void rcu_irq_exit(void) {}
// The idle task's tickless hooks: there is no tick on the host.
__attribute__((weak)) void tick_irq_enter(void) {}
__attribute__((weak)) void tick_nohz_irq_exit(void) {}
// Deferred interrupt work is not run on the host: queuing reports success.
__attribute__((weak)) bool irq_work_queue(void *)
{
	return true;
}
// The tick counter, for programs that do not link the kernel's own.
__attribute__((weak)) unsigned long volatile jiffies;

// Work queues do not exist on the host: items are never queued (the
// calls report success), and the system queues are absent.
struct workqueue_struct;
struct work_struct;
struct delayed_work;
__attribute__((weak)) struct workqueue_struct *system_wq;
__attribute__((weak)) struct workqueue_struct *system_power_efficient_wq;
__attribute__((weak)) bool queue_work_on(int, struct workqueue_struct *, struct work_struct *)
{
	return true;
}
__attribute__((weak)) bool queue_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *,
						 unsigned long)
{
	return true;
}
__attribute__((weak)) bool mod_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *,
					       unsigned long)
{
	return true;
}
__attribute__((weak)) void delayed_work_timer_fn(unsigned long) {}
__attribute__((weak)) bool cancel_delayed_work_sync(struct delayed_work *)
{
	return false;
}
__attribute__((weak)) bool flush_delayed_work(struct delayed_work *)
{
	return false;
}
__attribute__((weak)) struct workqueue_struct *__alloc_workqueue_key(const char *, unsigned int, int, void *,
								   const char *, ...)
{
	return nullptr;
}
// The writeback flusher's body is with the file-system code.
__attribute__((weak)) void bdi_writeback_workfn(struct work_struct *) {}
// No device model: backing devices get no class device.
struct class_;
struct device;
struct module;
__attribute__((weak)) struct class_ *__class_create(struct module *, const char *, void *) { return nullptr; }
__attribute__((weak)) struct device *device_create(struct class_ *, struct device *, unsigned int, void *,
						   const char *, ...)
{
	return nullptr;
}
__attribute__((weak)) void device_unregister(struct device *) {}
// Nothing sleeps on the host: waits return at once, wake-ups find no one.
struct wait_queue_head_t;
struct wait_queue_t;
__attribute__((weak)) void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
__attribute__((weak)) void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
__attribute__((weak)) long prepare_to_wait_event(wait_queue_head_t *, wait_queue_t *, int) { return 0; }
__attribute__((weak)) void abort_exclusive_wait(wait_queue_head_t *, wait_queue_t *, unsigned int, void *) {}
__attribute__((weak)) int autoremove_wake_function(wait_queue_t *, unsigned int, int, void *) { return 0; }
__attribute__((weak)) void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
__attribute__((weak)) long io_schedule_timeout(long timeout) { return timeout; }
// No debugfs and no superblocks: a backing device gets no debug entries.
struct dentry;
struct backing_dev_info;
__attribute__((weak)) struct dentry *debugfs_create_dir(const char *, struct dentry *) { return nullptr; }
__attribute__((weak)) struct dentry *debugfs_create_file(const char *, unsigned short, struct dentry *, void *,
							 const void *)
{
	return nullptr;
}
__attribute__((weak)) void debugfs_remove(struct dentry *) {}
__attribute__((weak)) void bdi_prune_sb(struct backing_dev_info *) {}
// Nor any writeback: laptop mode's flush is queued nowhere.
__attribute__((weak)) void bdi_start_writeback(struct backing_dev_info *, long, int) {}
// A backing device's share of writeout completions counts nothing.
struct fprop_local_percpu;
__attribute__((weak)) int fprop_local_init_percpu(struct fprop_local_percpu *) { return 0; }
__attribute__((weak)) void fprop_local_destroy_percpu(struct fprop_local_percpu *) {}
// The dirty throttle's neighbours: no flusher runs, completions count
// nothing, and the tunables' text handlers parse nothing.
struct fprop_global;
__attribute__((weak)) int fprop_global_init(struct fprop_global *) { return 0; }
__attribute__((weak)) bool fprop_new_period(struct fprop_global *, int) { return false; }
__attribute__((weak)) void __fprop_inc_percpu_max(struct fprop_global *, struct fprop_local_percpu *, int) {}
__attribute__((weak)) void fprop_fraction_percpu(struct fprop_global *, struct fprop_local_percpu *,
						 unsigned long *numerator, unsigned long *denominator)
{
	*numerator = 0;
	*denominator = 1;
}
__attribute__((weak)) bool writeback_in_progress(struct backing_dev_info *) { return false; }
__attribute__((weak)) void bdi_start_background_writeback(struct backing_dev_info *) {}
// Nothing is plugged: no request reaches a device.
struct blk_plug;
__attribute__((weak)) void blk_start_plug(struct blk_plug *) {}
__attribute__((weak)) void blk_finish_plug(struct blk_plug *) {}
__attribute__((weak)) unsigned int jiffies_to_msecs(const unsigned long j) { return static_cast<unsigned int>(j * 4); }
struct ctl_table;
__attribute__((weak)) int proc_dointvec(struct ctl_table *, int, void *, size_t *, long long *) { return -22; }
__attribute__((weak)) int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, long long *)
{
	return -22;
}
struct file;
struct seq_file;
__attribute__((weak)) int single_open(struct file *, int (*)(struct seq_file *, void *), void *) { return -12; }
__attribute__((weak)) long seq_read(struct file *, char *, unsigned long, long long *) { return 0; }
__attribute__((weak)) long long seq_lseek(struct file *, long long, int) { return 0; }
__attribute__((weak)) int single_release(void *, struct file *) { return 0; }
// Reader-writer semaphores without contention: one thread per program.
struct rw_semaphore;
__attribute__((weak)) void down_write(struct rw_semaphore *) {}
__attribute__((weak)) void up_write(struct rw_semaphore *) {}
__attribute__((weak)) void up_read(struct rw_semaphore *) {}
__attribute__((weak)) int down_read_trylock(struct rw_semaphore *) { return 1; }
// Nor are there timer wheels: timers are set up, and delays unrounded.
struct timer_list;
__attribute__((weak)) void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
__attribute__((weak)) int mod_timer(struct timer_list *, unsigned long) { return 0; }
__attribute__((weak)) int del_timer(struct timer_list *) { return 0; }
__attribute__((weak)) unsigned int jiffies_to_usecs(const unsigned long j) { return static_cast<unsigned int>(j * 4000); }
// Nor is there a proc file system: the interrupt lines get no directories.
struct irq_desc;
struct irqaction;
__attribute__((weak)) void register_irq_proc(unsigned int, struct irq_desc *) {}
__attribute__((weak)) void unregister_irq_proc(unsigned int, struct irq_desc *) {}
__attribute__((weak)) void register_handler_proc(unsigned int, struct irqaction *) {}
__attribute__((weak)) void unregister_handler_proc(unsigned int, struct irqaction *) {}
__attribute__((weak)) void dump_stack(void) {}
// Nor /proc/crypto: the type frontends' listing lines go nowhere.
struct seq_file;
__attribute__((weak)) int seq_printf(struct seq_file *, const char *, ...) { return 0; }
__attribute__((weak)) void crypto_init_proc(void) {}
__attribute__((weak)) void crypto_exit_proc(void) {}
// Nor netlink: the frontends' report records go nowhere.
struct sk_buff;
__attribute__((weak)) int nla_put(struct sk_buff *, int, int, const void *) { return 0; }
// No load averages are kept on the host.
__attribute__((weak)) void calc_global_load(unsigned long) {}
// No task holds a capability unless a test says so.
struct task_struct;
__attribute__((weak)) bool has_capability_noaudit(struct task_struct *, int) { return false; }
__attribute__((weak)) unsigned long round_jiffies_relative(unsigned long j)
{
	return j;
}
__attribute__((weak)) unsigned long __round_jiffies_relative(unsigned long j, int)
{
	return j;
}
}

// Dynamic-debug print sites that are switched on print through printk at
// the debug level, as the real printer does without prefixes (a test may
// link the real one instead).
extern "C" __attribute__((weak)) int __dynamic_pr_debug(void *, const char *fmt, ...)
{
	struct {
		const char *fmt;
		va_list *va;
	} vaf;
	va_list ap;
	va_start(ap, fmt);
	vaf.fmt = fmt;
	vaf.va = &ap;
	int ret = printk("\0017%pV", &vaf);
	va_end(ap);
	return ret;
}

// What the processor maps' file (kernel/cpu.cpp, with processor hotplug)
// and the notifier chains call of the scheduler, the sleeping locks, SRCU
// and the per-CPU threads. Host tests use the maps and chains, never a
// hotplug operation or an SRCU chain; these only let them link.
struct mutex;
struct srcu_struct;
struct notifier_block;
struct raw_notifier_head;
extern "C" {
__attribute__((weak)) int system_state = 1; // running
__attribute__((weak)) void mutex_lock(struct mutex *) {}
__attribute__((weak)) void mutex_unlock(struct mutex *) {}
__attribute__((weak)) void synchronize_sched(void) {}
// The host has one address space: nothing to bring into line.
__attribute__((weak)) void vmalloc_sync_all(void) {}
__attribute__((weak)) int init_srcu_struct(struct srcu_struct *) { return 0; }
__attribute__((weak)) int srcu_read_lock(struct srcu_struct *) { return 0; }
__attribute__((weak)) void srcu_read_unlock(struct srcu_struct *, int) {}
__attribute__((weak)) int __srcu_read_lock(struct srcu_struct *) { return 0; }
__attribute__((weak)) void __srcu_read_unlock(struct srcu_struct *, int) {}
__attribute__((weak)) void synchronize_srcu(struct srcu_struct *) {}
__attribute__((weak)) int raw_notifier_chain_register(struct raw_notifier_head *, struct notifier_block *) { return 0; }
__attribute__((weak)) int raw_notifier_chain_unregister(struct raw_notifier_head *, struct notifier_block *) { return 0; }
__attribute__((weak)) int __raw_notifier_call_chain(struct raw_notifier_head *, unsigned long, void *, int, int *) { return 0; }
__attribute__((weak)) int register_pm_notifier(struct notifier_block *) { return 0; }
struct blocking_notifier_head;
__attribute__((weak)) int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
__attribute__((weak)) int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
__attribute__((weak)) int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
__attribute__((weak)) void force_sig(int, struct task_struct *) {}
__attribute__((weak)) void __put_task_struct(struct task_struct *) {}
__attribute__((weak)) long total_swap_pages;
__attribute__((weak)) unsigned long hugetlb_total_pages(void) { return 0; }
__attribute__((weak)) int smpboot_create_threads(unsigned int) { return 0; }
__attribute__((weak)) void smpboot_unpark_threads(unsigned int) {}
__attribute__((weak)) void smpboot_park_threads(unsigned int) {}
__attribute__((weak)) int kthread_park(struct task_struct *) { return 0; }
__attribute__((weak)) void idle_threads_init(void) {}
__attribute__((weak)) struct task_struct *idle_thread_get(unsigned int) { return reinterpret_cast<struct task_struct *>(-12L); }
__attribute__((weak)) int idle_cpu(int) { return 1; }
__attribute__((weak)) int __stop_machine(int (*)(void *), void *, const void *) { return -38; }
__attribute__((weak)) int __cpu_up(unsigned int, struct task_struct *) { return -5; }
__attribute__((weak)) int __cpu_disable(void) { return -16; }
__attribute__((weak)) void __cpu_die(unsigned int) {}
__attribute__((weak)) void arch_enable_nonboot_cpus_begin(void) {}
__attribute__((weak)) void arch_enable_nonboot_cpus_end(void) {}
// The task list the down sequence reads after a processor died; never
// reached here, as the stop-machine stand-in above always fails.
__attribute__((weak, aligned(64))) char tasklist_lock[64];
__attribute__((weak, aligned(64))) char init_task[16384];
// The cross-processor calls of kernel/smp.cpp and what they reach: one
// processor online, so no request ever leaves it.
__attribute__((weak)) char smp_ops[88];
__attribute__((weak)) int oops_in_progress;
__attribute__((weak)) bool early_boot_irqs_disabled;
// No task of the host tests has a user stack.
__attribute__((weak)) unsigned long KSTK_ESP(struct task_struct *) { return 0; }
__attribute__((weak)) int cpu_to_node(int) { return 0; }
__attribute__((weak)) int try_online_node(int) { return 0; }
__attribute__((weak)) void arch_disable_smp_support(void) {}
__attribute__((weak)) void smp_announce(void) {}
__attribute__((weak)) int get_option(char **, int *) { return 0; }
struct llist_node;
struct llist_head;
__attribute__((weak)) bool llist_add_batch(struct llist_node *, struct llist_node *, struct llist_head *) { return false; }
__attribute__((weak)) struct llist_node *llist_reverse_order(struct llist_node *head) { return head; }
// The page cache and its tree, for programs that link the writeback code.
struct page;
struct pagevec;
struct address_space;
struct inode;
struct radix_tree_root;
__attribute__((weak)) void __lock_page(struct page *) {}
__attribute__((weak)) void unlock_page(struct page *) {}
__attribute__((weak)) void wait_on_page_bit(struct page *, int) {}
__attribute__((weak)) void put_page(struct page *) {}
__attribute__((weak)) void __pagevec_release(struct pagevec *) {}
__attribute__((weak)) unsigned pagevec_lookup_tag(struct pagevec *, struct address_space *, unsigned long *, int,
						  unsigned) { return 0; }
__attribute__((weak)) int __set_page_dirty_buffers(struct page *) { return 0; }
__attribute__((weak)) void __mark_inode_dirty(struct inode *, int) {}
__attribute__((weak)) void *radix_tree_tag_set(struct radix_tree_root *, unsigned long, unsigned int) { return nullptr; }
__attribute__((weak)) void *radix_tree_tag_clear(struct radix_tree_root *, unsigned long, unsigned int) { return nullptr; }
__attribute__((weak)) int radix_tree_tagged(struct radix_tree_root *, unsigned int) { return 0; }
__attribute__((weak)) unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *, unsigned long *, unsigned long,
								   unsigned long, unsigned int, unsigned int) { return 0; }
// The ACPI power-off set-up, called from the ACPI boot code.
__attribute__((weak)) void acpi_sleep_init(void) {}
}

// Module references: no module is ever loaded in a host test, so every
// owner is the image, whose references always succeed.
struct module;
extern "C" __attribute__((weak)) bool try_module_get(struct module *) { return true; }
extern "C" __attribute__((weak)) void __module_get(struct module *) {}
extern "C" __attribute__((weak)) void module_put(struct module *) {}
