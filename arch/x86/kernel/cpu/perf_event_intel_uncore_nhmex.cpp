// The uncore MSR boxes of Nehalem-EX and Westmere-EX. Counters are paired
// with their controls; events enable through bit 22 or bit 0 by box. The
// B-box and S-box events share one match/mask configuration per box; the
// M-box and R-box share many configuration registers whose fields are
// given out between events, moving an event to an equivalent field when
// its own is taken (the arithmetic is in the rules header).
#include <asm/msr.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/spinlock.h>

#include "perf_event_intel_uncore.h"
#include "perf_event_intel_uncore_nhmex_rules.h"

using namespace nhmex_rules;

extern "C" {
// Set on Nehalem-EX: the FVC field layout and the M-box aliases.
constinit bool uncore_nhmex = false;
}

namespace {

constexpr u32 NHMEX_U_MSR_PMON_GLOBAL_CTL = 0xc00;
constexpr u64 NHMEX_U_PMON_GLOBAL_EN_ALL = 0x10000000ULL;
constexpr u64 NHMEX_PMON_CTL_EN_BIT0 = 1;
constexpr u64 NHMEX_PMON_BOX_FIXED_EN = 1ULL << 31;
constexpr u32 NHMEX_B0_MSR_MATCH = 0xe45;
constexpr u32 NHMEX_B1_MSR_MATCH = 0xe4d;
constexpr u32 NHMEX_S0_MSR_MM_CFG = 0xe48;
constexpr u32 NHMEX_S1_MSR_MM_CFG = 0xe58;
constexpr u64 NHMEX_S_PMON_MM_CFG_EN = 1ULL << 63;
constexpr u32 NHMEX_M0_MSR_ADDR_MATCH_BASE = 0xe54;
constexpr u32 NHMEX_M1_MSR_ADDR_MATCH_BASE = 0xe5c;
constexpr u32 NHMEX_M_BOX_OFFSET = 0x40;
constexpr u32 NHMEX_R_MSR_PORTN_IPERF_CFG0 = 0xe04;
constexpr u32 NHMEX_R_MSR_PORTN_IPERF_CFG1 = 0xe24;
constexpr u32 NHMEX_R_MSR_PORTN_QLX_CFG_LOW = 0xe0c;
constexpr u32 NHMEX_R_MSR_PORTN_QLX_CFG_HIGH = 0xe28;
constexpr u32 NHMEX_R_MSR_PORTN_XBR_SET1 = 0xe60;
constexpr u32 NHMEX_R_MSR_PORTN_XBR_SET2 = 0xe70;

fvc_layout fvc() { return uncore_nhmex ? NHMEX_FVC : WSMEX_FVC; }

// ---- Common box operations ---------------------------------------------------------------

void nhmex_uncore_msr_init_box(struct intel_uncore_box *) { wrmsrl(NHMEX_U_MSR_PMON_GLOBAL_CTL, NHMEX_U_PMON_GLOBAL_EN_ALL); }

u64 nhmex_box_enable_bits(const struct intel_uncore_box *box)
{
	u64 bits = (1ULL << uncore_num_counters(box)) - 1;
	if (box->pmu->type->fixed_ctl)
		bits |= NHMEX_PMON_BOX_FIXED_EN;
	return bits;
}

template <bool Enable>
void nhmex_uncore_msr_switch_box(struct intel_uncore_box *box)
{
	const unsigned int msr = uncore_msr_box_ctl(box);
	if (!msr)
		return;
	u64 config;
	rdmsrl(msr, config);
	if (Enable)
		config |= nhmex_box_enable_bits(box);
	else
		config &= ~nhmex_box_enable_bits(box);
	wrmsrl(msr, config);
}

void nhmex_uncore_msr_disable_event(struct intel_uncore_box *, struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), 0);
}

void nhmex_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= UNCORE_PMC_IDX_FIXED)
		wrmsrl(static_cast<u32>(hwc->config_base), NHMEX_PMON_CTL_EN_BIT0);
	else if (box->pmu->type->event_mask & NHMEX_PMON_CTL_EN_BIT0)
		wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
	else
		wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}

// ---- B-box and S-box ---------------------------------------------------------------------

