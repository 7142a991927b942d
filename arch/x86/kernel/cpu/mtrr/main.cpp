// The MTRR core: reference-counted variable registers, requests checked
// against the registers in use, and every change made on all CPUs at once
// in a stop-machine rendezvous. Also the boot-CPU set-up, the copy of the
// boot CPU's state onto every other CPU as it starts or resumes, and the
// write-combining helper for drivers.
//
// Lock order: CPU hotplug held off, then mtrr_mutex; the register writes
// themselves run inside stop-machine, so no CPU runs with a different
// register set while a change is in flight.
#include "mtrr.h"

#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>
#include <varno/syscore_ops.h>

using namespace mtrr_rules;

extern "C" {
// Set on the boot CPU before other CPUs exist; read-only after.
constinit const struct mtrr_ops *mtrr_if = nullptr;
constinit unsigned int num_var_ranges = 0;
constinit unsigned long size_or_mask = 0;
constinit unsigned long size_and_mask = 0;
// Per register, the references taken on it; mtrr_mutex.
constinit unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES] = {};
// Serialises every change of the registers and of their counts.
constinit DEFINE_MUTEX(mtrr_mutex);
}

// The vendor interfaces by vendor number, filled by set_mtrr_ops; only the
// generic one exists on this system. (The table hides the record's name
// in this file: the record is named `struct mtrr_ops` here.)
static constinit const struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM] = {};

namespace {

constinit bool changed_by_mtrr_cleanup = false;
// Set while secondary CPUs come up in a batch: they are synchronised
// once at its end instead of one by one.
constinit bool mtrr_aps_delayed_init = false;

constexpr unsigned int MTRR_ALL_REGISTERS = ~0U;
constexpr int MTRR_TO_PHYS_WC_OFFSET = 1000;

constexpr unsigned int PCI_CLASS_BRIDGE_HOST_CODE = 0x060000;
constexpr u16 PCI_VENDOR_ID_SERVERWORKS = 0x1166;
constexpr u16 PCI_DEVICE_ID_SERVERWORKS_LE = 0x0009;
constexpr u16 PCI_DEVICE_ID_INTEL_82451NX = 0x84ca;

// Runs on every CPU with all of them stopped.
int mtrr_rendezvous_handler(void *info)
{
	const set_mtrr_data *data = static_cast<const set_mtrr_data *>(info);
	if (data->smp_reg != MTRR_ALL_REGISTERS)
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	else if (mtrr_aps_delayed_init || !cpu_online(smp_processor_id()))
		mtrr_if->set_all();
	return 0;
}

// One register (or, with reg all ones, the saved state) onto every CPU.
void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	set_mtrr_data data{base, size, reg, type};
	stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

// From a CPU being brought up: it copies the saved state while the CPUs
// called out wait.
void set_mtrr_from_inactive_cpu()
{
	set_mtrr_data data{0, 0, MTRR_ALL_REGISTERS, 0};
	stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, &cpu_callout_mask);
}

// Chipsets that corrupt data under write-combining.
bool have_wrcomb()
{
	if (struct pci_dev *dev = pci_get_class(PCI_CLASS_BRIDGE_HOST_CODE, nullptr)) {
		bool broken = false;
		if (dev->vendor == PCI_VENDOR_ID_SERVERWORKS && dev->device == PCI_DEVICE_ID_SERVERWORKS_LE &&
		    dev->revision <= 5) {
			printk(KERN_INFO "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
			broken = true;
		}
		if (dev->vendor == PCI_VENDOR_ID_INTEL && dev->device == PCI_DEVICE_ID_INTEL_82451NX) {
			printk(KERN_INFO "mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
			broken = true;
		}
		pci_dev_put(dev);
		if (broken)
			return false;
	}
	return mtrr_if->have_wrcomb && mtrr_if->have_wrcomb();
}

var_range_pages get_reg(unsigned int reg)
{
	var_range_pages r{};
	mtrr_if->get(reg, &r.base, &r.size, &r.type);
	return r;
}

int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (MTRR_PAGE_SIZE - 1)) || (size & (MTRR_PAGE_SIZE - 1))) {
		printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
		pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

void set_num_var_ranges()
{
	u32 config = 0, dummy;
	if (use_intel())
		rdmsr(MSR_MTRRcap, config, dummy);
	else if (mtrr_if && mtrr_if->vendor == X86_VENDOR_AMD)
		config = 2;
	num_var_ranges = config & 0xff;
}

void init_table()
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		mtrr_usage_table[i] = 1;
}

