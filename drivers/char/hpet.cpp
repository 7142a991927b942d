// The HPET device: user programs get the comparators of the High
// Precision Event Timer blocks that the kernel does not use. Opening the
// misc device "hpet" (read-only) hands out the first free comparator; a
// program sets an interrupt rate, enables the interrupts and reads or
// polls their count, or maps the block's register page.
//
// Lock order: hpet_mutex (opens and commands), then hpet_lock (flags,
// interrupt counts and the comparators' read-modify-write sequences; the
// interrupt handler takes it, so it is taken with interrupts saved).
#include "hpet_rules.h"

#include <acpi/acpi_bus.h>
#include <asm/ioremap.h>
#include <asm/pgtable_types.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/hpet.h>
#include <varno/acpi.h>
#include <varno/bitops.h>
#include <varno/boot_phases.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/hpet.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

using namespace hpet_rules;

struct hpets;

// One comparator as the device hands it out.
struct hpet_dev {
	struct hpets *hd_hpets;
	volatile struct hpet __iomem *hd_hpet;
	volatile struct hpet_timer __iomem *hd_timer;
	unsigned long hd_ireqfreq; // interval in counter ticks; 0 = not set (hpet_lock)
	unsigned long hd_irqdata;  // interrupts since the last read (hpet_lock)
	wait_queue_head_t hd_waitqueue;
	struct fasync_struct *hd_async_queue;
	unsigned int hd_flags;	// hpet_rules::flag_* (hpet_lock)
	unsigned int hd_irq;	// the interrupt requested; 0 = none
	unsigned int hd_hdwirq; // the interrupt the comparator is routed to; 0 = none yet
	char hd_name[7];	// "hpet%d", the comparator's index
};

// One block, in the list `hpets` in registration order.
struct hpets {
	struct hpets *hp_next;
	volatile struct hpet __iomem *hp_hpet;
	unsigned long hp_hpet_phys;
	struct clocksource *hp_clocksource; // not used here
	unsigned long long hp_tick_freq;    // counter frequency in Hz
	unsigned long hp_delta;		    // ticks one counter read and comparator write take
	unsigned int hp_ntimer;
	unsigned int hp_which;
	struct hpet_dev hp_dev[];
};

// Blocks and comparators are added, never removed; under hpet_mutex.
static struct hpets *hpets;
static unsigned int hpet_nhpet;

namespace {

DEFINE_MUTEX(hpet_mutex);
DEFINE_SPINLOCK(hpet_lock);

int hpet_max_freq = default_max_freq;
int hpet_mmap_enabled = 1;

u64 reg_read(const volatile u64 &reg) { return reg; }
void reg_write(volatile u64 &reg, u64 value) { reg = value; }
// The status register is read and written as 32 bits.
volatile u32 &isr_of(volatile struct hpet *hpet) { return *reinterpret_cast<volatile u32 *>(&hpet->hpet_isr); }

unsigned int timer_index(const struct hpet_dev *devp)
{
	return static_cast<unsigned int>(devp - devp->hd_hpets->hp_dev);
}

irqreturn_t hpet_interrupt(int, void *data)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(data);
	const u32 isr = 1U << timer_index(devp);

	// A shared line: only a comparator whose status bit is set fired.
	if ((devp->hd_flags & flag_shared) && !(isr_of(devp->hd_hpet) & isr))
		return IRQ_NONE;

	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		devp->hd_irqdata++;
		// One-shot mode re-arms here, on the interval's grid, so that an
		// interrupt served late loses no period.
		if ((devp->hd_flags & (flag_ie | flag_periodic)) == flag_ie) {
			const u64 t = devp->hd_ireqfreq;
			const u64 mc = reg_read(devp->hd_hpet->hpet_mc);
			reg_write(devp->hd_timer->hpet_compare, next_oneshot(mc, t, devp->hd_hpets->hp_delta));
		}
		if (devp->hd_flags & flag_shared)
			isr_of(devp->hd_hpet) = isr;
	}

	wake_up_interruptible(&devp->hd_waitqueue);
	kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

