// The machine-check exception handler: it reads and grades the banks, lets
// every CPU meet (one monarch, the others subjects) so that shared banks
// are reported once and the worst error decides for the machine, then
// panics, kills or notifies the interrupted task, hands poisoned pages on,
// or only logs. It runs with interrupts off where no lock may be taken:
// coordination is by the atomics of the rendezvous alone.
#define pr_fmt(fmt) "mce: " fmt

#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/time.h>

#include "mce-internal.h"

using namespace mce_rules;

extern "C" {

DEFINE_PER_CPU(struct mce, injectm);

void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);

constinit int fake_panic;
constinit int mce_fake_paniced;
constinit int cpu_missing;

} // extern "C"

namespace {

inline constexpr u64 SPINUNIT = 100; // ns between two looks at the counters
inline constexpr int MCE_INFO_MAX = 16;

// Rendezvous state; zero between exceptions.
constinit atomic_t mce_callin;	 // CPUs that entered
constinit atomic_t mce_executing; // whose turn it is
constinit atomic_t global_nwo;	 // sum of the CPUs' votes that the error is fatal
constinit atomic_t mce_paniced;	 // a CPU is panicking

DEFINE_PER_CPU(struct mce, mces_seen);
DEFINE_PER_CPU(unsigned long, mce_exception_count);

// An action-required error waiting for its task's return to user mode.
struct mce_info {
	atomic_t inuse;
	struct task_struct *t;
	u64 paddr;
	int restartable;
};
constinit mce_info mce_info_slots[MCE_INFO_MAX];

// Grabs the first free slot, or panics when all are taken.
void mce_save_info(u64 addr, int restartable)
{
	for (mce_info &mi : mce_info_slots) {
		if (atomic_cmpxchg(&mi.inuse, 0, 1) == 0) {
			mi.t = current;
			mi.paddr = addr;
			mi.restartable = restartable;
			return;
		}
	}
	mce_panic("Too many concurrent recoverable errors", nullptr, nullptr);
}

mce_info *mce_find_info()
{
	for (mce_info &mi : mce_info_slots)
		if (atomic_read(&mi.inuse) && mi.t == current)
			return &mi;
	return nullptr;
}

void mce_clear_info(mce_info *mi)
{
	atomic_set(&mi->inuse, 0);
}

// Where the injector's record stands in for an MSR, or null.
u64 *msr_to_offset(u32 msr)
{
	struct mce *im = this_cpu_ptr(&injectm);
	const unsigned int bank = im->bank;
	if (mca_cfg.rip_msr && msr == mca_cfg.rip_msr)
		return &im->ip;
	if (bank < MAX_NR_BANKS) {
		if (msr == MSR_IA32_MCx_STATUS(bank))
			return &im->status;
		if (msr == MSR_IA32_MCx_ADDR(bank))
			return &im->addr;
		if (msr == MSR_IA32_MCx_MISC(bank))
			return &im->misc;
	}
	if (msr == MSR_IA32_MCG_STATUS)
		return &im->mcgstatus;
	return nullptr;
}

bool injecting()
{
	return __atomic_load_n(&this_cpu_ptr(&injectm)->finished, __ATOMIC_ACQUIRE) != 0;
}

// A CPU that arrives while another panics waits for the panic to take the
// machine down, then gives up itself.
[[noreturn]] void wait_for_panic()
{
	constexpr long timeout = 5 * USEC_PER_SEC;
	// By hand: interrupts stay on until the panic below, which never
	// returns, so there is nothing for a guard to restore.
	local_irq_enable();
	for (long i = 0; i < timeout; i++)
		udelay(1);
	if (panic_timeout == 0)
		panic_timeout = mca_cfg.panic_timeout;
	panic("Panicing machine check CPU died");
}

void print_and_store(struct mce *m, int &apei_err)
{
	print_mce(m);
	if (!apei_err)
		apei_err = apei_write_mce(m);
}

// Gathers the record of this exception: the CPU, MCG_STATUS and, from the
// interrupted context or the exact-IP MSR, where it happened.
void mce_gather_info(struct mce *m, struct pt_regs *regs)
{
	mce_setup(m);
	m->mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	if (!regs)
		return;
	if (m->mcgstatus & (MCG_STATUS_RIPV | MCG_STATUS_EIPV)) {
		m->ip = regs->ip;
		m->cs = static_cast<u8>(regs->cs);
	}
	if (mca_cfg.rip_msr)
		m->ip = mce_rdmsrl(mca_cfg.rip_msr);
}


// Any bank fatal by the table: the machine cannot go on whatever the
// other CPUs saw. Marks the banks holding a valid entry.
bool mce_no_way_out(struct mce *m, const char **msg, unsigned long *validp, struct pt_regs *regs)
{
	bool fatal = false;
	for (int i = 0; i < mca_cfg.banks; i++) {
		m->status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (m->status & MCI_STATUS_VAL) {
			__set_bit(i, validp);
			if (quirk_no_way_out)
				quirk_no_way_out(i, m, regs);
		}
		if (mce_severity(m, mca_cfg.tolerant, msg) >= MCE_PANIC_SEVERITY)
			fatal = true;
	}
	return fatal;
}

// Timeout check of the rendezvous waits; true when the time is up.
bool mce_timed_out(u64 *t)
{
	smp_rmb();
	if (atomic_read(&mce_paniced))
		wait_for_panic();
	if (!mca_cfg.monarch_timeout) {
		touch_nmi_watchdog();
		return false;
	}
	if (*t < SPINUNIT) {
		if (mca_cfg.tolerant <= 1)
			mce_panic("Timeout synchronizing machine check over CPUs", nullptr, nullptr);
		cpu_missing = 1;
		return true;
	}
	*t -= SPINUNIT;
	touch_nmi_watchdog();
	return false;
}

// The monarch's decision, once every CPU scanned its banks.
void mce_reign()
{
	struct mce *m = nullptr;
	int global_worst = 0;
	const char *msg = nullptr;
	const char *nmsg = nullptr;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const int severity = mce_severity(&per_cpu(mces_seen, cpu), mca_cfg.tolerant, &nmsg);
		if (severity > global_worst) {
			msg = nmsg;
			global_worst = severity;
			m = &per_cpu(mces_seen, cpu);
		}
	}
	if (m && global_worst >= MCE_PANIC_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Fatal Machine check", m, msg);
	if (global_worst <= MCE_KEEP_SEVERITY && mca_cfg.tolerant < 3)
		mce_panic("Machine check from unknown source", nullptr, nullptr);
	for_each_possible_cpu(cpu)
		memset(&per_cpu(mces_seen, cpu), 0, sizeof(struct mce));
}

u64 rendezvous_timeout()
{
	return static_cast<u64>(mca_cfg.monarch_timeout > 0 ? mca_cfg.monarch_timeout : 0) * NSEC_PER_USEC;
}

// Arrival: the order of this CPU (1 for the monarch), or -1 without a
// rendezvous or after a timeout. On success no_way_out becomes the vote
// of all CPUs.
int mce_start(int *no_way_out)
{
	u64 timeout = rendezvous_timeout();
	if (!timeout)
		return -1;
	atomic_add(*no_way_out, &global_nwo);
	smp_wmb();
	const int order = atomic_inc_return(&mce_callin);
	const int cpus = static_cast<int>(num_online_cpus());
	while (atomic_read(&mce_callin) != cpus) {
		if (mce_timed_out(&timeout)) {
			atomic_set(&global_nwo, 0);
			return -1;
		}
		ndelay(SPINUNIT);
	}
	smp_rmb();
	if (order == 1) {
		atomic_set(&mce_executing, 1);
	} else {
		while (atomic_read(&mce_executing) < order) {
			if (mce_timed_out(&timeout)) {
				atomic_set(&global_nwo, 0);
				return -1;
			}
			ndelay(SPINUNIT);
		}
	}
	*no_way_out = atomic_read(&global_nwo);
	return order;
}

// Departure: the monarch waits for every CPU to have scanned, decides and
// resets; a subject waits for that reset. -1 after a timeout (the counters
// are then reset here) or without a rendezvous.
int mce_end(int order)
{
	u64 timeout = rendezvous_timeout();
	int ret = -1;
	if (timeout && order >= 0) {
		atomic_inc(&mce_executing);
		if (order == 1) {
			const int cpus = static_cast<int>(num_online_cpus());
			bool timed_out = false;
			while (atomic_read(&mce_executing) <= cpus) {
				if (mce_timed_out(&timeout)) {
					timed_out = true;
					break;
				}
				ndelay(SPINUNIT);
			}
			if (!timed_out) {
				mce_reign();
				barrier();
				ret = 0;
			}
		} else {
			bool timed_out = false;
			while (atomic_read(&mce_executing) != 0) {
				if (mce_timed_out(&timeout)) {
					timed_out = true;
					break;
				}
				ndelay(SPINUNIT);
			}
			if (!timed_out)
				return 0; // the monarch reset the counters
		}
	}
	mce_reset_rendezvous();
	return ret;
}

void mce_clear_state(const unsigned long *toclear)
{
	for (int i = 0; i < mca_cfg.banks; i++)
		if (test_bit(i, toclear))
			mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
}

} // namespace

