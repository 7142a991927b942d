// The uncore MSR box types of the client processors (Nehalem and
// Westmere, Sandy Bridge and Ivy Bridge) and of the two-socket servers
// (Sandy Bridge-EP, Ivy Bridge-EP): registers, control values, formats,
// aliases, constraints and the filter registers their C-boxes and power
// control units share between events.
#include <asm/msr.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/spinlock.h>

#include "perf_event_intel_uncore.h"

namespace {

// ---- Register numbers --------------------------------------------------------------------

constexpr u32 NHM_UNC_PERF_GLOBAL_CTL = 0x391;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_PC_ALL = 0xff;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_FC = 1ULL << 32;
constexpr u64 NHM_UNC_FIXED_CTR_CTL_EN = 1;

constexpr u32 SNB_UNC_PERF_GLOBAL_CTL = 0x391;
constexpr u64 SNB_UNC_GLOBAL_CTL_CORE_ALL = 0xf;
constexpr u64 SNB_UNC_GLOBAL_CTL_EN = 1ULL << 29;


constexpr u32 SNBEP_C0_MSR_PMON_BOX_FILTER = 0xd14;
constexpr u32 SNBEP_CBO_MSR_OFFSET = 0x20;
constexpr u32 SNBEP_PCU_MSR_PMON_BOX_FILTER = 0xc34;
// The Ivy Bridge-EP C-box filter is 64 bits wide: its high half is a
// second register this far above the first.
constexpr u32 IVT_CBOX_FILTER_HIGH_OFFSET = 6;

// ---- Operations --------------------------------------------------------------------------

void uncore_msr_disable_event(struct intel_uncore_box *, struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), 0);
}

// Nehalem and Westmere client.
void nhm_uncore_msr_disable_box(struct intel_uncore_box *) { wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, 0); }

void nhm_uncore_msr_enable_box(struct intel_uncore_box *)
{
	wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, NHM_UNC_GLOBAL_CTL_EN_PC_ALL | NHM_UNC_GLOBAL_CTL_EN_FC);
}

void nhm_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->idx < UNCORE_PMC_IDX_FIXED)
		wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
	else
		wrmsrl(static_cast<u32>(hwc->config_base), NHM_UNC_FIXED_CTR_CTL_EN);
}

// Sandy Bridge and Ivy Bridge client.
void snb_uncore_msr_init_box(struct intel_uncore_box *box)
{
	if (box->pmu->pmu_idx == 0)
		wrmsrl(SNB_UNC_PERF_GLOBAL_CTL, SNB_UNC_GLOBAL_CTL_EN | SNB_UNC_GLOBAL_CTL_CORE_ALL);
}

void snb_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->idx < UNCORE_PMC_IDX_FIXED)
		wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
	else
		wrmsrl(static_cast<u32>(hwc->config_base), UNCORE_CTL_EN);
}

// The servers: reset, freeze and unfreeze through the box control.
template <u64 InitValue>
void server_msr_init_box(struct intel_uncore_box *box)
{
	const unsigned int msr = uncore_msr_box_ctl(box);
	if (msr)
		wrmsrl(msr, InitValue);
}

template <bool Freeze>
void snbep_uncore_msr_freeze_box(struct intel_uncore_box *box)
{
	const unsigned int msr = uncore_msr_box_ctl(box);
	if (!msr)
		return;
	u64 config;
	rdmsrl(msr, config);
	if (Freeze)
		config |= SNBEP_PMON_BOX_CTL_FRZ;
	else
		config &= ~SNBEP_PMON_BOX_CTL_FRZ;
	wrmsrl(msr, config);
}

void snbep_uncore_msr_disable_event(struct intel_uncore_box *, struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), event->hw.config);
}

void snbep_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->extra_reg.idx != EXTRA_REG_NONE)
		wrmsrl(hwc->extra_reg.reg, uncore_shared_reg_config(box, 0));
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
}

