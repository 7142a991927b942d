// Corrected-machine-check interrupts (CMCI) on Intel processors: each CPU
// takes over the banks whose interrupt it can switch on (a bank is owned
// by the CPU that set its enable bit, so by one at most), polls them when
// the interrupt arrives, and falls back to polling while an interrupt
// storm lasts.
//
// Ownership changes only under cmci_discover_lock with interrupts off.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

#include "mce-internal.h"

using namespace mce_rules;

namespace {

enum class CmciStorm : int { none = 0, active = 1, subsided = 2 };

DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);
DEFINE_PER_CPU(CmciStorm, cmci_storm_state);
DEFINE_PER_CPU(unsigned int, cmci_storm_cnt);
DEFINE_PER_CPU(unsigned long, cmci_time_stamp);

constinit DEFINE_RAW_SPINLOCK(cmci_discover_lock);

inline constexpr u64 CMCI_THRESHOLD = 1;

// The hardware side of whether CMCI is usable on this CPU.
bool real_capable(int *banks)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return false;
	// The CMCI entry is LVT 6: the local APIC must report that many.
	if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
		return false;
	u64 cap;
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	const int count = static_cast<int>(cap & MCG_BANKCNT_MASK);
	*banks = count < static_cast<int>(MAX_NR_BANKS) ? count : static_cast<int>(MAX_NR_BANKS);
	return (cap & MCG_CMCI_P) != 0;
}

u64 real_read_ctl2(int bank)
{
	u64 val;
	rdmsrl(MSR_IA32_MCx_CTL2(bank), val);
	return val;
}

void real_write_ctl2(int bank, u64 val)
{
	wrmsrl(MSR_IA32_MCx_CTL2(bank), val);
}

constexpr struct mce_cmci_ops real_cmci_ops = {real_capable, real_read_ctl2, real_write_ctl2};

} // namespace

extern "C" {
constinit const struct mce_cmci_ops *mce_cmci = &real_cmci_ops;
}

