// The AMD IOMMU's performance counters: banks of 64-bit event counters in
// the register window of IOMMUs that report the "PC" feature, found in the
// PCI stage of the start-up and served to the performance events through
// the IOMMU that serves a device id.
//
// Test stand-in: QEMU's AMD IOMMU has no counter window. The simulated PMU
// (asm/pmu_sim.h, profile "amd-nb") switches on a bank of its own in its
// place, which serves every device id no real IOMMU serves: 2 banks of 4
// counters, each counter with its six 64-bit registers (counter, source,
// PASID, domain and device-id match, one reserved), answering the same
// offset checks as a real window. It exists only under that test profile.
#include "amd_iommu_types.h"

#include <asm/pmu_sim.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

using namespace amd_iommu_rules;

namespace {

constexpr u8 SIM_BANKS = 2;
constexpr u8 SIM_COUNTERS = 4;
constexpr unsigned int REGS_PER_COUNTER = CNTR_FUNCTION_MAX / 8 + 1;
// The offset check lets through every counter number of a bank below
// max_banks, and counters up to max_counters of bank max_banks.
constexpr unsigned int SIM_BANK_SLOTS = SIM_BANKS + 1;
constexpr unsigned int SIM_COUNTER_SLOTS = 16;
constexpr u8 COUNTER_SOURCE = 0x08;
constexpr u64 COUNTER_MASK = (1ULL << 48) - 1;

constinit bool standin_on = false;
// The stand-in answers as an IOMMU of its own; it has no registers.
constinit struct amd_iommu standin_iommu = {};
constinit DEFINE_RAW_SPINLOCK(standin_lock); // guards standin_bank
constinit u64 standin_bank[SIM_BANK_SLOTS][SIM_COUNTER_SLOTS][REGS_PER_COUNTER] = {};

struct amd_iommu *pc_iommu_for(u16 devid)
{
	if (amd_iommu_rlookup_table && devid <= amd_iommu_last_bdf && amd_iommu_rlookup_table[devid])
		return amd_iommu_rlookup_table[devid];
	return standin_on ? &standin_iommu : nullptr;
}

int standin_access(u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	if (bank >= SIM_BANK_SLOTS || cntr >= SIM_COUNTER_SLOTS)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(standin_lock);
	u64 &reg = standin_bank[bank][cntr][fxn / 8];
	if (is_write)
		reg = *value;
	else
		*value = reg;
	return 0;
}

int iommu_pc_get_set_reg_val(struct amd_iommu *iommu, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	switch (check_pc_reg(iommu->max_banks, iommu->max_counters, bank, cntr, fxn)) {
	case pc_reg_check::bad_function:
		WARN_ON(1);
		return -ENODEV;
	case pc_reg_check::out_of_range:
		return -EINVAL;
	case pc_reg_check::ok:
		break;
	}
	if (iommu == &standin_iommu)
		return standin_access(bank, cntr, fxn, value, is_write);
	const u32 offset = pc_reg_offset(bank, cntr, fxn);
	// Without the large window the counters are not mapped.
	if (offset + sizeof(u64) > iommu->mmio_phys_end)
		return -ENODEV;
	if (is_write) {
		iommu_writel(iommu, offset, static_cast<u32>(*value));
		iommu_writel(iommu, offset + 4, static_cast<u32>(*value >> 32));
	} else {
		const u64 high = iommu_readl(iommu, offset + 4);
		*value = (high << 32) | iommu_readl(iommu, offset);
	}
	return 0;
}

} // namespace

extern "C" {

void init_iommu_perf_ctr(struct amd_iommu *iommu)
{
	if (!iommu_feature(iommu, FEATURE_PC))
		return;
	amd_iommu_pc_present = true;
	// The test goes through the IOMMU that serves device id 0.
	u64 val = 0xabcd, val2 = 0;
	if (amd_iommu_pc_get_set_reg_val(0, 0, 0, 0, &val, true) || amd_iommu_pc_get_set_reg_val(0, 0, 0, 0, &val2, false) ||
	    val != val2) {
		pr_err("AMD-Vi: Unable to write to IOMMU perf counter.\n");
		amd_iommu_pc_present = false;
		return;
	}
	pr_info("AMD-Vi: IOMMU performance counters supported\n");
	// The test went through another IOMMU: this one's configuration
	// register lies in its window only when that is the large one.
	if (iommu->mmio_phys_end < MMIO_CNTR_CONF_OFFSET + sizeof(u32))
		return;
	const counter_config c = decode_counter_config(iommu_readl(iommu, MMIO_CNTR_CONF_OFFSET));
	iommu->max_banks = c.banks;
	iommu->max_counters = c.counters;
}

bool amd_iommu_pc_supported(void) { return amd_iommu_pc_present; }

u8 amd_iommu_pc_get_max_banks(u16 devid)
{
	const struct amd_iommu *iommu = pc_iommu_for(devid);
	return iommu ? iommu->max_banks : 0;
}

u8 amd_iommu_pc_get_max_counters(u16 devid)
{
	const struct amd_iommu *iommu = pc_iommu_for(devid);
	return iommu ? iommu->max_counters : 0;
}

int amd_iommu_pc_get_set_reg_val(u16 devid, u8 bank, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	if (!amd_iommu_pc_present)
		return -ENODEV;
	struct amd_iommu *iommu = pc_iommu_for(devid);
	if (WARN_ON(!iommu))
		return -ENODEV;
	return iommu_pc_get_set_reg_val(iommu, bank, cntr, fxn, value, is_write);
}

void pmu_sim_iommu_enable(void)
{
	standin_iommu.max_banks = SIM_BANKS;
	standin_iommu.max_counters = SIM_COUNTERS;
	standin_iommu.cap = 1u << IOMMU_CAP_EFR;
	standin_iommu.features = FEATURE_PC;
	standin_on = true;
	amd_iommu_pc_present = true;
}

int pmu_sim_iommu_count_events(u8 bank, u8 cntr, u64 n)
{
	if (!standin_on || bank >= SIM_BANKS || cntr >= SIM_COUNTERS)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(standin_lock);
	if (standin_bank[bank][cntr][COUNTER_SOURCE / 8])
		standin_bank[bank][cntr][0] = (standin_bank[bank][cntr][0] + n) & COUNTER_MASK;
	return 0;
}

} // extern "C"

EXPORT_SYMBOL(amd_iommu_pc_supported);
EXPORT_SYMBOL(amd_iommu_pc_get_max_banks);
EXPORT_SYMBOL(amd_iommu_pc_get_max_counters);
EXPORT_SYMBOL(amd_iommu_pc_get_set_reg_val);