// An event of the B-box or S-box that matches keeps config1 and config2
// for the match registers of its box, the first of which is reg; the
// box's enable writes them.
void nhmex_take_match_regs(struct perf_event *event, unsigned int reg)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	reg1->reg = reg;
	reg1->idx = 0;
	reg1->config = event->attr.config1;
	event->hw.branch_reg.config = event->attr.config2;
}

int nhmex_bbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
	if (bbox_uses_match(event->hw.config))
		nhmex_take_match_regs(event, box->pmu->pmu_idx == 0 ? NHMEX_B0_MSR_MATCH : NHMEX_B1_MSR_MATCH);
	return 0;
}

void nhmex_bbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
		wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
		wrmsrl(hwc->extra_reg.reg + 1, hwc->branch_reg.config);
	}
	wrmsrl(static_cast<u32>(hwc->config_base), (hwc->config & 0x3e) | NHMEX_PMON_CTL_EN_BIT0);
}

int nhmex_sbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
	if (!(event->hw.config & 0xff))
		nhmex_take_match_regs(event, box->pmu->pmu_idx == 0 ? NHMEX_S0_MSR_MM_CFG : NHMEX_S1_MSR_MM_CFG);
	return 0;
}

void nhmex_sbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
		wrmsrl(hwc->extra_reg.reg, 0);
		wrmsrl(hwc->extra_reg.reg + 1, hwc->extra_reg.config);
		wrmsrl(hwc->extra_reg.reg + 2, hwc->branch_reg.config);
		wrmsrl(hwc->extra_reg.reg, NHMEX_S_PMON_MM_CFG_EN);
	}
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | UNCORE_CTL_EN);
}

// ---- M-box -------------------------------------------------------------------------------

struct mbox_extra_reg {
	u64 value;
	u64 mask;
	u32 msr;
	int idx;
};

constexpr u64 INC_SEL_MASK = 0x3e80;
constexpr u64 SET_FLAG_SEL_MASK = 0x380080;