namespace {

bool cmci_supported(int *banks)
{
	if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
		return false;
	return mce_cmci->capable(banks);
}

// Takes over every bank not owned yet whose interrupt this CPU can switch
// on, and stops polling it.
void cmci_discover_locked(int banks)
{
	lockdep_assert_held(&cmci_discover_lock);
	mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
	bool bios_wrong_thresh = false;
	for (int i = 0; i < banks; i++) {
		if (test_bit(i, owned))
			continue;
		if (test_bit(i, &mce_banks_ce_disabled))
			continue;
		u64 val = mce_cmci->read_ctl2(i);
		if (val & MCI_CTL2_CMCI_EN) {
			// Another CPU owns the bank.
			__clear_bit(i, owned);
			__clear_bit(i, this_cpu_ptr(&mce_poll_banks));
			continue;
		}
		bool threshold_replaced = false;
		if (!mca_cfg.bios_cmci_threshold) {
			val &= ~MCI_CTL2_CMCI_THRESHOLD_MASK;
			val |= CMCI_THRESHOLD;
		} else if (!(val & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
			val |= CMCI_THRESHOLD;
			threshold_replaced = true;
		}
		val |= MCI_CTL2_CMCI_EN;
		mce_cmci->write_ctl2(i, val);
		val = mce_cmci->read_ctl2(i);
		if (val & MCI_CTL2_CMCI_EN) {
			__set_bit(i, owned);
			__clear_bit(i, this_cpu_ptr(&mce_poll_banks));
			if (threshold_replaced)
				bios_wrong_thresh = true;
		} else {
			WARN_ON(!test_bit(i, this_cpu_ptr(&mce_poll_banks)));
		}
	}
	static bool reported;
	if (mca_cfg.bios_cmci_threshold && bios_wrong_thresh && !reported) {
		reported = true;
		printk(KERN_INFO "bios_cmci_threshold: Some banks do not have valid thresholds set\n");
		printk(KERN_INFO "bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
	}
}

void cmci_discover(int banks)
{
	RawSpinLockIrqSaveGuard guard(cmci_discover_lock);
	cmci_discover_locked(banks);
}

// Ends this CPU's storm: the banks the storm silenced (owned, interrupt
// off) are given up and discovered again, which switches the interrupt
// back on for every bank it can take (the same ones, unless another CPU
// took one over in between). A bank it owns with the interrupt on was
// taken during the storm (a processor going down, CMCI switched back on)
// and stays owned: given up, its own enable bit would read as another
// owner's, and nobody would own or poll it. Under one hold of the lock,
// so that no discovery elsewhere sees a bank neither owned nor enabled.
void cmci_storm_end(int banks)
{
	RawSpinLockIrqSaveGuard guard(cmci_discover_lock);
	mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
	for (int i = 0; i < banks; i++)
		if (test_bit(i, owned) && !(mce_cmci->read_ctl2(i) & MCI_CTL2_CMCI_EN))
			__clear_bit(i, owned);
	cmci_discover_locked(banks);
}

void cmci_storm_disable_banks()
{
	RawSpinLockIrqSaveGuard guard(cmci_discover_lock);
	const mce_banks_t owned = *this_cpu_ptr(&mce_banks_owned);
	for (int i = 0; i < static_cast<int>(MAX_NR_BANKS); i++) {
		if (!(owned & (1UL << i)))
			continue;
		mce_cmci->write_ctl2(i, mce_cmci->read_ctl2(i) & ~MCI_CTL2_CMCI_EN);
	}
}

// Counts one interrupt; true when it made this CPU enter a storm.
bool cmci_storm_detect()
{
	if (*this_cpu_ptr(&cmci_storm_state) != CmciStorm::none)
		return true;
	storm_window w{*this_cpu_ptr(&cmci_time_stamp), *this_cpu_ptr(&cmci_storm_cnt)};
	const bool storm = storm_count(w, jiffies);
	*this_cpu_ptr(&cmci_time_stamp) = w.stamp;
	*this_cpu_ptr(&cmci_storm_cnt) = w.count;
	if (!storm)
		return false;
	cmci_storm_disable_banks();
	*this_cpu_ptr(&cmci_storm_state) = CmciStorm::active;
	const int r = atomic_add_return(1, &cmci_storm_on_cpus);
	mce_timer_kick(CMCI_POLL_INTERVAL);
	if (r == 1)
		printk(KERN_NOTICE "CMCI storm detected: switching to poll mode\n");
	return true;
}

} // namespace

extern "C" {

constinit atomic_t cmci_storm_on_cpus;

void intel_threshold_interrupt(void)
{
	if (cmci_storm_detect())
		return;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
	mce_notify_irq();
}

void mce_intel_cmci_poll(void)
{
	if (*this_cpu_ptr(&cmci_storm_state) == CmciStorm::none)
		return;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

void mce_intel_hcpu_update(unsigned long cpu)
{
	if (per_cpu(cmci_storm_state, cpu) == CmciStorm::active)
		atomic_dec(&cmci_storm_on_cpus);
	per_cpu(cmci_storm_state, cpu) = CmciStorm::none;
}

unsigned long mce_intel_adjust_timer(unsigned long interval)
{
	if (interval < CMCI_POLL_INTERVAL)
		return interval;
	switch (*this_cpu_ptr(&cmci_storm_state)) {
	case CmciStorm::active:
		*this_cpu_ptr(&cmci_storm_state) = CmciStorm::subsided;
		if (atomic_sub_return(1, &cmci_storm_on_cpus) == 0)
			printk(KERN_NOTICE "CMCI storm subsided: switching to interrupt mode\n");
		[[fallthrough]];
	case CmciStorm::subsided:
		// Interrupt mode returns only once no CPU is in a storm.
		if (!atomic_read(&cmci_storm_on_cpus)) {
			*this_cpu_ptr(&cmci_storm_state) = CmciStorm::none;
			int banks;
			if (cmci_supported(&banks))
				cmci_storm_end(banks);
			cmci_recheck();
		}
		return CMCI_POLL_INTERVAL;
	case CmciStorm::none:
		break;
	}
	return interval;
}

void cmci_recheck(void)
{
	int banks;
	if (!mce_available(this_cpu_ptr(&cpu_info)) || !cmci_supported(&banks))
		return;
	IrqSaveGuard irqs;
	machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

// Switches CMCI off for every bank this CPU owns and gives them up; they
// are not put back into the polled set.
void cmci_clear(void)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	RawSpinLockIrqSaveGuard guard(cmci_discover_lock);
	mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
	for (int i = 0; i < banks; i++) {
		if (!test_bit(i, owned))
			continue;
		mce_cmci->write_ctl2(i, mce_cmci->read_ctl2(i) & ~MCI_CTL2_CMCI_EN);
		__clear_bit(i, owned);
	}
}

void cmci_disable_bank(int bank)
{
	int banks;
	if (!cmci_supported(&banks))
		return;
	RawSpinLockIrqSaveGuard guard(cmci_discover_lock);
	mce_banks_t *owned = this_cpu_ptr(&mce_banks_owned);
	if (!test_bit(bank, owned))
		return;
	mce_cmci->write_ctl2(bank, mce_cmci->read_ctl2(bank) & ~MCI_CTL2_CMCI_EN);
	__clear_bit(bank, owned);
}

void cmci_reenable(void)
{
	int banks;
	if (cmci_supported(&banks))
		cmci_discover(banks);
}

void cmci_rediscover(void)
{
	cmci_reenable();
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
	intel_init_thermal(c);
	int banks;
	if (!cmci_supported(&banks))
		return;
	mce_threshold_vector = intel_threshold_interrupt;
	cmci_discover(banks);
	apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
	cmci_recheck();
}

} // extern "C"