void ivt_cbox_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
		const u64 filter = uncore_shared_reg_config(box, 0);
		wrmsrl(hwc->extra_reg.reg, filter & 0xffffffffULL);
		wrmsrl(hwc->extra_reg.reg + IVT_CBOX_FILTER_HIGH_OFFSET, filter >> 32);
	}
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
}

// ---- C-box filters ------------------------------------------------------------------------

// The fields a filter value is made of; each event asks for a set of them.
constexpr int CBOX_FILTER_FIELDS = 5;
constexpr int CBOX_FIELD_REF_BITS = 6;

u64 snbep_cbox_filter_mask(int fields)
{
	u64 mask = 0;
	if (fields & 0x1)
		mask |= 0x1f;
	if (fields & 0x2)
		mask |= 0x3fc00;
	if (fields & 0x4)
		mask |= 0x7c0000;
	if (fields & 0x8)
		mask |= 0xff800000;
	return mask;
}

u64 ivt_cbox_filter_mask(int fields)
{
	u64 mask = 0;
	if (fields & 0x1)
		mask |= 0x1f;
	if (fields & 0x2)
		mask |= 0x1e0;
	if (fields & 0x4)
		mask |= 0x7e0000;
	if (fields & 0x8)
		mask |= 0xffff00000000ULL;
	if (fields & 0x10)
		mask |= 0x1ff0000000000000ULL;
	return mask;
}

int field_users(const struct intel_uncore_extra_reg *er, int field)
{
	return (atomic_read(&er->ref) >> (field * CBOX_FIELD_REF_BITS)) & ((1 << CBOX_FIELD_REF_BITS) - 1);
}

struct event_constraint *cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event,
					     u64 (*cbox_filter_mask)(int fields))
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (reg1->idx == EXTRA_REG_NONE)
		return nullptr;
	struct intel_uncore_extra_reg *er = &box->shared_regs[0];
	int taken = 0;
	bool conflict = false;
	{
		RawSpinLockIrqSaveGuard guard(er->lock);
		for (int i = 0; i < CBOX_FILTER_FIELDS; i++) {
			if (!(reg1->idx & (1 << i)))
				continue;
			if (!uncore_box_is_fake(box) && (reg1->alloc & (1 << i)))
				continue;
			const u64 mask = cbox_filter_mask(1 << i);
			if (field_users(er, i) && ((er->config ^ reg1->config) & mask)) {
				conflict = true;
				break;
			}
			atomic_add(1 << (i * CBOX_FIELD_REF_BITS), &er->ref);
			er->config = (er->config & ~mask) | (reg1->config & mask);
			taken |= 1 << i;
		}
	}
	if (conflict) {
		for (int i = 0; i < CBOX_FILTER_FIELDS; i++)
			if (taken & (1 << i))
				atomic_sub(1 << (i * CBOX_FIELD_REF_BITS), &er->ref);
		return &constraint_empty;
	}
	if (!uncore_box_is_fake(box))
		reg1->alloc |= taken;
	return nullptr;
}

void snbep_cbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (uncore_box_is_fake(box))
		return;
	struct intel_uncore_extra_reg *er = &box->shared_regs[0];
	for (int i = 0; i < CBOX_FILTER_FIELDS; i++)
		if (reg1->alloc & (1 << i))
			atomic_sub(1 << (i * CBOX_FIELD_REF_BITS), &er->ref);
	reg1->alloc = 0;
}

struct event_constraint *snbep_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	return cbox_get_constraint(box, event, snbep_cbox_filter_mask);
}

struct event_constraint *ivt_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	return cbox_get_constraint(box, event, ivt_cbox_filter_mask);
}

