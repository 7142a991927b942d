// The machine-check record log and /dev/mcelog: gathering a record, the
// lock-less log every error source writes into (the exception handler
// among them, which can take no lock), the decoder chain that sees (and
// may swallow) each record, console printing for the panic path, the
// wake-up of readers and of the trigger program, and the device through
// which a user daemon reads the records.
//
// Lock order: mce_chrdev_read_mutex (readers) is taken alone; the spin
// lock mce_chrdev_state_lock guards only the open counts.
#define pr_fmt(fmt) "mce: " fmt

#include <asm/desc.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/tsc.h>
#include <uapi/varno/fcntl.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/tracepoint.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include "mce-internal.h"
#include "trace_mce.h"

extern "C" {

constinit struct mce_log mcelog = {
	.signature = {'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K'},
	.len = MCE_LOG_LEN,
	.next = 0,
	.flags = 0,
	.recordlen = sizeof(struct mce),
	.entry = {},
};
static_assert(sizeof(MCE_LOG_SIGNATURE) - 1 == sizeof(mcelog.signature));

constinit char mce_helper[128];
constinit struct tracepoint __tracepoint_mce_record = tracepoint_init("mce_record");

DEFINE_PER_CPU(struct mce_rules::frame_ring, mce_ring);
DEFINE_PER_CPU(struct work_struct, mce_work);
DEFINE_PER_CPU(struct irq_work, mce_irq_work);

} // extern "C"

namespace {

constinit ATOMIC_NOTIFIER_HEAD(x86_mce_decoder_chain);

// Bit 0: records were logged since the last notification.
constinit unsigned long mce_need_notify;
constinit char *mce_helper_argv[2] = {mce_helper, nullptr};

constinit DECLARE_WAIT_QUEUE_HEAD(mce_chrdev_wait);
constinit DEFINE_SPINLOCK(mce_chrdev_state_lock);
constinit int mce_chrdev_open_count;  // under mce_chrdev_state_lock
constinit int mce_chrdev_open_exclu;  // under mce_chrdev_state_lock
} // namespace
extern "C" {
// Serialises the readers of the log: device reads and decoder drains.
constinit DEFINE_MUTEX(mce_chrdev_read_mutex);
// Set once firmware storage holds no more records for this boot; under
// mce_chrdev_read_mutex.
constinit int mce_apei_read_done;
}
namespace {
constinit mce_write_fn mce_write;

void mce_do_trigger(struct work_struct *)
{
	call_usermodehelper(mce_helper, mce_helper_argv, nullptr, UMH_NO_WAIT);
}
constinit DECLARE_WORK(mce_trigger_work, mce_do_trigger);

unsigned int log_next()
{
	return __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE);
}

bool entry_finished(const struct mce *m)
{
	return __atomic_load_n(&m->finished, __ATOMIC_ACQUIRE) != 0;
}