constinit const mbox_extra_reg nhmex_uncore_mbox_extra_regs[] = {
	{0x0000, INC_SEL_MASK, 0xca5, EXTRA_REG_NHMEX_M_DSP},
	{0x0800, INC_SEL_MASK, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR},
	{0x0a00, INC_SEL_MASK, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR},
	{0x1200, INC_SEL_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
	{0x1400, INC_SEL_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
	{0x1400, INC_SEL_MASK, 0xcaa, EXTRA_REG_NHMEX_M_PLD},
	{0x1600, INC_SEL_MASK, 0xcaa, EXTRA_REG_NHMEX_M_PLD},
	{0x1a00, INC_SEL_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
	{0x1c00, INC_SEL_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
	{0x1e00, INC_SEL_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
	{0x2000, INC_SEL_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
	{0x2c00, INC_SEL_MASK, 0xca9, EXTRA_REG_NHMEX_M_PGT},
	{0x000080, SET_FLAG_SEL_MASK, 0xca5, EXTRA_REG_NHMEX_M_DSP},
	{0x080080, SET_FLAG_SEL_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
	{0x280080, SET_FLAG_SEL_MASK, 0xca9, EXTRA_REG_NHMEX_M_PGT},
	{0x300080, SET_FLAG_SEL_MASK, 0xca7, EXTRA_REG_NHMEX_M_MAP},
};

// Both slots empty.
constexpr int MBOX_NO_SLOTS = (MBOX_SLOT_EMPTY << 8) | MBOX_SLOT_EMPTY;

int nhmex_mbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
	int idx = MBOX_NO_SLOTS;
	unsigned int reg = 0;
	bool matched = false;
	for (const mbox_extra_reg &er : nhmex_uncore_mbox_extra_regs) {
		if ((event->hw.config & er.mask) != er.value)
			continue;
		const unsigned int msr = er.msr + NHMEX_M_BOX_OFFSET * static_cast<unsigned int>(box->pmu->pmu_idx);
		if (WARN_ON_ONCE(msr >= 0xffff || er.idx >= 0xff))
			return -EINVAL;
		int shared = er.idx;
		if (shared == EXTRA_REG_NHMEX_M_ZDP_CTL_FVC)
			shared += static_cast<int>(((event->hw.config >> 9) & 0x1f) - NHMEX_M_FVC_INC_SEL_FIRST);
		const int slot = er.idx == EXTRA_REG_NHMEX_M_PLD ? 1 : 0;
		if (slot == 0 && mbox_slot_idx(idx, 0) != MBOX_SLOT_EMPTY) {
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
		idx = mbox_set_slot_idx(idx, slot, shared);
		reg = mbox_set_slot_reg(reg, slot, msr);
		matched = true;
	}
	if (!matched)
		return 0;
	reg1->idx = idx;
	reg1->reg = reg;
	reg1->config = event->attr.config1;
	if (mbox_slot_idx(idx, 0) != MBOX_SLOT_EMPTY && mbox_slot_idx(idx, 1) != MBOX_SLOT_EMPTY) {
		reg2->idx = EXTRA_REG_NHMEX_M_FILTER;
		reg2->reg = box->pmu->pmu_idx == 0 ? NHMEX_M0_MSR_ADDR_MATCH_BASE : NHMEX_M1_MSR_ADDR_MATCH_BASE;
		reg2->config = (event->attr.config2 & NHMEX_M_FILTER_EN) ? event->attr.config2 : ~0ULL;
	}
	return 0;
}

bool nhmex_mbox_get_shared_reg(struct intel_uncore_box *box, int idx, u64 config)
{
	if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
		struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
		RawSpinLockIrqSaveGuard guard(er->lock);
		if (atomic_read(&er->ref) && er->config != config)
			return false;
		atomic_inc(&er->ref);
		er->config = config;
		return true;
	}
	const int field = idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
	if (WARN_ON_ONCE(field >= NHMEX_M_FVC_FIELDS))
		return false;
	struct intel_uncore_extra_reg *er = &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC];
	RawSpinLockIrqSaveGuard guard(er->lock);
	const int ref = atomic_read(&er->ref);
	if (!fvc_compatible(fvc(), er->config, config, field, ref != 0, fvc_users(ref, field) != 0))
		return false;
	atomic_add(fvc_user_unit(field), &er->ref);
	er->config = fvc_join(fvc(), er->config, config, field);
	return true;
}

void nhmex_mbox_put_shared_reg(struct intel_uncore_box *box, int idx)
{
	if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
		atomic_dec(&box->shared_regs[idx].ref);
		return;
	}
	atomic_sub(fvc_user_unit(idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC), &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC].ref);
}

// Takes slot 0 (as shared index idx0 with value config0), slot 1 and the
// filter; the bits of what it took (1, 2, 4), or -1 after giving back
// what it took when one of them is held with another value.
int nhmex_mbox_take(struct intel_uncore_box *box, struct perf_event *event, int idx0, u64 config0)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
	const bool fake = uncore_box_is_fake(box);
	const int idx1 = mbox_slot_idx(reg1->idx, 1);
	int taken = 0;
	bool failed = false;
	if (idx0 != MBOX_SLOT_EMPTY && (fake || !(reg1->alloc & 1))) {
		if (nhmex_mbox_get_shared_reg(box, idx0, config0))
			taken |= 1;
		else
			failed = true;
	}
	if (!failed && idx1 != MBOX_SLOT_EMPTY && (fake || !(reg1->alloc & 2))) {
		if (nhmex_mbox_get_shared_reg(box, idx1, mbox_slot_value(reg1->config, 1)))
			taken |= 2;
		else
			failed = true;
	}
	if (!failed && reg2->idx != EXTRA_REG_NONE && (fake || !reg2->alloc)) {
		if (nhmex_mbox_get_shared_reg(box, reg2->idx, reg2->config))
			taken |= 4;
		else
			failed = true;
	}
	if (!failed)
		return taken;
	if (taken & 1)
		nhmex_mbox_put_shared_reg(box, idx0);
	if (taken & 2)
		nhmex_mbox_put_shared_reg(box, idx1);
	if (taken & 4)
		nhmex_mbox_put_shared_reg(box, reg2->idx);
	return -1;
}

struct event_constraint *nhmex_mbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
	if (reg1->idx == EXTRA_REG_NONE)
		return nullptr;
	const int orig_idx0 = mbox_slot_idx(reg1->idx, 0);
	int idx0 = orig_idx0;
	u64 config0 = mbox_slot_value(reg1->config, 0);
	int taken;
	for (int tries = 0;; tries++) {
		taken = nhmex_mbox_take(box, event, idx0, config0);
		if (taken >= 0)
			break;
		// Only an FVC field may move, to each of the others in turn.
		if (idx0 < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC || orig_idx0 == MBOX_SLOT_EMPTY ||
		    tries + 1 >= NHMEX_M_FVC_FIELDS)
			return &constraint_empty;
		const int from = orig_idx0 - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
		const int to = (idx0 - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC + 1) % NHMEX_M_FVC_FIELDS;
		idx0 = EXTRA_REG_NHMEX_M_ZDP_CTL_FVC + to;
		config0 = fvc_move_value(fvc(), mbox_slot_value(reg1->config, 0), from, to);
	}
	if (uncore_box_is_fake(box))
		return nullptr;
	if (idx0 != orig_idx0) {
		// The event moves to the free field: its inc_sel and value
		// follow, and it keeps no second slot.
		const int from = orig_idx0 - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
		const int to = idx0 - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
		event->hw.config = fvc_move_config(event->hw.config, from, to);
		reg1->config = (reg1->config & ~0xffffffffULL) | config0;
		reg1->idx = mbox_set_slot_idx(mbox_set_slot_idx(reg1->idx, 0, idx0), 1, MBOX_SLOT_EMPTY);
	}
	reg1->alloc |= taken & 3;
	if (taken & 4)
		reg2->alloc = 1;
	return nullptr;
}

void nhmex_mbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
	if (uncore_box_is_fake(box))
		return;
	if (reg1->alloc & 1)
		nhmex_mbox_put_shared_reg(box, mbox_slot_idx(reg1->idx, 0));
	if (reg1->alloc & 2)
		nhmex_mbox_put_shared_reg(box, mbox_slot_idx(reg1->idx, 1));
	reg1->alloc = 0;
	if (reg2->alloc) {
		nhmex_mbox_put_shared_reg(box, reg2->idx);
		reg2->alloc = 0;
	}
}