constinit struct extra_reg snbep_uncore_cbox_extra_regs[] = {
	UNCORE_EXTRA_REG(0x80000, 0x80000, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x1),
	UNCORE_EXTRA_REG(0x0334, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x0534, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x0934, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x4334, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x6),
	UNCORE_EXTRA_REG(0x4534, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x6),
	UNCORE_EXTRA_REG(0x4934, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x6),
	UNCORE_EXTRA_REG(0x4134, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x6),
	UNCORE_EXTRA_REG(0x0135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x0335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x0136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x0336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xa),
	UNCORE_EXTRA_REG(0x4335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xa),
	UNCORE_EXTRA_REG(0x4136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xa),
	UNCORE_EXTRA_REG(0x4336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xa),
	UNCORE_EXTRA_REG(0x4435, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4835, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4a35, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x5035, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4436, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4836, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4a36, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x4037, 0x40ff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG_END(),
};

constinit struct extra_reg ivt_uncore_cbox_extra_regs[] = {
	UNCORE_EXTRA_REG(0x80000, 0x80000, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x1),
	UNCORE_EXTRA_REG(0x1031, 0x10ff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x2),
	UNCORE_EXTRA_REG(0x1134, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x0334, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x0534, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x0934, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x4),
	UNCORE_EXTRA_REG(0x4134, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xc),
	UNCORE_EXTRA_REG(0x5134, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xc),
	UNCORE_EXTRA_REG(0x4334, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xc),
	UNCORE_EXTRA_REG(0x4534, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xc),
	UNCORE_EXTRA_REG(0x4934, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0xc),
	UNCORE_EXTRA_REG(0x0135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x0335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x2135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x2335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x8135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x8335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x0136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x0336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x2136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x2336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x8136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x8336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x10),
	UNCORE_EXTRA_REG(0x4135, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x18),
	UNCORE_EXTRA_REG(0x4335, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x18),
	UNCORE_EXTRA_REG(0x4136, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x18),
	UNCORE_EXTRA_REG(0x4336, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x18),
	UNCORE_EXTRA_REG(0x4435, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4835, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4a35, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x5035, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4436, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4836, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4a36, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x5036, 0xffff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG(0x4037, 0x40ff, SNBEP_C0_MSR_PMON_BOX_FILTER, 0x8),
	UNCORE_EXTRA_REG_END(),
};

int cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event, const struct extra_reg *table,
		   u64 (*cbox_filter_mask)(int fields))
{
	int fields = 0;
	for (const struct extra_reg *er = table; er->msr; er++)
		if (er->event == (event->hw.config & er->config_mask))
			fields |= er->idx;
	if (!fields)
		return 0;
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	reg1->reg = SNBEP_C0_MSR_PMON_BOX_FILTER + SNBEP_CBO_MSR_OFFSET * static_cast<unsigned int>(box->pmu->pmu_idx);
	reg1->config = event->attr.config1 & cbox_filter_mask(fields);
	reg1->idx = fields;
	return 0;
}

int snbep_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
	return cbox_hw_config(box, event, snbep_uncore_cbox_extra_regs, snbep_cbox_filter_mask);
}

int ivt_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
	return cbox_hw_config(box, event, ivt_uncore_cbox_extra_regs, ivt_cbox_filter_mask);
}

// ---- Power-control-unit bands -----------------------------------------------------------

constexpr u64 PCU_BAND_EVENT_FIRST = 0x0b;
constexpr int PCU_BANDS = 4;

int snbep_pcu_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
	const u64 ev_sel = event->hw.config & 0xff;
	if (ev_sel < PCU_BAND_EVENT_FIRST || ev_sel >= PCU_BAND_EVENT_FIRST + PCU_BANDS)
		return 0;
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	reg1->reg = SNBEP_PCU_MSR_PMON_BOX_FILTER;
	reg1->idx = static_cast<int>(ev_sel - PCU_BAND_EVENT_FIRST);
	reg1->config = event->attr.config1 & (0xffULL << (reg1->idx * 8));
	return 0;
}

// The band value moved from band `from` to band `to`.
u64 pcu_band_value(u64 value, int from, int to)
{
	return to > from ? value << (8 * (to - from)) : value >> (8 * (from - to));
}