// Claims the first free entry at or after `next`; MCE_LOG_LEN when the log
// is full. Entries already finished at or past `next` (a late writer that
// claimed its index before a reader reset the log) are stepped over: the
// exchange moves `next` from the value read past them, so they fall below
// `next` and the following read returns them. Exchanging from the found
// index instead could never succeed while such an entry sits there.
unsigned int claim_entry()
{
	for (;;) {
		const unsigned int start = log_next();
		unsigned int entry = start;
		for (;;) {
			if (entry >= MCE_LOG_LEN) {
				__atomic_fetch_or(&mcelog.flags, 1u << MCE_OVERFLOW, __ATOMIC_SEQ_CST);
				return MCE_LOG_LEN;
			}
			if (!entry_finished(&mcelog.entry[entry]))
				break;
			entry++;
		}
		smp_rmb();
		unsigned int expected = start;
		if (__atomic_compare_exchange_n(&mcelog.next, &expected, entry + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return entry;
	}
}

// After the entries prev..n-1 were taken out of the log: resets `next`
// to 0 unless writers moved it on, in which case their entries are next.
// Returns the new end, equal to n when the log was reset.
unsigned int reset_next(unsigned int n)
{
	unsigned int expected = n;
	if (__atomic_compare_exchange_n(&mcelog.next, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return n;
	return expected;
}

void clear_entries(unsigned int from, unsigned int to)
{
	memset(&mcelog.entry[from], 0, (to - from) * sizeof(struct mce));
}

// Records logged before the decoder registered go to the chain (and leave
// the log), each after its writer finished or after about 8 jiffies.
void drain_mcelog_buffer()
{
	MutexGuard guard(mce_chrdev_read_mutex);
	unsigned int prev = 0;
	unsigned int next = log_next();
	while (next != prev) {
		for (unsigned int i = prev; i < next; i++) {
			struct mce *m = &mcelog.entry[i];
			const unsigned long start = jiffies;
			unsigned int retries = 1;
			while (!entry_finished(m)) {
				if (time_after_eq(jiffies, start + 2 * retries))
					retries++;
				cpu_relax();
				if (!entry_finished(m) && retries >= 4) {
					pr_err("skipping error being logged currently!\n");
					break;
				}
			}
			smp_rmb();
			atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m);
		}
		clear_entries(prev, next);
		prev = next;
		next = reset_next(prev);
		if (next == prev)
			break;
	}
}

void collect_tscs(void *data)
{
	static_cast<unsigned long *>(data)[smp_processor_id()] = native_read_tsc();
}

} // namespace

extern "C" {

void mce_setup(struct mce *m)
{
	memset(m, 0, sizeof(*m));
	const unsigned int cpu = smp_processor_id();
	m->cpu = static_cast<u8>(cpu);
	m->extcpu = cpu;
	m->tsc = native_read_tsc();
	m->time = get_seconds();
	m->cpuvendor = boot_cpu_data.x86_vendor;
	m->cpuid = cpuid_eax(1);
	m->socketid = cpu_data(cpu).phys_proc_id;
	m->apicid = cpu_data(cpu).initial_apicid;
	rdmsrl(MSR_IA32_MCG_CAP, m->mcgcap);
}

void mce_log(struct mce *m)
{
	trace_mce_record(m);
	if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
		return;
	m->finished = 0;
	smp_wmb();
	const unsigned int entry = claim_entry();
	if (entry >= MCE_LOG_LEN)
		return;
	memcpy(&mcelog.entry[entry], m, sizeof(*m));
	smp_wmb();
	__atomic_store_n(&mcelog.entry[entry].finished, u8{1}, __ATOMIC_RELEASE);
	smp_wmb();
	m->finished = 1;
	set_bit(0, &mce_need_notify);
}

void mce_register_decode_chain(struct notifier_block *nb)
{
	atomic_notifier_chain_register(&x86_mce_decoder_chain, nb);
	drain_mcelog_buffer();
}
EXPORT_SYMBOL_GPL(mce_register_decode_chain);

void mce_unregister_decode_chain(struct notifier_block *nb)
{
	atomic_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}
EXPORT_SYMBOL_GPL(mce_unregister_decode_chain);

void print_mce(struct mce *m)
{
	using ull = unsigned long long;
	printk(KERN_EMERG "mce: [Hardware Error]: CPU %d: Machine Check Exception: %Lx Bank %d: %016Lx\n",
	       m->extcpu, ull(m->mcgstatus), m->bank, ull(m->status));
	if (m->ip) {
		// The symbol only for kernel code: a user address names nothing here.
		char symbol[KSYM_SYMBOL_LEN + 2] = "";
		if (m->cs == __KERNEL_CS)
			snprintf(symbol, sizeof(symbol), "{%pS}", reinterpret_cast<void *>(m->ip));
		printk(KERN_EMERG "mce: [Hardware Error]: RIP%s %02x:<%016Lx> %s\n",
		       !(m->mcgstatus & mce_rules::MCG_STATUS_EIPV) ? " !INEXACT!" : "", m->cs, ull(m->ip), symbol);
	}
	char addr[32] = "";
	char misc[32] = "";
	if (m->addr)
		snprintf(addr, sizeof(addr), "ADDR %llx ", ull(m->addr));
	if (m->misc)
		snprintf(misc, sizeof(misc), "MISC %llx ", ull(m->misc));
	printk(KERN_EMERG "mce: [Hardware Error]: TSC %llx %s%s\n", ull(m->tsc), addr, misc);
	// The record names its CPU; one outside the table has no microcode
	// revision to show.
	const u32 microcode = m->extcpu < static_cast<u32>(nr_cpu_ids) ? cpu_data(m->extcpu).microcode : 0;
	printk(KERN_EMERG "mce: [Hardware Error]: PROCESSOR %u:%x TIME %llu SOCKET %u APIC %x microcode %x\n",
	       m->cpuvendor, m->cpuid, ull(m->time), m->socketid, m->apicid, microcode);
	if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
		return;
	static DEFINE_RATELIMIT_STATE(mcelog_tool_rs, 5 * HZ, 10);
	if (__ratelimit(&mcelog_tool_rs))
		printk(KERN_EMERG "mce: [Hardware Error]: Run the above through 'mcelog --ascii'\n");
}

int mce_notify_irq(void)
{
	static DEFINE_RATELIMIT_STATE(notify_rs, 60 * HZ, 2);
	if (!test_and_clear_bit(0, &mce_need_notify))
		return 0;
	wake_up_interruptible(&mce_chrdev_wait);
	if (__atomic_load_n(&mce_helper[0], __ATOMIC_RELAXED))
		schedule_work(&mce_trigger_work);
	if (__ratelimit(&notify_rs))
		pr_info("[Hardware Error]: Machine check events logged\n");
	return 1;
}
EXPORT_SYMBOL_GPL(mce_notify_irq);

void mce_schedule_work(void)
{
	if (!mce_rules::ring_empty(*this_cpu_ptr(&mce_ring)))
		schedule_work(this_cpu_ptr(&mce_work));
}

void mce_log_therm_throt_event(u64 status)
{
	struct mce m;
	mce_setup(&m);
	m.bank = MCE_THERMAL_BANK;
	m.status = status;
	mce_log(&m);
}

void register_mce_write_callback(mce_write_fn fn)
{
	__atomic_store_n(&mce_write, fn, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL_GPL(register_mce_write_callback);

} // extern "C"

namespace {

// Pops this CPU's poisoned frames and hands each to memory-failure
// handling. The work runs where it was queued or elsewhere; the ring it
// drains is the one of the CPU it runs on, which is where the handler
// that filled it queued it.
void mce_process_work(struct work_struct *)
{
	unsigned long pfn;
	for (;;) {
		bool got;
		{
			IrqSaveGuard irqs;
			got = mce_rules::ring_get(*this_cpu_ptr(&mce_ring), pfn);
		}
		if (!got)
			break;
		memory_failure(pfn, X86_TRAP_MC, 0);
	}
}

void mce_irq_work_cb(struct irq_work *)
{
	mce_notify_irq();
	mce_schedule_work();
}

// ---------------------------------------------------------------- /dev/mcelog

int mce_chrdev_open(struct inode *inode, struct file *file)
{
	{
		SpinLockGuard guard(mce_chrdev_state_lock);
		if (mce_chrdev_open_exclu || (mce_chrdev_open_count && (file->f_flags & O_EXCL)))
			return -EBUSY;
		if (file->f_flags & O_EXCL)
			mce_chrdev_open_exclu = 1;
		mce_chrdev_open_count++;
	}
	return nonseekable_open(inode, file);
}

int mce_chrdev_release(struct inode *, struct file *)
{
	SpinLockGuard guard(mce_chrdev_state_lock);
	mce_chrdev_open_count--;
	mce_chrdev_open_exclu = 0;
	return 0;
}

// One record from firmware storage: 88 bytes, 0 when the storage is empty
// or absent (reading then goes on with the log), or an error.
ssize_t read_stored_record_locked(char __user *buf, size_t usize)
{
	lockdep_assert_held(&mce_chrdev_read_mutex);
	if (usize < sizeof(struct mce))
		return -EINVAL;
	struct mce m;
	u64 record_id;
	const ssize_t rc = apei_read_mce(&m, &record_id);
	if (rc <= 0) {
		mce_apei_read_done = 1;
		return rc == -ENODEV ? 0 : rc;
	}
	if (copy_to_user(buf, &m, sizeof(m)))
		return -EFAULT; // the record stays in storage
	const int err = apei_clear_mce(record_id);
	if (err) {
		mce_apei_read_done = 1;
		return err;
	}
	return sizeof(m);
}

ssize_t mce_chrdev_read(struct file *, char __user *ubuf, size_t usize, loff_t *off)
{
	const size_t cpus = nr_cpu_ids;
	auto *cpu_tsc = static_cast<unsigned long *>(kcalloc(cpus, sizeof(unsigned long), GFP_KERNEL));
	if (!cpu_tsc)
		return -ENOMEM;
	ScopeExit free_tscs([cpu_tsc] { kfree(cpu_tsc); });
	MutexGuard guard(mce_chrdev_read_mutex);

	if (!mce_apei_read_done) {
		const ssize_t rc = read_stored_record_locked(ubuf, usize);
		if (rc != 0)
			return rc;
	}
	if (*off != 0 || usize < MCE_LOG_LEN * sizeof(struct mce))
		return -EINVAL;

	char __user *buf = ubuf;
	bool fault = false;
	unsigned int prev = 0;
	unsigned int next = log_next();
	do {
		for (unsigned int i = prev; i < next; i++) {
			struct mce *m = &mcelog.entry[i];
			const unsigned long start = jiffies;
			bool lost = false;
			while (!entry_finished(m)) {
				if (time_after_eq(jiffies, start + 2)) {
					memset(m, 0, sizeof(*m));
					lost = true;
					break;
				}
				cpu_relax();
			}
			if (lost)
				continue;
			smp_rmb();
			fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
			buf += sizeof(*m);
		}
		clear_entries(prev, next);
		const unsigned int ended = next;
		next = reset_next(ended);
		prev = ended;
	} while (next != prev);

	// Writers that claimed an entry before the reset and finished after it
	// are visible once every CPU passed a scheduling point; their records
	// are older than the counters read now.
	synchronize_sched();
	on_each_cpu(collect_tscs, cpu_tsc, 1);
	for (unsigned int i = next; i < MCE_LOG_LEN; i++) {
		struct mce *m = &mcelog.entry[i];
		if (entry_finished(m) && m->cpu < cpus && m->tsc < cpu_tsc[m->cpu]) {
			fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
			smp_rmb();
			buf += sizeof(*m);
			memset(m, 0, sizeof(*m));
		}
	}
	return fault ? -EFAULT : buf - ubuf;
}

ssize_t mce_chrdev_write(struct file *file, const char __user *ubuf, size_t usize, loff_t *off)
{
	const mce_write_fn write = __atomic_load_n(&mce_write, __ATOMIC_ACQUIRE);
	if (!write)
		return -EINVAL;
	return write(file, ubuf, usize, off);
}

unsigned int mce_chrdev_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &mce_chrdev_wait, wait);
	if (log_next())
		return POLLIN | POLLRDNORM;
	// A store that is absent answers with an error, not a count: only
	// records waiting make the device readable.
	if (!__atomic_load_n(&mce_apei_read_done, __ATOMIC_RELAXED) && apei_check_mce() > 0)
		return POLLIN | POLLRDNORM;
	return 0;
}

long mce_chrdev_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int __user *p = reinterpret_cast<int __user *>(arg);
	switch (cmd) {
	case MCE_GET_RECORD_LEN:
		return put_user(static_cast<int>(sizeof(struct mce)), p);
	case MCE_GET_LOG_LEN:
		return put_user(static_cast<int>(MCE_LOG_LEN), p);
	case MCE_GETCLEAR_FLAGS: {
		unsigned int flags = __atomic_load_n(&mcelog.flags, __ATOMIC_RELAXED);
		while (!__atomic_compare_exchange_n(&mcelog.flags, &flags, 0u, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_RELAXED)) {
		}
		return put_user(static_cast<int>(flags), p);
	}
	default:
		return -ENOTTY;
	}
}

} // namespace

extern "C" {

const struct file_operations mce_chrdev_ops = {
	.llseek = no_llseek,
	.read = mce_chrdev_read,
	.write = mce_chrdev_write,
	.poll = mce_chrdev_poll,
	.unlocked_ioctl = mce_chrdev_ioctl,
	.open = mce_chrdev_open,
	.release = mce_chrdev_release,
};

void mce_init_cpu_work(void)
{
	INIT_WORK(this_cpu_ptr(&mce_work), mce_process_work);
	init_irq_work(this_cpu_ptr(&mce_irq_work), mce_irq_work_cb);
}

} // extern "C"

// The tracepoints defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&::__tracepoint_mce_record,
};