// Routes the comparator to the lowest usable interrupt its capability
// bits allow, as a level-triggered, active-low input. Under hpet_mutex,
// which keeps the comparator's configuration ours between the two holds
// of hpet_lock: registering an input may sleep.
void hpet_timer_set_irq(struct hpet_dev *devp)
{
	lockdep_assert_held(&hpet_mutex);
	volatile struct hpet_timer *timer = devp->hd_timer;
	u64 v;
	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		v = reg_read(timer->hpet_config);
		if (!(v & HPET_TN_LEVEL)) {
			v |= HPET_TN_LEVEL;
			reg_write(timer->hpet_config, v);
		}
	}
	const unsigned long routes =
		usable_routes(static_cast<u32>(v >> 32), acpi_irq_model == ACPI_IRQ_MODEL_PIC);
	const unsigned long last = nr_irqs < 32 ? static_cast<unsigned long>(nr_irqs) : 32;
	for (unsigned long route = find_first_bit(&routes, last); route < last;
	     route = find_next_bit(&routes, last, route + 1)) {
		const int irq =
			acpi_register_gsi(nullptr, static_cast<u32>(route), ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		if (irq <= 0)
			continue;
		SpinLockIrqSaveGuard guard(hpet_lock);
		v = reg_read(timer->hpet_config);
		reg_write(timer->hpet_config, (v & ~static_cast<u64>(HPET_TN_ROUTE)) | (route << 9));
		devp->hd_hdwirq = static_cast<unsigned int>(irq);
		return;
	}
}

int hpet_open(struct inode *, struct file *file)
{
	if (file->f_mode & FMODE_WRITE)
		return -EINVAL;

	MutexGuard mutex(hpet_mutex);
	struct hpet_dev *devp = nullptr;
	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		for (struct hpets *hpetp = hpets; hpetp && !devp; hpetp = hpetp->hp_next) {
			for (unsigned int i = 0; i < hpetp->hp_ntimer; i++) {
				if (!(hpetp->hp_dev[i].hd_flags & flag_open)) {
					devp = &hpetp->hp_dev[i];
					break;
				}
			}
		}
		if (!devp)
			return -EBUSY;
		devp->hd_flags |= flag_open;
		devp->hd_irqdata = 0;
	}
	file->private_data = devp;
	if (!devp->hd_hdwirq)
		hpet_timer_set_irq(devp);
	return 0;
}

int hpet_release(struct inode *, struct file *file)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	unsigned int irq = 0;
	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		volatile struct hpet_timer *timer = devp->hd_timer;
		reg_write(timer->hpet_config, reg_read(timer->hpet_config) & ~static_cast<u64>(HPET_TN_ENABLE));
		irq = devp->hd_irq;
		devp->hd_irq = 0;
		devp->hd_ireqfreq = 0;
		if (devp->hd_flags & flag_periodic)
			reg_write(timer->hpet_config, reg_read(timer->hpet_config) & ~static_cast<u64>(HPET_TN_PERIODIC));
		devp->hd_flags &= ~(flag_open | flag_ie | flag_periodic);
	}
	if (irq)
		free_irq(irq, devp);
	file->private_data = nullptr;
	return 0;
}

ssize_t hpet_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	if (!devp->hd_ireqfreq)
		return -EIO;
	if (count < sizeof(unsigned long))
		return -EINVAL;

	for (;;) {
		unsigned long data;
		{
			SpinLockIrqSaveGuard guard(hpet_lock);
			data = devp->hd_irqdata;
			devp->hd_irqdata = 0;
		}
		if (data) {
			if (put_user(data, reinterpret_cast<unsigned long __user *>(buf)))
				return -EFAULT;
			return sizeof(unsigned long);
		}
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (int err = wait_event_interruptible(devp->hd_waitqueue, READ_ONCE(devp->hd_irqdata) != 0))
			return err;
	}
}

unsigned int hpet_poll(struct file *file, poll_table *wait)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	if (!devp->hd_ireqfreq)
		return 0;
	poll_wait(file, &devp->hd_waitqueue, wait);
	unsigned long v;
	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		v = devp->hd_irqdata;
	}
	return v ? POLLIN | POLLRDNORM : 0;
}

int hpet_fasync(int fd, struct file *file, int on)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	return fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0 ? 0 : -EIO;
}

int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	if (!hpet_mmap_enabled)
		return -EACCES;
	const unsigned long addr = devp->hd_hpets->hp_hpet_phys;
	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;
	vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD | _PAGE_PWT);
	return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