struct event_constraint *snbep_pcu_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
		return nullptr;
	struct intel_uncore_extra_reg *er = &box->shared_regs[0];
	int idx = reg1->idx;
	for (;;) {
		const u64 mask = 0xffULL << (idx * 8);
		const u64 config1 = pcu_band_value(reg1->config, reg1->idx, idx);
		bool ok = false;
		{
			RawSpinLockIrqSaveGuard guard(er->lock);
			const int users = (atomic_read(&er->ref) >> (idx * 8)) & 0xff;
			if (!users || !((er->config ^ config1) & mask)) {
				atomic_add(1 << (idx * 8), &er->ref);
				er->config = (er->config & ~mask) | (config1 & mask);
				ok = true;
			}
		}
		if (ok)
			break;
		idx = (idx + 1) % PCU_BANDS;
		if (idx == reg1->idx)
			return &constraint_empty;
	}
	if (!uncore_box_is_fake(box)) {
		if (idx != reg1->idx) {
			// The event moves to the free band: its event select and
			// its band value follow.
			event->hw.config = event->hw.config - static_cast<u64>(reg1->idx) + static_cast<u64>(idx);
			reg1->config = pcu_band_value(reg1->config, reg1->idx, idx);
			reg1->idx = idx;
		}
		reg1->alloc = 1;
	}
	return nullptr;
}

void snbep_pcu_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (uncore_box_is_fake(box) || !reg1->alloc)
		return;
	atomic_sub(1 << (reg1->idx * 8), &box->shared_regs[0].ref);
	reg1->alloc = 0;
}

// ---- Operation tables ---------------------------------------------------------------------