u64 nhmex_mbox_shared_value(struct intel_uncore_box *box, int idx)
{
	return uncore_shared_reg_config(box, idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC ? idx : EXTRA_REG_NHMEX_M_ZDP_CTL_FVC);
}

void nhmex_mbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
	struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
	if (reg1->idx != EXTRA_REG_NONE) {
		for (int slot = 0; slot < 2; slot++) {
			const int idx = mbox_slot_idx(reg1->idx, slot);
			if (idx != MBOX_SLOT_EMPTY)
				wrmsrl(mbox_slot_reg(reg1->reg, slot), nhmex_mbox_shared_value(box, idx));
		}
	}
	if (reg2->idx != EXTRA_REG_NONE) {
		wrmsrl(reg2->reg, 0);
		if (reg2->config != ~0ULL) {
			wrmsrl(reg2->reg + 1, mbox_filter_match(reg2->config));
			wrmsrl(reg2->reg + 2, mbox_filter_mask(reg2->config));
			wrmsrl(reg2->reg, NHMEX_M_FILTER_EN);
		}
	}
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}

// ---- R-box -------------------------------------------------------------------------------

int nhmex_rbox_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
	const int e = rbox_event(event->hw.config);
	if (e >= NHMEX_R_EVENTS)
		return -EINVAL;
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	reg1->idx = e;
	reg1->config = event->attr.config1;
	const int p = rbox_position(e);
	if (p == 4 || p == 5) {
		event->hw.config |= event->attr.config & 0xffffffff00000000ULL;
		event->hw.branch_reg.config = event->attr.config2;
	}
	return 0;
}

bool nhmex_rbox_take(struct intel_uncore_box *box, struct perf_event *event, int e, u64 value)
{
	struct intel_uncore_extra_reg *er = &box->shared_regs[rbox_shared_index(e)];
	const int p = rbox_position(e);
	const u64 xbr = event->hw.config >> 32;
	const u64 mask2 = event->hw.branch_reg.config;
	RawSpinLockIrqSaveGuard guard(er->lock);
	const int ref = atomic_read(&er->ref);
	if (p == 2 || p == 3) {
		const int byte = p - 2;
		const u64 byte_mask = 0xffULL << (8 * byte);
		if (((ref >> (8 * byte)) & 0xff) && rbox_qlx_byte(er->config, e) != rbox_qlx_byte(value, e))
			return false;
		atomic_add(1 << (8 * byte), &er->ref);
		er->config = (er->config & ~byte_mask) | (value & byte_mask);
		return true;
	}
	if (p == 4 || p == 5) {
		if (ref && (er->config != xbr || er->config1 != value || er->config2 != mask2))
			return false;
		er->config = xbr;
		er->config1 = value;
		er->config2 = mask2;
	} else {
		if (ref && er->config != value)
			return false;
		er->config = value;
	}
	atomic_inc(&er->ref);
	return true;
}