// HPET_IE_ON: routes the comparator's interrupt and arms it with the
// interval t. Under hpet_mutex.
int hpet_ioctl_ieon(struct hpet_dev *devp)
{
	lockdep_assert_held(&hpet_mutex);
	volatile struct hpet_timer *timer = devp->hd_timer;
	volatile struct hpet *hpet = devp->hd_hpet;
	struct hpets *hpetp = devp->hd_hpets;
	const u64 t = devp->hd_ireqfreq;
	const u32 isr = 1U << timer_index(devp);
	{
		SpinLockIrqSaveGuard guard(hpet_lock);
		if (devp->hd_flags & flag_ie)
			return -EBUSY;
		devp->hd_flags |= flag_ie;
		if (reg_read(timer->hpet_config) & HPET_TN_LEVEL)
			devp->hd_flags |= flag_shared;
	}

	const unsigned int irq = devp->hd_hdwirq;
	if (!irq) {
		SpinLockIrqSaveGuard guard(hpet_lock);
		devp->hd_flags &= ~flag_ie;
		return -EIO;
	}

	if (devp->hd_flags & flag_shared) {
		// Quiet until armed: no stale status and no compare match soon.
		SpinLockIrqSaveGuard guard(hpet_lock);
		reg_write(timer->hpet_config, reg_read(timer->hpet_config) & ~static_cast<u64>(HPET_TN_PERIODIC));
		reg_write(timer->hpet_compare, reg_read(hpet->hpet_mc));
		isr_of(hpet) = isr;
	}

	snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%d", static_cast<int>(timer_index(devp)));
	if (request_irq(irq, hpet_interrupt, (devp->hd_flags & flag_shared) ? static_cast<unsigned long>(IRQH_SHARED) : 0UL, devp->hd_name,
			devp)) {
		printk(KERN_ERR "hpet: IRQ %d is not free\n", irq);
		SpinLockIrqSaveGuard guard(hpet_lock);
		devp->hd_flags &= ~flag_ie;
		return -EIO;
	}
	devp->hd_irq = irq;

	SpinLockIrqSaveGuard guard(hpet_lock);
	const u64 v = reg_read(timer->hpet_config);
	u64 g = v | HPET_TN_32BIT | HPET_TN_ENABLE;
	// The counter read and the compare write stay close together, near
	// hp_delta, with interrupts off (the guard holds them off).
	if (devp->hd_flags & flag_periodic) {
		g |= HPET_TN_PERIODIC;
		reg_write(timer->hpet_config, v | HPET_TN_PERIODIC | HPET_TN_SETVAL);
		const u64 m = reg_read(hpet->hpet_mc);
		reg_write(timer->hpet_compare, t + m + hpetp->hp_delta);
		reg_write(timer->hpet_compare, t);
	} else {
		const u64 m = reg_read(hpet->hpet_mc);
		reg_write(timer->hpet_compare, t + m + hpetp->hp_delta);
	}
	if (devp->hd_flags & flag_shared)
		isr_of(hpet) = isr;
	reg_write(timer->hpet_config, g);
	return 0;
}