constinit const struct intel_uncore_ops nhm_uncore_msr_ops = {
	nullptr, nhm_uncore_msr_disable_box, nhm_uncore_msr_enable_box, uncore_msr_disable_event,
	nhm_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

constinit const struct intel_uncore_ops snb_uncore_msr_ops = {
	snb_uncore_msr_init_box, nullptr, nullptr, uncore_msr_disable_event,
	snb_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

constinit const struct intel_uncore_ops snbep_uncore_msr_ops = {
	server_msr_init_box<SNBEP_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	snbep_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

constinit const struct intel_uncore_ops snbep_uncore_cbox_ops = {
	server_msr_init_box<SNBEP_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	snbep_uncore_msr_enable_event, uncore_msr_read_counter, snbep_cbox_hw_config,
	snbep_cbox_get_constraint, snbep_cbox_put_constraint,
};

constinit const struct intel_uncore_ops snbep_uncore_pcu_ops = {
	server_msr_init_box<SNBEP_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	snbep_uncore_msr_enable_event, uncore_msr_read_counter, snbep_pcu_hw_config,
	snbep_pcu_get_constraint, snbep_pcu_put_constraint,
};

constinit const struct intel_uncore_ops ivt_uncore_msr_ops = {
	server_msr_init_box<IVT_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	snbep_uncore_msr_enable_event, uncore_msr_read_counter, nullptr, nullptr, nullptr,
};

constinit const struct intel_uncore_ops ivt_uncore_pcu_ops = {
	server_msr_init_box<IVT_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	snbep_uncore_msr_enable_event, uncore_msr_read_counter, snbep_pcu_hw_config,
	snbep_pcu_get_constraint, snbep_pcu_put_constraint,
};

constinit const struct intel_uncore_ops ivt_uncore_cbox_ops = {
	server_msr_init_box<IVT_PMON_BOX_CTL_INT>, snbep_uncore_msr_freeze_box<true>,
	snbep_uncore_msr_freeze_box<false>, snbep_uncore_msr_disable_event,
	ivt_cbox_enable_event, uncore_msr_read_counter, ivt_cbox_hw_config,
	ivt_cbox_get_constraint, snbep_cbox_put_constraint,
};

// ---- Formats and aliases ------------------------------------------------------------------

constinit format_attr format_attr_tid_en = UNCORE_FORMAT("tid_en", "config:19");
constinit format_attr format_attr_cmask5 = UNCORE_FORMAT("cmask", "config:24-28");
constinit format_attr format_attr_cmask8 = UNCORE_FORMAT("cmask", "config:24-31");
constinit format_attr format_attr_thresh5 = UNCORE_FORMAT("thresh", "config:24-28");
constinit format_attr format_attr_occ_sel = UNCORE_FORMAT("occ_sel", "config:14-15");
constinit format_attr format_attr_occ_invert = UNCORE_FORMAT("occ_invert", "config:30");
constinit format_attr format_attr_occ_edge = UNCORE_FORMAT("occ_edge", "config:31");
constinit format_attr format_attr_filter_tid = UNCORE_FORMAT("filter_tid", "config1:0-4");
constinit format_attr format_attr_filter_nid = UNCORE_FORMAT("filter_nid", "config1:10-17");
constinit format_attr format_attr_filter_state = UNCORE_FORMAT("filter_state", "config1:18-22");
constinit format_attr format_attr_filter_opc = UNCORE_FORMAT("filter_opc", "config1:23-31");
constinit format_attr format_attr_filter_link = UNCORE_FORMAT("filter_link", "config1:5-8");
constinit format_attr format_attr_filter_state2 = UNCORE_FORMAT("filter_state", "config1:17-22");
constinit format_attr format_attr_filter_nid2 = UNCORE_FORMAT("filter_nid", "config1:32-47");
constinit format_attr format_attr_filter_opc2 = UNCORE_FORMAT("filter_opc", "config1:52-60");
constinit format_attr format_attr_filter_band0 = UNCORE_FORMAT("filter_band0", "config1:0-7");
constinit format_attr format_attr_filter_band1 = UNCORE_FORMAT("filter_band1", "config1:8-15");
constinit format_attr format_attr_filter_band2 = UNCORE_FORMAT("filter_band2", "config1:16-23");
constinit format_attr format_attr_filter_band3 = UNCORE_FORMAT("filter_band3", "config1:24-31");

constinit struct attribute *nhm_uncore_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,  &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,   &format_attr_cmask8.attr.attr, nullptr,
};
constinit struct attribute *snb_uncore_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,  &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,   &format_attr_cmask5.attr.attr, nullptr,
};
constinit struct attribute *snbep_uncore_ubox_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,   &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,   &format_attr_thresh5.attr.attr, nullptr,
};
constinit struct attribute *snbep_uncore_cbox_formats_attr[] = {
	&uncore_format_event.attr.attr,        &uncore_format_umask.attr.attr,       &uncore_format_edge.attr.attr,
	&format_attr_tid_en.attr.attr,       &uncore_format_inv.attr.attr,         &uncore_format_thresh8.attr.attr,
	&format_attr_filter_tid.attr.attr,   &format_attr_filter_nid.attr.attr,  &format_attr_filter_state.attr.attr,
	&format_attr_filter_opc.attr.attr,   nullptr,
};
constinit struct attribute *ivt_uncore_cbox_formats_attr[] = {
	&uncore_format_event.attr.attr,        &uncore_format_umask.attr.attr,        &uncore_format_edge.attr.attr,
	&format_attr_tid_en.attr.attr,       &uncore_format_thresh8.attr.attr,      &format_attr_filter_tid.attr.attr,
	&format_attr_filter_link.attr.attr,  &format_attr_filter_state2.attr.attr, &format_attr_filter_nid2.attr.attr,
	&format_attr_filter_opc2.attr.attr,  nullptr,
};
constinit struct attribute *snbep_uncore_pcu_formats_attr[] = {
	&uncore_format_event_ext.attr.attr,     &format_attr_occ_sel.attr.attr,      &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,           &format_attr_thresh5.attr.attr,      &format_attr_occ_invert.attr.attr,
	&format_attr_occ_edge.attr.attr,      &format_attr_filter_band0.attr.attr, &format_attr_filter_band1.attr.attr,
	&format_attr_filter_band2.attr.attr,  &format_attr_filter_band3.attr.attr, nullptr,
};
constinit struct attribute *ivt_uncore_pcu_formats_attr[] = {
	&uncore_format_event_ext.attr.attr,     &format_attr_occ_sel.attr.attr,      &uncore_format_edge.attr.attr,
	&format_attr_thresh5.attr.attr,       &format_attr_occ_invert.attr.attr,   &format_attr_occ_edge.attr.attr,
	&format_attr_filter_band0.attr.attr,  &format_attr_filter_band1.attr.attr, &format_attr_filter_band2.attr.attr,
	&format_attr_filter_band3.attr.attr,  nullptr,
};