// Suspend and resume of the vendor interfaces other than the generic one,
// whose registers the saved state does not hold.
struct mtrr_saved_range {
	mtrr_type ltype;
	unsigned long lbase;
	unsigned long lsize;
};
constinit mtrr_saved_range mtrr_value[MTRR_MAX_VAR_RANGES] = {};

int mtrr_save()
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		mtrr_if->get(i, &mtrr_value[i].lbase, &mtrr_value[i].lsize, &mtrr_value[i].ltype);
	return 0;
}

void mtrr_restore()
{
	for (unsigned int i = 0; i < num_var_ranges; i++)
		if (mtrr_value[i].lsize)
			set_mtrr(i, mtrr_value[i].lbase, mtrr_value[i].lsize, mtrr_value[i].ltype);
}

constinit struct syscore_ops mtrr_syscore_ops = {{nullptr, nullptr}, mtrr_save, mtrr_restore, nullptr};

int __init mtrr_init_finialize()
{
	if (!mtrr_if)
		return 0;
	if (use_intel()) {
		if (!changed_by_mtrr_cleanup)
			mtrr_state_warn();
		return 0;
	}
	register_syscore_ops(&mtrr_syscore_ops);
	return 0;
}

} // namespace

arch_initcall(mtrr_init_finialize);

extern "C" {

bool mtrr_changed_by_cleanup(void)
{
	return changed_by_mtrr_cleanup;
}

void set_mtrr_ops(const struct mtrr_ops *ops)
{
	if (ops->vendor < X86_VENDOR_NUM)
		mtrr_ops[ops->vendor] = ops;
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_if)
		return -ENXIO;
	if (int error = mtrr_if->validate_add_page(base, size, type))
		return error;
	// The reserved types fault when written and would leave a saved
	// state that no CPU holds.
	if (type >= MTRR_NUM_TYPES || type_is_reserved(type)) {
		printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		printk(KERN_WARNING "mtrr: zero sized request\n");
		return -EINVAL;
	}
	if ((base | (base + size - 1)) & size_or_mask) {
		printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	OnlineCpusGuard hotplug;
	MutexGuard guard(mtrr_mutex);
	const mtrr_type ltype = static_cast<mtrr_type>(type);
	const add_plan plan = plan_add(get_reg, num_var_ranges, base, size, ltype);
	switch (plan.action) {
	case add_action::overlap: {
		const var_range_pages r = get_reg(static_cast<unsigned int>(plan.reg));
		printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size,
		       r.base, r.size);
		return -EINVAL;
	}
	case add_action::type_mismatch: {
		const var_range_pages r = get_reg(static_cast<unsigned int>(plan.reg));
		printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
		       mtrr_attrib_to_str(r.type), mtrr_attrib_to_str(ltype));
		return -EINVAL;
	}
	case add_action::reuse:
		if (increment)
			++mtrr_usage_table[plan.reg];
		return plan.reg;
	case add_action::take_free:
		break;
	}

	const int replace = plan.reg;
	const int i = mtrr_if->get_free_region(base, size, replace);
	if (i < 0) {
		printk(KERN_INFO "mtrr: no more MTRRs available\n");
		return i;
	}
	set_mtrr(static_cast<unsigned int>(i), base, size, ltype);
	if (replace < 0) {
		mtrr_usage_table[i] = 1;
		return i;
	}
	// The new register takes over the references of the one it encloses.
	mtrr_usage_table[i] = mtrr_usage_table[replace];
	if (increment)
		mtrr_usage_table[i]++;
	if (replace != i) {
		set_mtrr(static_cast<unsigned int>(replace), 0, 0, 0);
		mtrr_usage_table[replace] = 0;
	}
	return i;
}
EXPORT_SYMBOL(mtrr_add_page);

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (int error = mtrr_check(base, size))
		return error;
	return mtrr_add_page(base >> MTRR_PAGE_SHIFT, size >> MTRR_PAGE_SHIFT, type, increment);
}
EXPORT_SYMBOL(mtrr_add);

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_if)
		return -ENXIO;

	OnlineCpusGuard hotplug;
	MutexGuard guard(mtrr_mutex);
	const unsigned int max = num_var_ranges;
	if (reg < 0) {
		for (unsigned int i = 0; i < max; i++) {
			const var_range_pages r = get_reg(i);
			if (r.base == base && r.size == size) {
				reg = static_cast<int>(i);
				break;
			}
		}
		if (reg < 0) {
			pr_debug("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			return -EINVAL;
		}
	}
	if (static_cast<unsigned int>(reg) >= max) {
		printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
		return -EINVAL;
	}
	if (!get_reg(static_cast<unsigned int>(reg)).size) {
		printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
		return -EINVAL;
	}
	if (mtrr_usage_table[reg] < 1) {
		printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
		return -EINVAL;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr(static_cast<unsigned int>(reg), 0, 0, 0);
	return reg;
}
EXPORT_SYMBOL(mtrr_del_page);

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (int error = mtrr_check(base, size))
		return error;
	return mtrr_del_page(reg, base >> MTRR_PAGE_SHIFT, size >> MTRR_PAGE_SHIFT);
}
EXPORT_SYMBOL(mtrr_del);

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (pat_enabled)
		return 0;
	const int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		printk(KERN_WARNING "Failed to add WC MTRR for [%p-%p]; performance may suffer.",
		       reinterpret_cast<void *>(base), reinterpret_cast<void *>(base + size - 1));
		return ret;
	}
	return ret + MTRR_TO_PHYS_WC_OFFSET;
}
EXPORT_SYMBOL(arch_phys_wc_add);