// The commands both entries share; HPET_INFO fills *info for the caller
// to copy in its own layout. Under hpet_mutex.
long hpet_ioctl_common(struct hpet_dev *devp, unsigned int cmd, unsigned long arg, struct hpet_info *info)
{
	lockdep_assert_held(&hpet_mutex);
	volatile struct hpet_timer *timer = devp->hd_timer;
	struct hpets *hpetp = devp->hd_hpets;

	switch (cmd) {
	case HPET_IE_ON:
		if (!devp->hd_ireqfreq)
			return -EIO;
		return hpet_ioctl_ieon(devp);
	case HPET_IE_OFF: {
		unsigned int irq = 0;
		{
			SpinLockIrqSaveGuard guard(hpet_lock);
			if (!(devp->hd_flags & flag_ie))
				return 0;
			reg_write(timer->hpet_config,
				  reg_read(timer->hpet_config) & ~static_cast<u64>(HPET_TN_ENABLE));
			irq = devp->hd_irq;
			devp->hd_irq = 0;
			devp->hd_flags &= ~flag_ie;
		}
		if (irq)
			free_irq(irq, devp);
		return 0;
	}
	case HPET_INFO:
		*info = {};
		info->hi_ireqfreq = static_cast<unsigned long>(interval_hz(hpetp->hp_tick_freq, devp->hd_ireqfreq));
		info->hi_flags = (reg_read(timer->hpet_config) & HPET_TN_PERIODIC_CAP) ? HPET_INFO_PERIODIC : 0;
		info->hi_hpet = static_cast<unsigned short>(hpetp->hp_which);
		info->hi_timer = static_cast<unsigned short>(timer_index(devp));
		return 0;
	case HPET_PERIODIC_ON: {
		SpinLockIrqSaveGuard guard(hpet_lock);
		if (!(reg_read(timer->hpet_config) & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		devp->hd_flags |= flag_periodic;
		return 0;
	}
	case HPET_PERIODIC_OFF: {
		SpinLockIrqSaveGuard guard(hpet_lock);
		const u64 v = reg_read(timer->hpet_config);
		if (!(v & HPET_TN_PERIODIC_CAP))
			return -ENXIO;
		if (devp->hd_flags & flag_periodic) {
			if (v & HPET_TN_PERIODIC)
				reg_write(timer->hpet_config, v & ~static_cast<u64>(HPET_TN_PERIODIC));
			devp->hd_flags &= ~flag_periodic;
		}
		return 0;
	}
	case HPET_IRQFREQ: {
		const int max_freq = READ_ONCE(hpet_max_freq);
		const unsigned long limit = max_freq < 0 ? 0 : static_cast<unsigned long>(max_freq);
		const bool over = arg > limit;
		if (int err = irqfreq_check(arg, limit, over && capable(CAP_SYS_RESOURCE), hpetp->hp_tick_freq))
			return err;
		SpinLockIrqSaveGuard guard(hpet_lock);
		devp->hd_ireqfreq = static_cast<unsigned long>(interval_ticks(hpetp->hp_tick_freq, arg));
		return 0;
	}
	default:
		return -EINVAL;
	}
}

long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	struct hpet_info info;
	long err;
	{
		MutexGuard guard(hpet_mutex);
		err = hpet_ioctl_common(devp, cmd, arg, &info);
	}
	if (err == 0 && cmd == HPET_INFO &&
	    copy_to_user(reinterpret_cast<void __user *>(arg), &info, sizeof(info)))
		return -EFAULT;
	return err;
}

// A 32-bit program's record: two 32-bit words and two 16-bit ones.
struct compat_hpet_info {
	u32 hi_ireqfreq;
	u32 hi_flags;
	u16 hi_hpet;
	u16 hi_timer;
};
static_assert(sizeof(struct compat_hpet_info) == 12);

long hpet_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct hpet_dev *devp = static_cast<struct hpet_dev *>(file->private_data);
	struct hpet_info info;
	long err;
	{
		MutexGuard guard(hpet_mutex);
		err = hpet_ioctl_common(devp, cmd, arg, &info);
	}
	if (err || cmd != HPET_INFO)
		return err;
	auto *u = static_cast<struct compat_hpet_info __user *>(compat_ptr(static_cast<compat_uptr_t>(arg)));
	if (put_user(static_cast<u32>(info.hi_ireqfreq), &u->hi_ireqfreq) ||
	    put_user(static_cast<u32>(info.hi_flags), &u->hi_flags) || put_user(info.hi_hpet, &u->hi_hpet) ||
	    put_user(info.hi_timer, &u->hi_timer))
		return -EFAULT;
	return 0;
}

const struct file_operations hpet_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.unlocked_ioctl = hpet_ioctl,
	.compat_ioctl = hpet_compat_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

bool hpet_is_known(unsigned long hpet_phys)
{
	for (struct hpets *hpetp = hpets; hpetp; hpetp = hpetp->hp_next)
		if (hpetp->hp_hpet_phys == hpet_phys)
			return true;
	return false;
}

// The cost, in counter ticks, of one counter read and comparator write:
// the smallest of repeated one-millisecond runs, taken while each run
// comes out cheaper than the one before. At start-up it is one of the
// boot's waits.
unsigned long hpet_calibrate(struct hpets *hpetp)
{
	struct hpet_dev *devp = nullptr;
	for (unsigned int i = 0; i < hpetp->hp_ntimer; i++) {
		if (!(hpetp->hp_dev[i].hd_flags & flag_open)) {
			devp = &hpetp->hp_dev[i];
			break;
		}
	}
	if (!devp)
		return 0;

	volatile struct hpet *hpet = hpetp->hp_hpet;
	volatile struct hpet_timer *timer = devp->hd_timer;
	const u64 count = (hpetp->hp_tick_freq + 500) / 1000;
	BootWait wait;
	unsigned long best = ~0UL;
	for (;;) {
		u64 start, m, i = 0;
		{
			IrqSaveGuard irqs;
			const u64 t = reg_read(timer->hpet_compare);
			start = reg_read(hpet->hpet_mc);
			do {
				m = reg_read(hpet->hpet_mc);
				reg_write(timer->hpet_compare, t + m + hpetp->hp_delta);
				i++;
			} while (m - start < count);
		}
		const unsigned long run = static_cast<unsigned long>((m - start) / i);
		if (run >= best)
			return best;
		best = run;
	}
}