struct event_constraint *nhmex_rbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
		return nullptr;
	int e = reg1->idx;
	u64 value = reg1->config;
	if (!nhmex_rbox_take(box, event, e, value)) {
		const int pair = rbox_pair(e);
		value = rbox_move_value(value, e, pair);
		e = pair;
		if (!nhmex_rbox_take(box, event, e, value))
			return &constraint_empty;
	}
	if (uncore_box_is_fake(box))
		return nullptr;
	if (e != reg1->idx) {
		event->hw.config = rbox_move_config(event->hw.config, reg1->idx, e);
		reg1->config = value;
		reg1->idx = e;
	}
	reg1->alloc = 1;
	return nullptr;
}

void nhmex_rbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
	if (uncore_box_is_fake(box) || !reg1->alloc)
		return;
	const int p = rbox_position(reg1->idx);
	struct intel_uncore_extra_reg *er = &box->shared_regs[rbox_shared_index(reg1->idx)];
	if (p == 2 || p == 3)
		atomic_sub(1 << (8 * (p - 2)), &er->ref);
	else
		atomic_dec(&er->ref);
	reg1->alloc = 0;
}

void nhmex_rbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
	const int e = reg1->idx;
	const unsigned int port = rbox_port(e, box->pmu->pmu_idx);
	const unsigned int x = 4 * port + (port >= 4 ? 0x10 : 0);
	switch (rbox_position(e)) {
	case 0:
		wrmsrl(NHMEX_R_MSR_PORTN_IPERF_CFG0 + port, reg1->config);
		break;
	case 1:
		wrmsrl(NHMEX_R_MSR_PORTN_IPERF_CFG1 + port, reg1->config);
		break;
	case 2:
	case 3:
		wrmsrl(port < 4 ? NHMEX_R_MSR_PORTN_QLX_CFG_LOW + port : NHMEX_R_MSR_PORTN_QLX_CFG_HIGH + port,
		       uncore_shared_reg_config(box, rbox_shared_index(e)));
		break;
	case 4:
	case 5: {
		const u32 base = rbox_position(e) == 4 ? NHMEX_R_MSR_PORTN_XBR_SET1 : NHMEX_R_MSR_PORTN_XBR_SET2;
		wrmsrl(base + x, hwc->config >> 32);
		wrmsrl(base + x + 1, reg1->config);
		wrmsrl(base + x + 2, hwc->branch_reg.config);
		break;
	}
	default:
		break;
	}
	wrmsrl(static_cast<u32>(hwc->config_base), (hwc->config & 0x3e) | NHMEX_PMON_CTL_EN_BIT0);
}

// ---- Tables ------------------------------------------------------------------------------

constexpr intel_uncore_ops nhmex_ops(void (*enable_event)(struct intel_uncore_box *, struct perf_event *),
				     int (*hw_config)(struct intel_uncore_box *, struct perf_event *),
				     struct event_constraint *(*get)(struct intel_uncore_box *, struct perf_event *),
				     void (*put)(struct intel_uncore_box *, struct perf_event *))
{
	return intel_uncore_ops{nhmex_uncore_msr_init_box,
				nhmex_uncore_msr_switch_box<false>,
				nhmex_uncore_msr_switch_box<true>,
				nhmex_uncore_msr_disable_event,
				enable_event,
				uncore_msr_read_counter,
				hw_config,
				get,
				put};
}

constinit const intel_uncore_ops nhmex_uncore_ops = nhmex_ops(nhmex_uncore_msr_enable_event, nullptr, nullptr, nullptr);
constinit const intel_uncore_ops nhmex_uncore_bbox_ops =
	nhmex_ops(nhmex_bbox_msr_enable_event, nhmex_bbox_hw_config, uncore_get_constraint, uncore_put_constraint);
