// The simulated PMU's uncore boxes (see asm/pmu_sim.h): a test-and-run
// layer, not part of this kernel's design. With a profile active, the MSR
// boxes of the processor model QEMU emulates answer from a register store
// kept per package, as the hardware shares them between the package's
// cores: every register of the model's box ranges reads back what was
// last written (0 at first), and each write goes to the layer's write log.
// Counters move only when driven: pmu_sim_uncore_count_events adds N to a
// counter whose control has its enable bit set, wrapping at its width.
// Box freeze and the global enables are not modelled.
#include <asm/msr.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

namespace {

struct msr_range {
	u32 first;
	u32 last;
};

// The uncore MSR ranges by processor model.
struct model_ranges {
	u8 models[4];
	msr_range ranges[4];
};

constinit const model_ranges uncore_models[] = {
	// Nehalem and Westmere client: global control, fixed counter and
	// control, eight counters, eight controls.
	{{26, 30, 37, 44}, {{0x391, 0x391}, {0x394, 0x395}, {0x3b0, 0x3b7}, {0x3c0, 0x3c7}}},
	// Sandy Bridge and Ivy Bridge client: global control, fixed, C-boxes.
	{{42, 58, 0, 0}, {{0x391, 0x391}, {0x394, 0x395}, {0x700, 0x73f}, {0, 0}}},
	// Sandy Bridge-EP and Ivy Bridge-EP: U-box, power control, C-boxes.
	{{45, 62, 0, 0}, {{0xc08, 0xc3f}, {0xd00, 0xeff}, {0, 0}, {0, 0}}},
	// Nehalem-EX and Westmere-EX: every box, the W-box fixed counter.
	{{46, 47, 0, 0}, {{0xc00, 0xfff}, {0x394, 0x395}, {0, 0}, {0, 0}}},
};

constexpr unsigned int SIM_PACKAGES = 2;
constexpr unsigned int SIM_REGS = 512;

struct reg_slot {
	u32 msr; // 0: free
	u64 value;
};

constinit DEFINE_RAW_SPINLOCK(store_lock); // guards store
constinit reg_slot store[SIM_PACKAGES][SIM_REGS] = {};

const model_ranges *ranges_of_model()
{
	if (!pmu_sim_active())
		return nullptr;
	for (const model_ranges &m : uncore_models)
		for (u8 model : m.models)
			if (model && model == boot_cpu_data.x86_model)
				return &m;
	return nullptr;
}

bool modelled(u32 msr)
{
	const model_ranges *m = ranges_of_model();
	if (!m)
		return false;
	for (const msr_range &r : m->ranges)
		if (r.first && msr >= r.first && msr <= r.last)
			return true;
	return false;
}

// The slot of a register in this package's store, made on first use;
// nullptr when the store is full. Called with store_lock held.
reg_slot *slot_locked(u32 msr, bool create)
{
	lockdep_assert_held(&store_lock);
	const unsigned int package = cpu_data(smp_processor_id()).phys_proc_id % SIM_PACKAGES;
	reg_slot *free = nullptr;
	for (reg_slot &s : store[package]) {
		if (s.msr == msr)
			return &s;
		if (!s.msr && !free)
			free = &s;
	}
	if (!create || !free)
		return nullptr;
	free->msr = msr;
	free->value = 0;
	return free;
}

} // namespace

extern "C" bool pmu_sim_uncore_read(u32 msr, u64 *value)
{
	if (!modelled(msr))
		return false;
	RawSpinLockIrqSaveGuard guard(store_lock);
	const reg_slot *s = slot_locked(msr, false);
	*value = s ? s->value : 0;
	return true;
}

extern "C" bool pmu_sim_uncore_write(u32 msr, u64 value)
{
	if (!modelled(msr))
		return false;
	RawSpinLockIrqSaveGuard guard(store_lock);
	reg_slot *s = slot_locked(msr, true);
	if (s)
		s->value = value;
	return true;
}

extern "C" int pmu_sim_uncore_count_events(const struct pmu_sim_uncore_counter *c, u64 n)
{
	if (!modelled(c->counter) || !modelled(c->control) || c->width == 0 || c->width > 64)
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(store_lock);
	const reg_slot *ctl = slot_locked(c->control, false);
	if (!ctl || !(ctl->value & c->enable))
		return 0;
	reg_slot *ctr = slot_locked(c->counter, true);
	if (!ctr)
		return -ENOSPC;
	const u64 mask = c->width == 64 ? ~0ULL : (1ULL << c->width) - 1;
	ctr->value = (ctr->value + n) & mask;
	return 0;
}