struct ctl_table hpet_table[] = {
	{"max-user-freq", &hpet_max_freq, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
static_assert(sizeof(hpet_max_freq) == sizeof(int));

struct ctl_table_header *sysctl_header;

struct miscdevice hpet_misc = {
	.minor = misc_minor,
	.name = "hpet",
	.fops = &hpet_fops,
};

} // namespace

extern "C" int hpet_alloc(struct hpet_data *hdp)
{
	MutexGuard mutex(hpet_mutex);
	if (hpet_is_known(hdp->hd_phys_address)) {
		printk(KERN_DEBUG "%s: duplicate HPET ignored\n", __func__);
		return 0;
	}
	// Without mapped registers there is no block to read: a caller that
	// found none (a mapping that failed) must not get one registered.
	if (!hdp->hd_address || hdp->hd_nirqs == 0 || hdp->hd_nirqs > HPET_MAX_TIMERS)
		return -ENODEV;

	const size_t size = sizeof(struct hpets) + hdp->hd_nirqs * sizeof(struct hpet_dev);
	struct hpets *hpetp = static_cast<struct hpets *>(kzalloc(size, GFP_KERNEL));
	if (!hpetp)
		return -ENOMEM;

	// A block refused below still uses its number up.
	hpetp->hp_which = hpet_nhpet++;
	hpetp->hp_hpet = static_cast<volatile struct hpet *>(hdp->hd_address);
	hpetp->hp_hpet_phys = hdp->hd_phys_address;
	hpetp->hp_ntimer = hdp->hd_nirqs;
	for (unsigned int i = 0; i < hdp->hd_nirqs; i++)
		hpetp->hp_dev[i].hd_hdwirq = hdp->hd_irq[i];

	volatile struct hpet *hpet = hpetp->hp_hpet;
	const u64 cap = reg_read(hpet->hpet_cap);
	if (comparators(cap) != hpetp->hp_ntimer) {
		printk(KERN_WARNING "hpet: number irqs doesn't agree with number of timers\n");
		kfree(hpetp);
		return -ENODEV;
	}

	// Appended, so that the blocks keep their registration order.
	struct hpets **last = &hpets;
	while (*last)
		last = &(*last)->hp_next;
	*last = hpetp;

	hpetp->hp_tick_freq = tick_freq(period_fs(cap));

	// The interrupt list as one line.
	char irqs[HPET_MAX_TIMERS * 14];
	size_t len = 0;
	for (unsigned int i = 0; i < hpetp->hp_ntimer; i++)
		len += scnprintf(irqs + len, sizeof(irqs) - len, "%s %d", i > 0 ? "," : "",
				 static_cast<int>(hpetp->hp_dev[i].hd_hdwirq));
	printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s%s\n", hpetp->hp_which, hdp->hd_phys_address,
	       hpetp->hp_ntimer > 1 ? "s" : "", irqs);
	const Mhz f = mhz(hpetp->hp_tick_freq);
	printk(KERN_INFO "hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", hpetp->hp_which, hpetp->hp_ntimer,
	       static_cast<int>(counter_bits(cap)), static_cast<unsigned int>(f.whole), f.millionths);

	if (!(reg_read(hpet->hpet_config) & HPET_CFG_ENABLE)) {
		reg_write(hpet->hpet_mc, 0);
		reg_write(hpet->hpet_config, reg_read(hpet->hpet_config) | HPET_CFG_ENABLE);
	}

	for (unsigned int i = 0; i < hpetp->hp_ntimer; i++) {
		struct hpet_dev *devp = &hpetp->hp_dev[i];
		devp->hd_hpets = hpetp;
		devp->hd_hpet = hpet;
		devp->hd_timer = &hpet->hpet_timers[i];
		// A comparator the system uses is never handed out.
		if (hdp->hd_state & (1U << i))
			devp->hd_flags = flag_open;
		else
			init_waitqueue_head(&devp->hd_waitqueue);
	}

	hpetp->hp_delta = hpet_calibrate(hpetp);
	return 0;
}
EXPORT_SYMBOL(hpet_alloc);