constinit const intel_uncore_ops nhmex_uncore_sbox_ops =
	nhmex_ops(nhmex_sbox_msr_enable_event, nhmex_sbox_hw_config, uncore_get_constraint, uncore_put_constraint);
constinit const intel_uncore_ops nhmex_uncore_mbox_ops = nhmex_ops(
	nhmex_mbox_msr_enable_event, nhmex_mbox_hw_config, nhmex_mbox_get_constraint, nhmex_mbox_put_constraint);
constinit const intel_uncore_ops nhmex_uncore_rbox_ops = nhmex_ops(
	nhmex_rbox_msr_enable_event, nhmex_rbox_hw_config, nhmex_rbox_get_constraint, nhmex_rbox_put_constraint);

constinit format_attr format_attr_event5 = UNCORE_FORMAT("event", "config:1-5");
constinit format_attr format_attr_counter = UNCORE_FORMAT("counter", "config:6-7");
constinit format_attr format_attr_match = UNCORE_FORMAT("match", "config1:0-63");
constinit format_attr format_attr_mask = UNCORE_FORMAT("mask", "config2:0-63");
constinit format_attr format_attr_count_mode = UNCORE_FORMAT("count_mode", "config:2-3");
constinit format_attr format_attr_storage_mode = UNCORE_FORMAT("storage_mode", "config:4-5");
constinit format_attr format_attr_wrap_mode = UNCORE_FORMAT("wrap_mode", "config:6");
constinit format_attr format_attr_flag_mode = UNCORE_FORMAT("flag_mode", "config:7");
constinit format_attr format_attr_inc_sel = UNCORE_FORMAT("inc_sel", "config:9-13");
constinit format_attr format_attr_set_flag_sel = UNCORE_FORMAT("set_flag_sel", "config:19-21");
constinit format_attr format_attr_filter_cfg_en = UNCORE_FORMAT("filter_cfg_en", "config2:63");
constinit format_attr format_attr_filter_match = UNCORE_FORMAT("filter_match", "config2:0-33");
constinit format_attr format_attr_filter_mask = UNCORE_FORMAT("filter_mask", "config2:34-61");
constinit format_attr format_attr_dsp = UNCORE_FORMAT("dsp", "config1:0-31");
constinit format_attr format_attr_thr = UNCORE_FORMAT("thr", "config1:0-31");
constinit format_attr format_attr_fvc = UNCORE_FORMAT("fvc", "config1:0-31");
constinit format_attr format_attr_pgt = UNCORE_FORMAT("pgt", "config1:0-31");
constinit format_attr format_attr_map = UNCORE_FORMAT("map", "config1:0-31");
constinit format_attr format_attr_iss = UNCORE_FORMAT("iss", "config1:0-31");
constinit format_attr format_attr_pld = UNCORE_FORMAT("pld", "config1:32-63");
constinit format_attr format_attr_xbr_mm_cfg = UNCORE_FORMAT("xbr_mm_cfg", "config:32-63");
constinit format_attr format_attr_xbr_match = UNCORE_FORMAT("xbr_match", "config1:0-63");
constinit format_attr format_attr_xbr_mask = UNCORE_FORMAT("xbr_mask", "config2:0-63");
constinit format_attr format_attr_qlx_cfg = UNCORE_FORMAT("qlx_cfg", "config1:0-15");
constinit format_attr format_attr_iperf_cfg = UNCORE_FORMAT("iperf_cfg", "config1:0-31");

constinit struct attribute *nhmex_uncore_ubox_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_edge.attr.attr, nullptr};
constinit struct attribute *nhmex_uncore_cbox_formats_attr[] = {
	&uncore_format_event.attr.attr, &uncore_format_umask.attr.attr,   &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,   &uncore_format_thresh8.attr.attr, nullptr};
constinit struct attribute *nhmex_uncore_bbox_formats_attr[] = {
	&format_attr_event5.attr.attr, &format_attr_counter.attr.attr, &format_attr_match.attr.attr,
	&format_attr_mask.attr.attr, nullptr};
constinit struct attribute *nhmex_uncore_sbox_formats_attr[] = {
	&uncore_format_event.attr.attr,   &uncore_format_umask.attr.attr, &uncore_format_edge.attr.attr,
	&uncore_format_inv.attr.attr,     &uncore_format_thresh8.attr.attr, &format_attr_match.attr.attr,
	&format_attr_mask.attr.attr,    nullptr};