extern "C" {

void mce_read_aux(struct mce *m, int bank)
{
	if (m->status & MCI_STATUS_MISCV)
		m->misc = mce_rdmsrl(MSR_IA32_MCx_MISC(bank));
	if (m->status & MCI_STATUS_ADDRV)
		m->addr = trim_address(mce_rdmsrl(MSR_IA32_MCx_ADDR(bank)), m->status, m->misc, mca_cfg.ser);
}

void mce_reset_rendezvous(void)
{
	atomic_set(&global_nwo, 0);
	atomic_set(&mce_callin, 0);
	barrier();
	atomic_set(&mce_executing, 0);
}

u64 mce_rdmsrl(u32 msr)
{
	if (injecting()) {
		const u64 *p = msr_to_offset(msr);
		return p ? *p : 0;
	}
	u64 v;
	if (rdmsrl_safe(msr, &v)) {
		WARN_ONCE(1, "mce: Unable to read msr %d!\n", msr);
		v = 0;
	}
	return v;
}

void mce_wrmsrl(u32 msr, u64 v)
{
	if (injecting()) {
		if (u64 *p = msr_to_offset(msr))
			*p = v;
		return;
	}
	wrmsrl(msr, v);
}

void mce_panic(const char *msg, struct mce *final, const char *exp)
{
	if (!fake_panic) {
		if (atomic_inc_return(&mce_paniced) > 1)
			wait_for_panic();
		barrier();
		bust_spinlocks(1);
		console_verbose();
	} else if (__atomic_add_fetch(&mce_fake_paniced, 1, __ATOMIC_SEQ_CST) > 1) {
		return;
	}
	int apei_err = 0;
	for (struct mce &m : mcelog.entry) {
		if ((m.status & MCI_STATUS_VAL) && !(m.status & MCI_STATUS_UC))
			print_and_store(&m, apei_err);
	}
	for (struct mce &m : mcelog.entry) {
		if (!(m.status & MCI_STATUS_VAL) || !(m.status & MCI_STATUS_UC))
			continue;
		if (final && !memcmp(&m, final, sizeof(m)))
			continue;
		print_and_store(&m, apei_err);
	}
	if (final)
		print_and_store(final, apei_err);
	if (cpu_missing)
		printk(KERN_EMERG "mce: [Hardware Error]: Some CPUs didn't answer in synchronization\n");
	if (exp)
		printk(KERN_EMERG "mce: [Hardware Error]: Machine check: %s\n", exp);
	if (!fake_panic) {
		if (panic_timeout == 0)
			panic_timeout = mca_cfg.panic_timeout;
		panic("%s", msg);
	}
	printk(KERN_EMERG "mce: [Hardware Error]: Fake kernel panic: %s\n", msg);
}

void do_machine_check(struct pt_regs *regs, long)
{
	struct mce m;
	const char *msg = nullptr;
	int worst = 0;
	unsigned long toclear = 0;
	unsigned long valid_banks = 0;

	(*this_cpu_ptr(&mce_exception_count))++;
	if (mca_cfg.banks) {
		mce_gather_info(&m, regs);
		struct mce *final = this_cpu_ptr(&mces_seen);
		*final = m;

		int no_way_out = mce_no_way_out(&m, &msg, &valid_banks, regs) ? 1 : 0;
		barrier();
		const bool kill_it = !(m.mcgstatus & MCG_STATUS_RIPV);
		const int order = mce_start(&no_way_out);

		for (int i = 0; i < mca_cfg.banks; i++) {
			__clear_bit(i, &toclear);
			if (!test_bit(i, &valid_banks) || !mce_banks[i].ctl)
				continue;
			m.misc = 0;
			m.addr = 0;
			m.bank = static_cast<u8>(i);
			m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
			if (!(m.status & MCI_STATUS_VAL))
				continue;
			// A non-signalled error is left for polling, unless the
			// machine goes down anyway.
			if (!is_signalled(m.status, mca_cfg.ser) && !no_way_out)
				continue;
			// The handler takes no lock and leaves every lock as it was:
			// lock debugging stays reliable.
			add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
			const int severity = mce_severity(&m, mca_cfg.tolerant, nullptr);
			if (severity == MCE_KEEP_SEVERITY && !no_way_out)
				continue;
			__set_bit(i, &toclear);
			if (severity == MCE_NO_SEVERITY)
				continue;
			mce_read_aux(&m, i);
			if (severity == MCE_AO_SEVERITY && ao_address_usable(m.status, m.misc)) {
				struct mce_rules::frame_ring &ring = *this_cpu_ptr(&mce_ring);
				(void)ring_add(ring, m.addr >> PAGE_SHIFT); // dropped when full
			}
			mce_log(&m);
			if (severity > worst) {
				*final = m;
				worst = severity;
			}
		}
		m = *final;
		if (!no_way_out)
			mce_clear_state(&toclear);
		if (mce_end(order) < 0)
			no_way_out = worst >= MCE_PANIC_SEVERITY;

		if (mca_cfg.tolerant < 3) {
			if (no_way_out) {
				mce_panic("Fatal machine check on current CPU", &m, msg);
			} else if (worst == MCE_AR_SEVERITY) {
				mce_save_info(m.addr, (m.mcgstatus & MCG_STATUS_RIPV) != 0);
				set_ti_thread_flag(current_thread_info(), TIF_MCE_NOTIFY);
			} else if (kill_it) {
				force_sig(SIGBUS, current);
			}
		}
		if (worst > 0) {
			if (regs && (regs->flags & X86_EFLAGS_IF)) {
				mce_notify_irq();
				mce_schedule_work();
			} else {
				irq_work_queue(this_cpu_ptr(&mce_irq_work));
			}
		}
		mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
	}
	sync_core();
}
EXPORT_SYMBOL_GPL(do_machine_check);

void mce_notify_process(void)
{
	// The flag goes first: a return to user mode that found no slot must
	// not come back here forever (in fake-panic mode the panic returns).
	clear_ti_thread_flag(current_thread_info(), TIF_MCE_NOTIFY);
	mce_info *mi = mce_find_info();
	if (!mi) {
		mce_panic("Lost physical address for unconsumed uncorrectable error", nullptr, nullptr);
		return;
	}
	pr_err("Uncorrected hardware memory error in user-access at %llx", static_cast<unsigned long long>(mi->paddr));
	int flags = MF_ACTION_REQUIRED;
	if (!mi->restartable)
		flags |= MF_MUST_KILL;
	if (memory_failure(static_cast<unsigned long>(mi->paddr >> PAGE_SHIFT), X86_TRAP_MC, flags) < 0) {
		pr_err("Memory error not recovered");
		force_sig(SIGBUS, current);
	}
	mce_clear_info(mi);
}

struct dentry *mce_get_debugfs_dir(void)
{
	static struct dentry *dmce;
	if (!dmce)
		dmce = debugfs_create_dir("mce", nullptr);
	return dmce;
}

} // extern "C"

namespace {

int fake_panic_get(void *, u64 *val)
{
	*val = static_cast<u64>(fake_panic);
	return 0;
}

int fake_panic_set(void *, u64 val)
{
	cpu_missing = 0;
	__atomic_store_n(&mce_fake_paniced, 0, __ATOMIC_SEQ_CST);
	mce_reset_rendezvous();
	fake_panic = static_cast<int>(val);
	return 0;
}

int fake_panic_open(struct inode *inode, struct file *file)
{
	return simple_attr_open(inode, file, fake_panic_get, fake_panic_set, "%llu\n");
}

const struct file_operations fake_panic_fops = {
	.llseek = generic_file_llseek,
	.read = simple_attr_read,
	.write = simple_attr_write,
	.open = fake_panic_open,
	.release = simple_attr_release,
};

int __init mcheck_debugfs_init()
{
	struct dentry *dmce = mce_get_debugfs_dir();
	if (!dmce)
		return -ENOMEM;
	if (!debugfs_create_file("fake_panic", 0444, dmce, nullptr, &fake_panic_fops))
		return -ENOMEM;
	return 0;
}
late_initcall(mcheck_debugfs_init);

} // namespace