constinit const struct attribute_group nhm_uncore_format_group = format_group(nhm_uncore_formats_attr);
constinit const struct attribute_group snb_uncore_format_group = format_group(snb_uncore_formats_attr);
constinit const struct attribute_group snbep_uncore_ubox_format_group = format_group(snbep_uncore_ubox_formats_attr);
constinit const struct attribute_group snbep_uncore_cbox_format_group = format_group(snbep_uncore_cbox_formats_attr);
constinit const struct attribute_group ivt_uncore_cbox_format_group = format_group(ivt_uncore_cbox_formats_attr);
constinit const struct attribute_group snbep_uncore_pcu_format_group = format_group(snbep_uncore_pcu_formats_attr);
constinit const struct attribute_group ivt_uncore_pcu_format_group = format_group(ivt_uncore_pcu_formats_attr);

constinit struct uncore_event_desc nhm_uncore_events[] = {
	UNCORE_EVENT_DESC("clockticks", "event=0xff,umask=0x00"),
	UNCORE_EVENT_DESC("qmc_writes_full_any", "event=0x2f,umask=0x0f"),
	UNCORE_EVENT_DESC("qmc_normal_reads_any", "event=0x2c,umask=0x0f"),
	UNCORE_EVENT_DESC("qhl_request_ioh_reads", "event=0x20,umask=0x01"),
	UNCORE_EVENT_DESC("qhl_request_ioh_writes", "event=0x20,umask=0x02"),
	UNCORE_EVENT_DESC("qhl_request_remote_reads", "event=0x20,umask=0x04"),
	UNCORE_EVENT_DESC("qhl_request_remote_writes", "event=0x20,umask=0x08"),
	UNCORE_EVENT_DESC("qhl_request_local_reads", "event=0x20,umask=0x10"),
	UNCORE_EVENT_DESC("qhl_request_local_writes", "event=0x20,umask=0x20"),
	UNCORE_EVENT_DESC_END(),
};

constinit struct uncore_event_desc snb_uncore_events[] = {
	UNCORE_EVENT_DESC("clockticks", "event=0xff,umask=0x00"),
	UNCORE_EVENT_DESC_END(),
};

// ---- Constraints -------------------------------------------------------------------------

constinit struct event_constraint snb_uncore_cbox_constraints[] = {
	UNCORE_EVENT_CONSTRAINT(0x80, 0x1),
	UNCORE_EVENT_CONSTRAINT(0x83, 0x1),
	EVENT_CONSTRAINT_END(),
};

constinit struct event_constraint snbep_uncore_cbox_constraints[] = {
	UNCORE_EVENT_CONSTRAINT(0x01, 0x1), UNCORE_EVENT_CONSTRAINT(0x02, 0x3), UNCORE_EVENT_CONSTRAINT(0x04, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x05, 0x3), UNCORE_EVENT_CONSTRAINT(0x07, 0x3), UNCORE_EVENT_CONSTRAINT(0x09, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x11, 0x1), UNCORE_EVENT_CONSTRAINT(0x12, 0x3), UNCORE_EVENT_CONSTRAINT(0x13, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x1b, 0xc), UNCORE_EVENT_CONSTRAINT(0x1c, 0xc), UNCORE_EVENT_CONSTRAINT(0x1d, 0xc),
	UNCORE_EVENT_CONSTRAINT(0x1e, 0xc), UNCORE_EVENT_CONSTRAINT(0x1f, 0xe, true),
	UNCORE_EVENT_CONSTRAINT(0x21, 0x3), UNCORE_EVENT_CONSTRAINT(0x23, 0x3), UNCORE_EVENT_CONSTRAINT(0x31, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x32, 0x3), UNCORE_EVENT_CONSTRAINT(0x33, 0x3), UNCORE_EVENT_CONSTRAINT(0x34, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x35, 0x3), UNCORE_EVENT_CONSTRAINT(0x36, 0x1), UNCORE_EVENT_CONSTRAINT(0x37, 0x3),
	UNCORE_EVENT_CONSTRAINT(0x38, 0x3), UNCORE_EVENT_CONSTRAINT(0x39, 0x3), UNCORE_EVENT_CONSTRAINT(0x3b, 0x1),
	EVENT_CONSTRAINT_END(),
};