constinit struct attribute *nhmex_uncore_mbox_formats_attr[] = {
	&format_attr_count_mode.attr.attr,    &format_attr_storage_mode.attr.attr, &format_attr_wrap_mode.attr.attr,
	&format_attr_flag_mode.attr.attr,     &format_attr_inc_sel.attr.attr,      &format_attr_set_flag_sel.attr.attr,
	&format_attr_filter_cfg_en.attr.attr, &format_attr_filter_match.attr.attr, &format_attr_filter_mask.attr.attr,
	&format_attr_dsp.attr.attr,           &format_attr_thr.attr.attr,          &format_attr_fvc.attr.attr,
	&format_attr_pgt.attr.attr,           &format_attr_map.attr.attr,          &format_attr_iss.attr.attr,
	&format_attr_pld.attr.attr,           nullptr};
constinit struct attribute *nhmex_uncore_rbox_formats_attr[] = {
	&format_attr_event5.attr.attr,   &format_attr_xbr_mm_cfg.attr.attr, &format_attr_xbr_match.attr.attr,
	&format_attr_xbr_mask.attr.attr, &format_attr_qlx_cfg.attr.attr,    &format_attr_iperf_cfg.attr.attr,
	nullptr};

constinit const struct attribute_group nhmex_uncore_ubox_format_group = format_group(nhmex_uncore_ubox_formats_attr);
constinit const struct attribute_group nhmex_uncore_cbox_format_group = format_group(nhmex_uncore_cbox_formats_attr);
constinit const struct attribute_group nhmex_uncore_bbox_format_group = format_group(nhmex_uncore_bbox_formats_attr);
constinit const struct attribute_group nhmex_uncore_sbox_format_group = format_group(nhmex_uncore_sbox_formats_attr);
constinit const struct attribute_group nhmex_uncore_mbox_format_group = format_group(nhmex_uncore_mbox_formats_attr);
constinit const struct attribute_group nhmex_uncore_rbox_format_group = format_group(nhmex_uncore_rbox_formats_attr);

constinit struct uncore_event_desc nhmex_uncore_mbox_events[] = {
	UNCORE_EVENT_DESC("bbox_cmds_read", "inc_sel=0xd,fvc=0x2800"),
	UNCORE_EVENT_DESC("bbox_cmds_write", "inc_sel=0xd,fvc=0x2820"),
	UNCORE_EVENT_DESC_END(),
};
constinit struct uncore_event_desc wsmex_uncore_mbox_events[] = {
	UNCORE_EVENT_DESC("bbox_cmds_read", "inc_sel=0xd,fvc=0x5000"),
	UNCORE_EVENT_DESC("bbox_cmds_write", "inc_sel=0xd,fvc=0x5040"),
	UNCORE_EVENT_DESC_END(),
};
constinit struct uncore_event_desc nhmex_uncore_rbox_events[] = {
	UNCORE_EVENT_DESC("qpi0_flit_send", "event=0x0,iperf_cfg=0x80000000"),
	UNCORE_EVENT_DESC("qpi1_filt_send", "event=0x6,iperf_cfg=0x80000000"),
	UNCORE_EVENT_DESC("qpi0_idle_filt", "event=0x0,iperf_cfg=0x40000000"),
	UNCORE_EVENT_DESC("qpi1_idle_filt", "event=0x6,iperf_cfg=0x40000000"),
	UNCORE_EVENT_DESC("qpi0_date_response", "event=0x0,iperf_cfg=0xc4"),
	UNCORE_EVENT_DESC("qpi1_date_response", "event=0x6,iperf_cfg=0xc4"),
	UNCORE_EVENT_DESC_END(),
};
constinit struct uncore_event_desc nhmex_uncore_wbox_events[] = {
	UNCORE_EVENT_DESC("clockticks", "event=0xff,umask=0"),
	UNCORE_EVENT_DESC_END(),
};

constinit struct event_constraint nhmex_uncore_bbox_constraints[] = {
	make_constraint(0x00, 0x1, 0xc0),
	make_constraint(0x40, 0x2, 0xc0),
	make_constraint(0x80, 0x4, 0xc0),
	make_constraint(0xc0, 0x8, 0xc0),
	EVENT_CONSTRAINT_END(),
};