void arch_phys_wc_del(int handle)
{
	if (handle < 1)
		return;
	WARN_ON(handle < MTRR_TO_PHYS_WC_OFFSET);
	if (handle >= MTRR_TO_PHYS_WC_OFFSET)
		mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
}
EXPORT_SYMBOL(arch_phys_wc_del);

int phys_wc_to_mtrr_index(int handle)
{
	return handle < MTRR_TO_PHYS_WC_OFFSET ? -1 : handle - MTRR_TO_PHYS_WC_OFFSET;
}
EXPORT_SYMBOL_GPL(phys_wc_to_mtrr_index);

void __init mtrr_bp_init(void)
{
	unsigned int phys_addr = 36;
	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		mtrr_if = &generic_mtrr_ops;
		const cpuinfo_x86 &c = boot_cpu_data;
		if (cpuid_eax(0x80000000) >= 0x80000008) {
			phys_addr = cpuid_eax(0x80000008) & 0xff;
			// Some Pentium 4 steppings report 40 bits but have 36.
			if (c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 0xf && c.x86_model == 0x3 &&
			    (c.x86_mask == 0x3 || c.x86_mask == 0x4))
				phys_addr = 36;
			const phys_masks m = masks_for_width(phys_addr);
			size_or_mask = m.size_or_mask;
			size_and_mask = m.size_and_mask;
		} else if (c.x86_vendor == X86_VENDOR_CENTAUR && c.x86 == 6) {
			phys_addr = 32;
			size_or_mask = masks_for_width(phys_addr).size_or_mask;
			size_and_mask = 0;
		} else {
			const phys_masks m = masks_for_width(phys_addr);
			size_or_mask = m.size_or_mask;
			size_and_mask = m.size_and_mask;
		}
	}
	if (!mtrr_if) {
		// Without MTRRs nothing else programs the PAT.
		pat_init();
		return;
	}
	set_num_var_ranges();
	init_table();
	if (!use_intel())
		return;
	get_mtrr_state();
	if (mtrr_cleanup(phys_addr)) {
		changed_by_mtrr_cleanup = true;
		mtrr_if->set_all();
	}
}

void mtrr_ap_init(void)
{
	if (!use_intel()) {
		// Without MTRRs nothing else programs the PAT.
		if (!mtrr_if)
			pat_init();
		return;
	}
	if (mtrr_aps_delayed_init)
		return;
	set_mtrr_from_inactive_cpu();
}

void mtrr_save_state(void)
{
	const unsigned int first_cpu = cpumask_first(cpu_online_mask);
	smp_call_function_single(static_cast<int>(first_cpu), mtrr_save_fixed_ranges, nullptr, 1);
}

void set_mtrr_aps_delayed_init(void)
{
	if (!use_intel())
		return;
	mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
	if (!use_intel() || !mtrr_aps_delayed_init)
		return;
	set_mtrr(MTRR_ALL_REGISTERS, 0, 0, 0);
	mtrr_aps_delayed_init = false;
}

void mtrr_bp_restore(void)
{
	if (!use_intel())
		return;
	mtrr_if->set_all();
}

} // extern "C"