namespace {

// The registers of a block a device's "_CRS" describes, unmapped again
// unless the block was registered with them.
struct AcpiHpetMapping {
	struct hpet_data data = {};
	~AcpiHpetMapping() { unmap(); }
	void unmap()
	{
		if (data.hd_address)
			iounmap(data.hd_address);
		data.hd_address = nullptr;
	}
	void keep() { data.hd_address = nullptr; }
};

// Maps the block at phys; one already registered is unmapped again and
// ends the walk, so that hpet_alloc never sees it twice.
acpi_status hpet_map_block(struct hpet_data *hdp, unsigned long phys, unsigned long size)
{
	// A second range replaces the first.
	if (hdp->hd_address)
		iounmap(hdp->hd_address);
	hdp->hd_phys_address = phys;
	hdp->hd_address = ioremap_nocache(phys, size);
	bool known;
	{
		MutexGuard guard(hpet_mutex);
		known = hpet_is_known(phys);
	}
	if (known) {
		if (hdp->hd_address)
			iounmap(hdp->hd_address);
		hdp->hd_address = nullptr;
		return AE_ALREADY_EXISTS;
	}
	return AE_OK;
}

acpi_status hpet_resources(struct acpi_resource *res, void *data)
{
	auto *hdp = static_cast<struct hpet_data *>(data);
	acpi_resource_address64 addr;
	if (ACPI_SUCCESS(acpi_resource_to_address64(res, &addr)))
		return hpet_map_block(hdp, static_cast<unsigned long>(addr.minimum),
				      static_cast<unsigned long>(addr.address_length));
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32)
		return hpet_map_block(hdp, res->data.fixed_memory32.address, HPET_REGISTER_BLOCK_SIZE);
	if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		const struct acpi_resource_extended_irq &irqs = res->data.extended_irq;
		const unsigned int count =
			irqs.interrupt_count < ACPI_EXTENDED_IRQ_MAX_INTERRUPTS ? irqs.interrupt_count
										 : ACPI_EXTENDED_IRQ_MAX_INTERRUPTS;
		for (unsigned int i = 0; i < count && hdp->hd_nirqs < HPET_MAX_TIMERS; i++) {
			const int irq = acpi_register_gsi(nullptr, irqs.interrupts[i], irqs.triggering, irqs.polarity);
			if (irq < 0)
				return AE_ERROR;
			hdp->hd_irq[hdp->hd_nirqs++] = static_cast<unsigned int>(irq);
		}
	}
	return AE_OK;
}

// A device "PNP0103": the block its "_CRS" describes, unless the platform
// or an earlier device registered it already.
int hpet_acpi_add(struct acpi_device *device)
{
	AcpiHpetMapping mapping;
	if (ACPI_FAILURE(acpi_walk_resources(device->handle, "_CRS", hpet_resources, &mapping.data)))
		return -ENODEV;
	if (!mapping.data.hd_address || !mapping.data.hd_nirqs) {
		printk("%s: no address or irqs in _CRS\n", __func__);
		return -ENODEV;
	}
	if (int err = hpet_alloc(&mapping.data))
		return err;
	// The block reads its registers through this mapping from now on.
	mapping.keep();
	return 0;
}

// A scan handler attaches with a positive result.
int hpet_acpi_attach(struct acpi_device *device, const struct acpi_device_id *)
{
	const int err = hpet_acpi_add(device);
	return err ? err : 1;
}

constexpr struct acpi_device_id hpet_device_ids[] = {
	{"PNP0103", 0},
	{"", 0},
};

} // namespace

extern "C" {
// The ACPI driver "hpet". Blocks are never removed, so a device that goes
// away leaves its block registered: there is no detach.
constinit struct acpi_scan_handler hpet_acpi_handler = {
	.ids = hpet_device_ids,
	.list_node = LIST_HEAD_INIT(hpet_acpi_handler.list_node),
	.match = nullptr,
	.attach = hpet_acpi_attach,
	.detach = nullptr,
	.bind = nullptr,
	.unbind = nullptr,
	.hotplug = {},
};
}

static int __init hpet_init(void)
{
	if (misc_register(&hpet_misc))
		return -ENODEV;
	sysctl_header = register_sysctl("dev/hpet", hpet_table);
	if (int err = acpi_scan_add_handler(&hpet_acpi_handler)) {
		unregister_sysctl_table(sysctl_header);
		sysctl_header = nullptr;
		misc_deregister(&hpet_misc);
		return err;
	}
	return 0;
}
device_initcall(hpet_init);

// "hpet_mmap=N": 0 forbids mapping the registers, any other value allows it.
static int __init hpet_mmap_enable(char *str)
{
	int value = 0;
	if (kstrtoint(str, 0, &value))
		return 0;
	hpet_mmap_enabled = value != 0;
	printk(KERN_INFO "HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("hpet_mmap=", hpet_mmap_enable);