constinit const unsigned int nhmex_cbox_msr_offsets[] = {0x0, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x240, 0x2c0};

constexpr intel_uncore_type nhmex_type(const char *name, int counters, int boxes, unsigned int perf_ctr,
				       unsigned int event_ctl, unsigned int event_mask, unsigned int box_ctl,
				       unsigned int msr_offset, unsigned int shared, const intel_uncore_ops *ops,
				       const attribute_group *format)
{
	intel_uncore_type t = with_box(make_type(name, counters, boxes, 48, perf_ctr, event_ctl, event_mask, ops, format),
				       box_ctl, msr_offset, shared);
	t.pair_ctr_ctl = 1;
	return t;
}

constexpr intel_uncore_type unpaired(intel_uncore_type t)
{
	t.pair_ctr_ctl = 0;
	return t;
}

constexpr intel_uncore_type with(intel_uncore_type t, event_constraint *c, uncore_event_desc *d)
{
	t.constraints = c;
	t.event_descs = d;
	return t;
}

constexpr intel_uncore_type with_cbox_offsets(intel_uncore_type t)
{
	t.msr_offsets = nhmex_cbox_msr_offsets;
	return t;
}

constexpr intel_uncore_type with_wbox_fixed(intel_uncore_type t)
{
	t.fixed_ctr = 0x394;
	t.fixed_ctl = 0x395;
	t.fixed_ctr_bits = 48;
	return t;
}

} // namespace

extern "C" {

constinit struct intel_uncore_type nhmex_uncore_ubox = unpaired(nhmex_type(
	"ubox", 1, 1, 0xc11, 0xc10, 0x400ff, 0xc00, 0, 0, &nhmex_uncore_ops, &nhmex_uncore_ubox_format_group));
constinit struct intel_uncore_type nhmex_uncore_cbox = with_cbox_offsets(nhmex_type(
	"cbox", 6, 10, 0xd11, 0xd10, 0xff84ffff, 0xd00, 0, 0, &nhmex_uncore_ops, &nhmex_uncore_cbox_format_group));
constinit struct intel_uncore_type nhmex_uncore_bbox =
	with(nhmex_type("bbox", 4, 2, 0xc31, 0xc30, 0xfe, 0xc20, 0x40, 1, &nhmex_uncore_bbox_ops,
			&nhmex_uncore_bbox_format_group),
	     nhmex_uncore_bbox_constraints, nullptr);
constinit struct intel_uncore_type nhmex_uncore_sbox = nhmex_type(
	"sbox", 4, 2, 0xc51, 0xc50, 0xff84ffff, 0xc40, 0x80, 1, &nhmex_uncore_sbox_ops, &nhmex_uncore_sbox_format_group);
constinit struct intel_uncore_type nhmex_uncore_mbox =
	with(nhmex_type("mbox", 6, 2, 0xcb1, 0xcb0, 0x383efc, 0xca0, 0x40, 8, &nhmex_uncore_mbox_ops,
			&nhmex_uncore_mbox_format_group),
	     nullptr, nhmex_uncore_mbox_events);
constinit struct intel_uncore_type nhmex_uncore_rbox =
	with(nhmex_type("rbox", 8, 2, 0xe11, 0xe10, 0x3e, 0xe00, 0x20, 20, &nhmex_uncore_rbox_ops,
			&nhmex_uncore_rbox_format_group),
	     nullptr, nhmex_uncore_rbox_events);
constinit struct intel_uncore_type nhmex_uncore_wbox = with_wbox_fixed(
	with(nhmex_type("wbox", 4, 1, 0xc91, 0xc90, 0xff84ffff, 0xc80, 0, 0, &nhmex_uncore_ops,
			&nhmex_uncore_cbox_format_group),
	     nullptr, nhmex_uncore_wbox_events));

constinit struct intel_uncore_type *nhmex_msr_uncores[] = {
	&nhmex_uncore_ubox, &nhmex_uncore_cbox, &nhmex_uncore_bbox, &nhmex_uncore_sbox,
	&nhmex_uncore_mbox, &nhmex_uncore_rbox, &nhmex_uncore_wbox, nullptr,
};

void nhmex_uncore_select_westmere_ex(void) { nhmex_uncore_mbox.event_descs = wsmex_uncore_mbox_events; }

} // extern "C"
