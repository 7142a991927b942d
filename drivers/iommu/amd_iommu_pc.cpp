// The AMD IOMMU's performance-counter entry points in their smallest
// form. This kernel has no AMD IOMMU driver yet and QEMU emulates no AMD
// IOMMU; until the driver serves these entry points from the IOMMU's
// memory-mapped counter window, they answer from a counter bank of their
// own, which exists only when the simulated PMU (asm/pmu_sim.h, profile
// "amd-nb") switches it on: one IOMMU serving every device id, 2 banks of
// 4 counters, each counter with its six 64-bit registers (counter, source,
// PASID, domain and device-id match, one reserved). Without it the
// counters are absent.
#include <asm/pmu_sim.h>
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/spinlock.h>

namespace {

constexpr u8 SIM_BANKS = 2;
constexpr u8 SIM_COUNTERS = 4;
constexpr u8 MAX_FUNCTION = 0x28;
constexpr unsigned int REGS_PER_COUNTER = MAX_FUNCTION / 8 + 1;
constexpr u8 COUNTER_SOURCE = 0x08;
constexpr u64 COUNTER_MASK = (1ULL << 48) - 1;

constinit bool bank_present = false;
constinit DEFINE_RAW_SPINLOCK(bank_lock); // guards bank
constinit u64 bank[SIM_BANKS][SIM_COUNTERS][REGS_PER_COUNTER] = {};

} // namespace

extern "C" {

bool amd_iommu_pc_supported(void) { return bank_present; }

u8 amd_iommu_pc_get_max_banks(u16) { return bank_present ? SIM_BANKS : 0; }

u8 amd_iommu_pc_get_max_counters(u16) { return bank_present ? SIM_COUNTERS : 0; }

int amd_iommu_pc_get_set_reg_val(u16, u8 bank_nr, u8 cntr, u8 fxn, u64 *value, bool is_write)
{
	if (!bank_present)
		return -ENODEV;
	if (WARN_ON_ONCE(fxn > MAX_FUNCTION || (fxn & 7)))
		return -ENODEV;
	if (bank_nr >= SIM_BANKS || cntr >= SIM_COUNTERS)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(bank_lock);
	u64 &reg = bank[bank_nr][cntr][fxn / 8];
	if (is_write)
		reg = *value;
	else
		*value = reg;
	return 0;
}

void pmu_sim_iommu_enable(void) { bank_present = true; }

int pmu_sim_iommu_count_events(u8 bank_nr, u8 cntr, u64 n)
{
	if (!bank_present || bank_nr >= SIM_BANKS || cntr >= SIM_COUNTERS)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(bank_lock);
	if (bank[bank_nr][cntr][COUNTER_SOURCE / 8])
		bank[bank_nr][cntr][0] = (bank[bank_nr][cntr][0] + n) & COUNTER_MASK;
	return 0;
}

} // extern "C"