// ---- Types -------------------------------------------------------------------------------

} // namespace

extern "C" {

constinit struct intel_uncore_type nhm_uncore = with_events(
	with_fixed(make_type("", 8, 1, 48, 0x3b0, 0x3c0, 0xff84ffff, &nhm_uncore_msr_ops, &nhm_uncore_format_group),
		   0x394, 0x395, 48),
	nhm_uncore_events);

constinit struct intel_uncore_type snb_uncore_cbox = with_events(
	with_constraints(with_single_fixed(with_box(
		with_fixed(make_type("cbox", 2, 4, 44, 0x706, 0x700, 0x1f84ffff, &snb_uncore_msr_ops,
				     &snb_uncore_format_group),
			   0x395, 0x394, 48),
		0, 0x10, 0)),
		snb_uncore_cbox_constraints),
	snb_uncore_events);

constinit struct intel_uncore_type snbep_uncore_ubox = with_fixed(
	make_type("ubox", 2, 1, 44, 0xc16, 0xc10, 0x1f84ffff, &snbep_uncore_msr_ops, &snbep_uncore_ubox_format_group),
	0xc09, 0xc08, 48);

constinit struct intel_uncore_type snbep_uncore_cbox = with_constraints(
	with_box(make_type("cbox", 4, 8, 44, 0xd16, 0xd10, 0xff8cffff, &snbep_uncore_cbox_ops,
			   &snbep_uncore_cbox_format_group),
		 0xd04, 0x20, 1),
	snbep_uncore_cbox_constraints);

constinit struct intel_uncore_type snbep_uncore_pcu = with_box(
	make_type("pcu", 4, 1, 48, 0xc36, 0xc30, 0xdfa4c0ff, &snbep_uncore_pcu_ops, &snbep_uncore_pcu_format_group),
	0xc24, 0, 1);

constinit struct intel_uncore_type ivt_uncore_ubox = with_fixed(
	make_type("ubox", 2, 1, 44, 0xc16, 0xc10, 0x1f04ffff, &ivt_uncore_msr_ops, &snbep_uncore_ubox_format_group),
	0xc09, 0xc08, 48);

constinit struct intel_uncore_type ivt_uncore_cbox = with_constraints(
	with_box(make_type("cbox", 4, 15, 44, 0xd16, 0xd10, 0xff0cffff, &ivt_uncore_cbox_ops,
			   &ivt_uncore_cbox_format_group),
		 0xd04, 0x20, 1),
	snbep_uncore_cbox_constraints);

constinit struct intel_uncore_type ivt_uncore_pcu = with_box(
	make_type("pcu", 4, 1, 48, 0xc36, 0xc30, 0xdf24c0ff, &ivt_uncore_pcu_ops, &ivt_uncore_pcu_format_group),
	0xc24, 0, 1);

constinit struct intel_uncore_type *nhm_msr_uncores[] = {&nhm_uncore, nullptr};
constinit struct intel_uncore_type *snb_msr_uncores[] = {&snb_uncore_cbox, nullptr};
constinit struct intel_uncore_type *snbep_msr_uncores[] = {&snbep_uncore_ubox, &snbep_uncore_cbox, &snbep_uncore_pcu,
							   nullptr};
constinit struct intel_uncore_type *ivt_msr_uncores[] = {&ivt_uncore_ubox, &ivt_uncore_cbox, &ivt_uncore_pcu, nullptr};

} // extern "C"
