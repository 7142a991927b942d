// The x86 performance-monitoring core: the "cpu" PMU over the processor's
// own counters. One vendor driver fills x86_pmu at boot; this file owns
// everything around it: event set-up and validation, constraints and the
// assignment of events to counters, programming and reading counters,
// the overflow NMI, start-up and hotplug, the sysfs files, user rdpmc and
// the control page, the register dump and the counter reservations.
//
// All counter state is per processor and changed only on its processor
// with the PMU disabled or interrupts off; the NMI handler may run at any
// point, which is why prev_count moves by compare-and-exchange and why
// `running` remembers counters that were stopped.
#include <asm/apic.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tsc.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/hardirq.h>
#include <varno/kprobes.h>

#include "perf_event.h"

extern "C" {
struct x86_pmu x86_pmu;
u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
struct event_constraint emptyconstraint = make_constraint(0, 0, 0);
struct event_constraint unconstrained;
}

DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);
// The last period programmed per counter, for the register dump.
static DEFINE_PER_CPU(u64[X86_PMC_IDX_MAX], pmc_prev_left);

// Live events of this PMU; the first and the last take the counter
// reservations under pmc_reserve_mutex.
static atomic_t active_events = ATOMIC_INIT(0);
static DEFINE_MUTEX(pmc_reserve_mutex);

namespace {
extern struct pmu x86_cpu_pmu;
}

static bool x86_pmu_initialized() { return x86_pmu.handle_irq != nullptr; }

static bool is_x86_event(struct perf_event *event) { return event->pmu == &x86_cpu_pmu; }

// ---- Counter reservation -----------------------------------------------------------------

// Two bitmaps shared by every user of the counter registers.
static constexpr unsigned int NMI_MAX_COUNTER_BITS = 66;
static unsigned long perfctr_nmi_owner[(NMI_MAX_COUNTER_BITS + 63) / 64];
static unsigned long evntsel_nmi_owner[(NMI_MAX_COUNTER_BITS + 63) / 64];

// Where each processor kind numbers one of the two register kinds from:
// AMD's interleaved extended registers (two MSRs a counter) and its four
// legacy ones, Intel's architectural (and family 6) ones, and those of
// families 11 and 15.
struct NmiMsrBases {
	unsigned int amd_interleaved;
	unsigned int amd_legacy;
	unsigned int intel_arch;
	unsigned int intel_family11;
	unsigned int intel_family15;
};
static constexpr NmiMsrBases perfctr_msr_bases = {0xc0010201, 0xc0010004, MSR_PERF_COUNTER0, 0x20, 0x300};
static constexpr NmiMsrBases evntsel_msr_bases = {0xc0010200, 0xc0010000, MSR_PERF_EVENT_SELECT0, 0x28, 0x3a0};

static unsigned int nmi_msr_to_bit(unsigned int msr, const NmiMsrBases &base)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86_vendor == X86_VENDOR_AMD) {
		if (msr >= base.amd_interleaved)
			return (msr - base.amd_interleaved) / 2;
		return msr - base.amd_legacy;
	}
	if (c.x86_vendor == X86_VENDOR_INTEL) {
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON) || c.x86 == 6)
			return msr - base.intel_arch;
		if (c.x86 == 11)
			return msr - base.intel_family11;
		if (c.x86 == 15)
			return msr - base.intel_family15;
	}
	return 0;
}

static unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	return nmi_msr_to_bit(msr, perfctr_msr_bases);
}

static unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	return nmi_msr_to_bit(msr, evntsel_msr_bases);
}

extern "C" int avail_to_resrv_perfctr_nmi_bit(unsigned int bit)
{
	BUG_ON(bit > NMI_MAX_COUNTER_BITS);
	return !test_bit(bit, perfctr_nmi_owner);
}
EXPORT_SYMBOL(avail_to_resrv_perfctr_nmi_bit);

template <unsigned int (*ToBit)(unsigned int), unsigned long *Owner>
static int reserve_bit(unsigned int msr)
{
	const unsigned int bit = ToBit(msr);
	if (bit >= NMI_MAX_COUNTER_BITS)
		return 1;
	return test_and_set_bit(bit, Owner) ? 0 : 1;
}

template <unsigned int (*ToBit)(unsigned int), unsigned long *Owner>
static void release_bit(unsigned int msr)
{
	const unsigned int bit = ToBit(msr);
	if (bit >= NMI_MAX_COUNTER_BITS)
		return;
	clear_bit(bit, Owner);
}

extern "C" int reserve_perfctr_nmi(unsigned int msr)
{
	return reserve_bit<nmi_perfctr_msr_to_bit, perfctr_nmi_owner>(msr);
}
EXPORT_SYMBOL(reserve_perfctr_nmi);
extern "C" void release_perfctr_nmi(unsigned int msr) { release_bit<nmi_perfctr_msr_to_bit, perfctr_nmi_owner>(msr); }
EXPORT_SYMBOL(release_perfctr_nmi);
extern "C" int reserve_evntsel_nmi(unsigned int msr)
{
	return reserve_bit<nmi_evntsel_msr_to_bit, evntsel_nmi_owner>(msr);
}
EXPORT_SYMBOL(reserve_evntsel_nmi);
extern "C" void release_evntsel_nmi(unsigned int msr) { release_bit<nmi_evntsel_msr_to_bit, evntsel_nmi_owner>(msr); }
EXPORT_SYMBOL(release_evntsel_nmi);

// Every general counter's count register, then every control register;
// undone in reverse order on the first failure.
static bool reserve_pmc_hardware()
{
	int i;
	for (i = 0; i < x86_pmu.num_counters; i++) {
		if (!reserve_perfctr_nmi(x86_pmu_event_addr(i))) {
			while (--i >= 0)
				release_perfctr_nmi(x86_pmu_event_addr(i));
			return false;
		}
	}
	for (i = 0; i < x86_pmu.num_counters; i++) {
		if (!reserve_evntsel_nmi(x86_pmu_config_addr(i))) {
			while (--i >= 0)
				release_evntsel_nmi(x86_pmu_config_addr(i));
			for (i = x86_pmu.num_counters - 1; i >= 0; i--)
				release_perfctr_nmi(x86_pmu_event_addr(i));
			return false;
		}
	}
	return true;
}

static void release_pmc_hardware()
{
	for (int i = 0; i < x86_pmu.num_counters; i++) {
		release_perfctr_nmi(x86_pmu_event_addr(i));
		release_evntsel_nmi(x86_pmu_config_addr(i));
	}
}

// ---- Counting and periods ----------------------------------------------------------------

extern "C" u64 x86_perf_event_update(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	const int shift = 64 - x86_pmu.cntval_bits;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS)
		return 0;
	// An NMI may update prev_count between the read and the exchange:
	// read again until the exchange sees the value read.
	u64 prev_raw, new_raw;
	do {
		prev_raw = static_cast<u64>(atomic64_read(&hwc->prev_count));
		new_raw = pv_cpu_ops.read_pmc(hwc->event_base_rdpmc);
	} while (static_cast<u64>(atomic64_cmpxchg(&hwc->prev_count, static_cast<long>(prev_raw),
						   static_cast<long>(new_raw))) != prev_raw);
	// The difference on cntval_bits bits, sign-extended.
	s64 delta = static_cast<s64>((new_raw << shift) - (prev_raw << shift));
	delta >>= shift;
	atomic64_add(delta, &event->count);
	atomic64_sub(delta, &hwc->period_left);
	return new_raw;
}
EXPORT_SYMBOL_GPL(x86_perf_event_update);

static void wrmsrl_counter(struct hw_perf_event *hwc, u64 value)
{
	wrmsrl(static_cast<u32>(hwc->event_base), value);
}

extern "C" int x86_perf_event_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	s64 left = atomic64_read(&hwc->period_left);
	const s64 period = static_cast<s64>(hwc->sample_period);
	const int idx = hwc->idx;
	int ret = 0;
	if (idx == X86_PMC_IDX_FIXED_BTS)
		return 0;
	// A stall far past the period restarts it rather than accumulating.
	if (left <= -period) {
		left = period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = static_cast<u64>(period);
		ret = 1;
	}
	if (left <= 0) {
		left += period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = static_cast<u64>(period);
		ret = 1;
	}
	if (left < 2)
		left = 2;
	if (static_cast<u64>(left) > x86_pmu.max_period)
		left = static_cast<s64>(x86_pmu.max_period);
	per_cpu(pmc_prev_left, smp_processor_id())[idx] = static_cast<u64>(left);
	// The counter counts up and overflows after `left` events.
	atomic64_set(&hwc->prev_count, -left);
	const u64 value = static_cast<u64>(-left) & x86_pmu.cntval_mask;
	wrmsrl_counter(hwc, value);
	if (x86_pmu.perfctr_second_write)
		wrmsrl_counter(hwc, value);
	perf_event_update_userpage(event);
	return ret;
}
EXPORT_SYMBOL_GPL(x86_perf_event_set_period);

// ---- Enable and disable ------------------------------------------------------------------

extern "C" void x86_pmu_enable_event(struct perf_event *event)
{
	if (__this_cpu_read(cpu_hw_events.enabled))
		__x86_pmu_enable_event(&event->hw, X86_EVENTSEL_ENABLE);
}
EXPORT_SYMBOL_GPL(x86_pmu_enable_event);

extern "C" void x86_pmu_disable_event(struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), event->hw.config);
}
EXPORT_SYMBOL_GPL(x86_pmu_disable_event);

extern "C" void x86_pmu_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!(cpuc->active_mask & (1ULL << idx)))
			continue;
		u64 val;
		rdmsrl(x86_pmu_config_addr(idx), val);
		if (!(val & X86_EVENTSEL_ENABLE))
			continue;
		wrmsrl(x86_pmu_config_addr(idx), val & ~X86_EVENTSEL_ENABLE);
	}
}
EXPORT_SYMBOL_GPL(x86_pmu_disable_all);

extern "C" void x86_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!(cpuc->active_mask & (1ULL << idx)))
			continue;
		__x86_pmu_enable_event(&cpuc->events[idx]->hw, X86_EVENTSEL_ENABLE);
	}
}
EXPORT_SYMBOL_GPL(x86_pmu_enable_all);

// ---- Event set-up ------------------------------------------------------------------------

static int x86_pmu_extra_regs(u64 config, struct perf_event *event)
{
	struct extra_reg *er = x86_pmu.extra_regs;
	if (!er)
		return 0;
	for (; er->msr; er++) {
		if (er->event != (config & er->config_mask))
			continue;
		if (event->attr.config1 & ~er->valid_mask)
			return -EINVAL;
		if (!er->extra_msr_access)
			return -ENXIO;
		struct hw_perf_event_extra *reg = &event->hw.extra_reg;
		reg->idx = er->idx;
		reg->config = event->attr.config1;
		reg->reg = er->msr;
		break;
	}
	return 0;
}

static int set_ext_hw_attr(struct hw_perf_event *hwc, struct perf_event *event)
{
	const u64 config = event->attr.config;
	const unsigned int type = config & 0xff;
	const unsigned int op = (config >> 8) & 0xff;
	const unsigned int result = (config >> 16) & 0xff;
	if (type >= PERF_COUNT_HW_CACHE_MAX || op >= PERF_COUNT_HW_CACHE_OP_MAX ||
	    result >= PERF_COUNT_HW_CACHE_RESULT_MAX)
		return -EINVAL;
	const u64 val = hw_cache_event_ids[type][op][result];
	if (val == 0)
		return -ENOENT;
	if (val == ~0ULL)
		return -EINVAL;
	hwc->config |= val;
	event->attr.config1 = hw_cache_extra_regs[type][op][result];
	return x86_pmu_extra_regs(val, event);
}

extern "C" int x86_setup_perfctr(struct perf_event *event)
{
	struct perf_event_attr *attr = &event->attr;
	struct hw_perf_event *hwc = &event->hw;
	if (!attr->sample_period) {
		hwc->sample_period = x86_pmu.max_period;
		hwc->last_period = hwc->sample_period;
		atomic64_set(&hwc->period_left, static_cast<long>(hwc->sample_period));
	}
	if (attr->type == PERF_TYPE_RAW)
		return x86_pmu_extra_regs(event->attr.config, event);
	if (attr->type == PERF_TYPE_HW_CACHE)
		return set_ext_hw_attr(hwc, event);
	if (attr->config >= static_cast<u64>(x86_pmu.max_events))
		return -EINVAL;
	const u64 config = x86_pmu.event_map(static_cast<int>(attr->config));
	if (config == 0)
		return -ENOENT;
	if (config == ~0ULL)
		return -EINVAL;
	// Branch instructions sampled at every branch: branch tracing.
	if (attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS && !attr->freq && hwc->sample_period == 1) {
		if (!x86_pmu.bts_active)
			return -EOPNOTSUPP;
		if (!attr->exclude_kernel)
			return -EOPNOTSUPP;
	}
	hwc->config |= config;
	return 0;
}
EXPORT_SYMBOL_GPL(x86_setup_perfctr);

extern "C" int x86_pmu_hw_config(struct perf_event *event)
{
	if (event->attr.precise_ip) {
		int precise = 0;
		if (x86_pmu.pebs_active && !x86_pmu.pebs_broken) {
			precise++;
			if (x86_pmu.lbr_nr)
				precise++;
		}
		if (event->attr.precise_ip > static_cast<u64>(precise))
			return -EOPNOTSUPP;
		if (event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_format < 2) {
			u64 *br_type = &event->attr.branch_sample_type;
			u64 modes = 0;
			if (!event->attr.exclude_user)
				modes |= PERF_SAMPLE_BRANCH_USER;
			if (!event->attr.exclude_kernel)
				modes |= PERF_SAMPLE_BRANCH_KERNEL;
			if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK) {
				if (!(*br_type & PERF_SAMPLE_BRANCH_ANY))
					return -EOPNOTSUPP;
				if ((*br_type & (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL)) != modes)
					return -EOPNOTSUPP;
			} else {
				*br_type = PERF_SAMPLE_BRANCH_ANY | modes;
			}
		}
	}
	event->hw.config = X86_EVENTSEL_INT;
	if (!event->attr.exclude_user)
		event->hw.config |= X86_EVENTSEL_USR;
	if (!event->attr.exclude_kernel)
		event->hw.config |= X86_EVENTSEL_OS;
	if (event->attr.type == PERF_TYPE_RAW)
		event->hw.config |= event->attr.config & X86_RAW_EVENT_MASK;
	return x86_setup_perfctr(event);
}
EXPORT_SYMBOL_GPL(x86_pmu_hw_config);

static void hw_perf_event_destroy(struct perf_event *)
{
	if (atomic_add_unless(&active_events, -1, 1))
		return;
	MutexGuard guard(pmc_reserve_mutex);
	if (atomic_dec_return(&active_events) == 0) {
		release_pmc_hardware();
		release_ds_buffers();
	}
}

static int __x86_pmu_event_init(struct perf_event *event)
{
	if (!x86_pmu_initialized())
		return -ENODEV;
	if (!atomic_inc_not_zero(&active_events)) {
		MutexGuard guard(pmc_reserve_mutex);
		if (atomic_read(&active_events) == 0) {
			if (!reserve_pmc_hardware())
				return -EBUSY;
			reserve_ds_buffers();
		}
		atomic_inc(&active_events);
	}
	event->destroy = hw_perf_event_destroy;
	event->hw.idx = -1;
	event->hw.last_cpu = -1;
	event->hw.last_tag = ~0ULL;
	event->hw.extra_reg.idx = EXTRA_REG_NONE;
	event->hw.branch_reg.idx = EXTRA_REG_NONE;
	return x86_pmu.hw_config(event);
}

// ---- Constraints and scheduling ----------------------------------------------------------

extern "C" struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, struct perf_event *event)
{
	if (x86_pmu.event_constraints) {
		for (struct event_constraint *c = x86_pmu.event_constraints; c->weight >= 0; c++) {
			if ((event->hw.config & c->cmask) == c->code) {
				event->hw.flags |= c->flags;
				return c;
			}
		}
	}
	return &unconstrained;
}
EXPORT_SYMBOL_GPL(x86_get_event_constraints);

extern "C" int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign)
{
	const event_constraint *constraints[X86_PMC_IDX_MAX];
	for (int i = 0; i < n; i++)
		constraints[i] = events[i]->hw.constraint;
	return x86_perf::assign_by_weight(constraints, n, wmin, wmax, assign,
					  [] { WARN_ONCE(1, "perf: too many saved counter-assignment states\n"); });
}
EXPORT_SYMBOL_GPL(perf_assign_events);

extern "C" int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
	int wmin = X86_PMC_IDX_MAX, wmax = 0;
	for (int i = 0; i < n; i++) {
		struct event_constraint *c = x86_pmu.get_event_constraints(cpuc, cpuc->event_list[i]);
		cpuc->event_list[i]->hw.constraint = c;
		wmin = c->weight < wmin ? c->weight : wmin;
		wmax = c->weight > wmax ? c->weight : wmax;
	}
	// Fast path: every event keeps its previous counter.
	u64 used = 0;
	int i;
	for (i = 0; i < n; i++) {
		struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		if (hwc->idx == -1)
			break;
		const u64 bit = 1ULL << hwc->idx;
		if (!(hwc->constraint->idxmsk64 & bit) || (used & bit))
			break;
		used |= bit;
		if (assign)
			assign[i] = hwc->idx;
	}
	int unsched = 0;
	if (i != n)
		unsched = perf_assign_events(cpuc->event_list, n, wmin, wmax, assign);
	if (!unsched && assign) {
		for (i = 0; i < n; i++)
			cpuc->event_list[i]->hw.flags |= PERF_X86_EVENT_COMMITTED;
	} else {
		for (i = 0; i < n; i++) {
			struct perf_event *e = cpuc->event_list[i];
			if ((e->hw.flags & PERF_X86_EVENT_COMMITTED) == 0 && x86_pmu.put_event_constraints)
				x86_pmu.put_event_constraints(cpuc, e);
		}
	}
	return unsched ? -EINVAL : 0;
}
EXPORT_SYMBOL_GPL(x86_schedule_events);

// Appends the group's x86 events to the list; the new count, or -EINVAL
// when they would exceed the counters.
static int collect_events(struct cpu_hw_events *cpuc, struct perf_event *leader, bool dogrp)
{
	const int max_count = x86_pmu.num_counters + x86_pmu.num_counters_fixed;
	int n = cpuc->n_events;
	if (is_x86_event(leader)) {
		if (n >= max_count)
			return -EINVAL;
		cpuc->event_list[n++] = leader;
	}
	if (!dogrp)
		return n;
	struct perf_event *event;
	list_for_each_entry(event, &leader->sibling_list, group_entry) {
		if (!is_x86_event(event) || event->state <= PERF_EVENT_STATE_OFF)
			continue;
		if (n >= max_count)
			return -EINVAL;
		cpuc->event_list[n++] = event;
	}
	return n;
}

static struct cpu_hw_events *allocate_fake_cpuc()
{
	auto *cpuc = static_cast<struct cpu_hw_events *>(kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL));
	if (!cpuc)
		return nullptr;
	if (x86_pmu.extra_regs) {
		cpuc->shared_regs = static_cast<struct intel_shared_regs *>(
			kzalloc(sizeof(struct intel_shared_regs), GFP_KERNEL));
		if (!cpuc->shared_regs) {
			kfree(cpuc);
			return nullptr;
		}
		for (struct er_account &er : cpuc->shared_regs->regs)
			raw_spin_lock_init(&er.lock);
		cpuc->shared_regs->core_id = ~0U;
	}
	cpuc->is_fake = 1;
	return cpuc;
}

// The validation copy and what it holds.
struct FakeCpucDeleter {
	void operator()(struct cpu_hw_events *cpuc) const
	{
		kfree(cpuc->shared_regs);
		kfree(cpuc);
	}
};

static int validate_event(struct perf_event *event)
{
	struct cpu_hw_events *fake = allocate_fake_cpuc();
	if (!fake)
		return -ENOMEM;
	struct event_constraint *c = x86_pmu.get_event_constraints(fake, event);
	const int ret = (!c || !c->weight) ? -EINVAL : 0;
	if (x86_pmu.put_event_constraints)
		x86_pmu.put_event_constraints(fake, event);
	FakeCpucDeleter()(fake);
	return ret;
}

static int validate_group(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;
	struct cpu_hw_events *fake = allocate_fake_cpuc();
	if (!fake)
		return -ENOMEM;
	int ret = -EINVAL;
	int n = collect_events(fake, leader, true);
	if (n >= 0) {
		fake->n_events = n;
		n = collect_events(fake, event, false);
		if (n >= 0) {
			fake->n_events = n;
			ret = x86_pmu.schedule_events(fake, n, nullptr);
		}
	}
	FakeCpucDeleter()(fake);
	return ret;
}

static int x86_pmu_event_init(struct perf_event *event)
{
	switch (event->attr.type) {
	case PERF_TYPE_RAW:
	case PERF_TYPE_HARDWARE:
	case PERF_TYPE_HW_CACHE:
		break;
	default:
		return -ENOENT;
	}
	int err = __x86_pmu_event_init(event);
	if (!err) {
		// Validation runs with the event on this PMU; put the core's
		// choice back afterwards.
		struct pmu *tmp = event->pmu;
		event->pmu = &x86_cpu_pmu;
		if (event->group_leader != event)
			err = validate_group(event);
		else
			err = validate_event(event);
		event->pmu = tmp;
	}
	if (err && event->destroy) {
		event->destroy(event);
		event->destroy = nullptr;
	}
	return err;
}

// ---- Placing events on counters ----------------------------------------------------------

static void x86_assign_hw_event(struct perf_event *event, struct cpu_hw_events *cpuc, int i)
{
	struct hw_perf_event *hwc = &event->hw;
	hwc->idx = cpuc->assign[i];
	hwc->last_cpu = smp_processor_id();
	hwc->last_tag = ++cpuc->tags[i];
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		hwc->config_base = 0;
		hwc->event_base = 0;
	} else if (hwc->idx >= X86_PMC_IDX_FIXED) {
		hwc->config_base = MSR_PERF_FIXED_CONTROL;
		hwc->event_base = MSR_PERF_FIXED_COUNTER0 + static_cast<unsigned long>(hwc->idx - X86_PMC_IDX_FIXED);
		hwc->event_base_rdpmc = static_cast<int>((hwc->idx - X86_PMC_IDX_FIXED) | X86_RDPMC_FIXED);
	} else {
		hwc->config_base = x86_pmu_config_addr(hwc->idx);
		hwc->event_base = x86_pmu_event_addr(hwc->idx);
		hwc->event_base_rdpmc = x86_pmu_rdpmc_index(hwc->idx);
	}
}

static bool match_prev_assignment(struct hw_perf_event *hwc, struct cpu_hw_events *cpuc, int i)
{
	return hwc->idx == cpuc->assign[i] && hwc->last_cpu == smp_processor_id() && hwc->last_tag == cpuc->tags[i];
}

static void x86_pmu_start(struct perf_event *event, int flags);

static void x86_pmu_enable(struct pmu *)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu_initialized() || cpuc->enabled)
		return;
	const int added = cpuc->n_added;
	if (cpuc->n_added) {
		const int n_running = cpuc->n_events - cpuc->n_added;
		// Events that move: stop them first, remembering which were
		// stopped on purpose.
		for (int i = 0; i < n_running; i++) {
			struct perf_event *event = cpuc->event_list[i];
			struct hw_perf_event *hwc = &event->hw;
			if (hwc->idx == -1 || match_prev_assignment(hwc, cpuc, i))
				continue;
			if (hwc->state & PERF_HW_STOPPED)
				hwc->state |= PERF_HW_HELD;
			x86_pmu_stop(event, PERF_PMU_FLAG_UPDATE);
		}
		for (int i = 0; i < cpuc->n_events; i++) {
			struct perf_event *event = cpuc->event_list[i];
			struct hw_perf_event *hwc = &event->hw;
			if (!match_prev_assignment(hwc, cpuc, i))
				x86_assign_hw_event(event, cpuc, i);
			else if (i < n_running)
				continue;
			if (hwc->state & PERF_HW_HELD)
				continue;
			x86_pmu_start(event, PERF_PMU_FLAG_RELOAD);
		}
		cpuc->n_added = 0;
		perf_events_lapic_init();
	}
	cpuc->enabled = 1;
	x86_pmu.enable_all(added);
}

static void x86_pmu_disable(struct pmu *)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu_initialized() || !cpuc->enabled)
		return;
	cpuc->n_added = 0;
	cpuc->enabled = 0;
	barrier();
	x86_pmu.disable_all();
}

static int x86_pmu_add(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int assign[X86_PMC_IDX_MAX];
	perf_pmu_disable(event->pmu);
	int ret = 0;
	const int n0 = cpuc->n_events;
	const int n = collect_events(cpuc, event, false);
	if (n < 0) {
		ret = n;
		goto out;
	}
	event->hw.state = PERF_HW_UPTODATE | PERF_HW_STOPPED;
	if (!(flags & PERF_PMU_FLAG_START))
		event->hw.state |= PERF_HW_HELD;
	// Inside a transaction the schedule is checked at the commit.
	if (!(cpuc->group_flag & PERF_EVENT_TXN)) {
		ret = x86_pmu.schedule_events(cpuc, n, assign);
		if (ret)
			goto out;
		memcpy(cpuc->assign, assign, static_cast<size_t>(n) * sizeof(int));
	}
	cpuc->n_events = n;
	cpuc->n_added += n - n0;
	cpuc->n_txn += n - n0;
out:
	perf_pmu_enable(event->pmu);
	return ret;
}

static void x86_pmu_start(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	const int idx = event->hw.idx;
	if (WARN_ON_ONCE(!(event->hw.state & PERF_HW_STOPPED)))
		return;
	if (WARN_ON_ONCE(idx == -1))
		return;
	if (flags & PERF_PMU_FLAG_RELOAD) {
		WARN_ON_ONCE(!(event->hw.state & PERF_HW_UPTODATE));
		x86_perf_event_set_period(event);
	}
	event->hw.state = 0;
	cpuc->events[idx] = event;
	cpuc->active_mask |= 1ULL << idx;
	cpuc->running |= 1ULL << idx;
	x86_pmu.enable(event);
	perf_event_update_userpage(event);
}

extern "C" void x86_pmu_stop(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= 0 && (cpuc->active_mask & (1ULL << hwc->idx))) {
		cpuc->active_mask &= ~(1ULL << hwc->idx);
		x86_pmu.disable(event);
		cpuc->events[hwc->idx] = nullptr;
		WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
		hwc->state |= PERF_HW_STOPPED;
	}
	if ((flags & PERF_PMU_FLAG_UPDATE) && !(hwc->state & PERF_HW_UPTODATE)) {
		// The count is read once: when the event leaves its counter.
		x86_perf_event_update(event);
		hwc->state |= PERF_HW_UPTODATE;
	}
}
EXPORT_SYMBOL_GPL(x86_pmu_stop);

static void x86_pmu_del(struct perf_event *event, int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	event->hw.flags &= ~PERF_X86_EVENT_COMMITTED;
	// Inside a transaction the cancel truncates the list.
	if (cpuc->group_flag & PERF_EVENT_TXN)
		return;
	x86_pmu_stop(event, PERF_PMU_FLAG_UPDATE);
	int i;
	for (i = 0; i < cpuc->n_events; i++)
		if (event == cpuc->event_list[i])
			break;
	if (WARN_ON_ONCE(i == cpuc->n_events))
		return;
	if (i >= cpuc->n_events - cpuc->n_added)
		--cpuc->n_added;
	if (x86_pmu.put_event_constraints)
		x86_pmu.put_event_constraints(cpuc, event);
	while (++i < cpuc->n_events) {
		cpuc->event_list[i - 1] = cpuc->event_list[i];
		cpuc->assign[i - 1] = cpuc->assign[i];
		cpuc->tags[i - 1] = cpuc->tags[i];
	}
	--cpuc->n_events;
	perf_event_update_userpage(event);
}

static void x86_pmu_read(struct perf_event *event) { x86_perf_event_update(event); }

static void x86_pmu_start_txn(struct pmu *p)
{
	perf_pmu_disable(p);
	__this_cpu_write(cpu_hw_events.group_flag, __this_cpu_read(cpu_hw_events.group_flag) | PERF_EVENT_TXN);
	__this_cpu_write(cpu_hw_events.n_txn, 0);
}

static void x86_pmu_cancel_txn(struct pmu *p)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	cpuc->group_flag &= ~PERF_EVENT_TXN;
	cpuc->n_added -= cpuc->n_txn;
	cpuc->n_events -= cpuc->n_txn;
	perf_pmu_enable(p);
}

static int x86_pmu_commit_txn(struct pmu *p)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int assign[X86_PMC_IDX_MAX];
	if (!x86_pmu_initialized())
		return -EAGAIN;
	const int ret = x86_pmu.schedule_events(cpuc, cpuc->n_events, assign);
	if (ret)
		return ret;
	memcpy(cpuc->assign, assign, static_cast<size_t>(cpuc->n_events) * sizeof(int));
	cpuc->group_flag &= ~PERF_EVENT_TXN;
	perf_pmu_enable(p);
	return 0;
}

// ---- The overflow NMI --------------------------------------------------------------------

extern "C" int x86_pmu_handle_irq(struct pt_regs *regs)
{
	// The interrupt masked the entry: unmask it for the next one.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	// A counter whose top bit is still set has not wrapped.
	const int handled = x86_pmu_handle_counters(regs, [](struct perf_event *event, int, int *claimed) {
		if (x86_perf_event_update(event) & (1ULL << (x86_pmu.cntval_bits - 1)))
			return false;
		++*claimed;
		return true;
	});
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	return handled;
}
EXPORT_SYMBOL_GPL(x86_pmu_handle_irq);

static int perf_event_nmi_handler(unsigned int, struct pt_regs *regs)
{
	if (!atomic_read(&active_events))
		return 0;
	const u64 start = sched_clock();
	const int ret = x86_pmu.handle_irq(regs);
	const u64 finish = sched_clock();
	perf_sample_event_took(finish - start);
	return ret;
}
NOKPROBE_SYMBOL(perf_event_nmi_handler);

extern "C" void perf_events_lapic_init(void)
{
	if (!x86_pmu.apic || !x86_pmu_initialized())
		return;
	apic_write(APIC_LVTPC, APIC_DM_NMI);
}

// ---- User rdpmc and the control page -----------------------------------------------------

static int x86_pmu_event_idx(struct perf_event *event)
{
	if (!x86_pmu.attr_rdpmc)
		return 0;
	int idx = event->hw.idx;
	if (x86_pmu.num_counters_fixed && idx >= X86_PMC_IDX_FIXED)
		idx = static_cast<int>((idx - X86_PMC_IDX_FIXED) | X86_RDPMC_FIXED);
	return idx + 1;
}

extern "C" void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now)
{
	userpg->cap_user_time = 0;
	userpg->cap_user_time_zero = 0;
	userpg->cap_user_rdpmc = x86_pmu.attr_rdpmc ? 1 : 0;
	userpg->pmc_width = static_cast<u16>(x86_pmu.cntval_bits);
	if (!sched_clock_stable())
		return;
	struct cyc2ns_data *data = cyc2ns_read_begin();
	userpg->cap_user_time = 1;
	userpg->time_mult = data->cyc2ns_mul;
	userpg->time_shift = static_cast<u16>(data->cyc2ns_shift);
	userpg->time_offset = data->cyc2ns_offset - now;
	userpg->cap_user_time_zero = 1;
	userpg->time_zero = data->cyc2ns_offset;
	cyc2ns_read_end(data);
}

static void change_rdpmc(void *info)
{
	if (info)
		set_in_cr4(X86_CR4_PCE);
	else
		clear_in_cr4(X86_CR4_PCE);
}

static ssize_t get_attr_rdpmc(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, 40, "%d\n", x86_pmu.attr_rdpmc);
}

static ssize_t set_attr_rdpmc(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	const int ret = kstrtoul(buf, 0, &val);
	if (ret)
		return ret;
	if (x86_pmu.attr_rdpmc_broken)
		return -ENOTSUPP;
	if (!!val != !!x86_pmu.attr_rdpmc) {
		x86_pmu.attr_rdpmc = !!val;
		on_each_cpu(change_rdpmc, reinterpret_cast<void *>(val ? 1UL : 0UL), 1);
	}
	return static_cast<ssize_t>(count);
}

static struct device_attribute dev_attr_rdpmc = {{"rdpmc", 0600}, get_attr_rdpmc, set_attr_rdpmc};

static struct attribute *x86_pmu_attrs[] = {&dev_attr_rdpmc.attr, nullptr};
static struct attribute_group x86_pmu_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = x86_pmu_attrs};

static struct attribute_group x86_pmu_format_group = {.name = "format", .is_visible = nullptr, .attrs = nullptr};

// ---- Event attributes --------------------------------------------------------------------

extern "C" ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event)
{
	const u64 umask = (config & X86_EVENTSEL_UMASK) >> 8;
	const u64 cmask = (config & X86_EVENTSEL_CMASK) >> 24;
	ssize_t ret = sprintf(page, "event=0x%02llx", static_cast<unsigned long long>(event));
	if (umask)
		ret += sprintf(page + ret, ",umask=0x%02llx", static_cast<unsigned long long>(umask));
	if (config & X86_EVENTSEL_EDGE)
		ret += sprintf(page + ret, ",edge");
	if (config & X86_EVENTSEL_PIN_CONTROL)
		ret += sprintf(page + ret, ",pc");
	if (config & X86_EVENTSEL_ANY)
		ret += sprintf(page + ret, ",any");
	if (config & X86_EVENTSEL_INV)
		ret += sprintf(page + ret, ",inv");
	if (cmask)
		ret += sprintf(page + ret, ",cmask=0x%02llx", static_cast<unsigned long long>(cmask));
	ret += sprintf(page + ret, "\n");
	return ret;
}
EXPORT_SYMBOL_GPL(x86_event_sysfs_show);

extern "C" ssize_t format_show(struct device *, struct device_attribute *attr, char *page)
{
	return sprintf(page, "%s\n", reinterpret_cast<format_attr *>(attr)->text);
}

extern "C" ssize_t events_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *pmu_attr = reinterpret_cast<struct perf_pmu_events_attr *>(attr);
	if (pmu_attr->event_str)
		return sprintf(page, "%s", pmu_attr->event_str);
	const u64 config = x86_pmu.event_map(static_cast<int>(pmu_attr->id));
	if (!config)
		return -ENOENT;
	return x86_pmu.events_sysfs_show(page, config);
}
EXPORT_SYMBOL_GPL(events_sysfs_show);

static struct perf_pmu_events_attr generic_event_attrs[] = {
	{{{"cpu-cycles", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_CPU_CYCLES, nullptr},
	{{{"instructions", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_INSTRUCTIONS, nullptr},
	{{{"cache-references", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_CACHE_REFERENCES, nullptr},
	{{{"cache-misses", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_CACHE_MISSES, nullptr},
	{{{"branch-instructions", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, nullptr},
	{{{"branch-misses", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_BRANCH_MISSES, nullptr},
	{{{"bus-cycles", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_BUS_CYCLES, nullptr},
	{{{"stalled-cycles-frontend", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_STALLED_CYCLES_FRONTEND, nullptr},
	{{{"stalled-cycles-backend", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_STALLED_CYCLES_BACKEND, nullptr},
	{{{"ref-cycles", 0444}, events_sysfs_show, nullptr}, PERF_COUNT_HW_REF_CPU_CYCLES, nullptr},
};
static constexpr int NR_GENERIC_EVENTS = sizeof(generic_event_attrs) / sizeof(generic_event_attrs[0]);
static struct attribute *events_attr[NR_GENERIC_EVENTS + 1];

static struct attribute_group x86_pmu_events_group = {.name = "events", .is_visible = nullptr, .attrs = events_attr};

static const struct attribute_group *x86_pmu_attr_groups[] = {
	&x86_pmu_attr_group,
	&x86_pmu_format_group,
	&x86_pmu_events_group,
	nullptr,
};

// Drops the generic attributes whose ids the event map does not count.
static void __init filter_events(struct attribute **attrs)
{
	for (int i = 0; attrs[i]; i++) {
		auto *pmu_attr = reinterpret_cast<struct perf_pmu_events_attr *>(attrs[i]);
		if (pmu_attr->event_str)
			continue;
		if (pmu_attr->id < static_cast<u64>(x86_pmu.max_events) &&
		    x86_pmu.event_map(static_cast<int>(pmu_attr->id)))
			continue;
		for (int j = i; attrs[j]; j++)
			attrs[j] = attrs[j + 1];
		i--; // the next one moved into this place
	}
}

// A new list: the first list's attributes, then the second's.
static struct attribute **merge_attr(struct attribute **a, struct attribute **b)
{
	int n = 0;
	for (int i = 0; a[i]; i++)
		n++;
	for (int i = 0; b[i]; i++)
		n++;
	auto **merged = static_cast<struct attribute **>(
		kmalloc(static_cast<size_t>(n + 1) * sizeof(struct attribute *), GFP_KERNEL));
	if (!merged)
		return nullptr;
	int j = 0;
	for (int i = 0; a[i]; i++)
		merged[j++] = a[i];
	for (int i = 0; b[i]; i++)
		merged[j++] = b[i];
	merged[j] = nullptr;
	return merged;
}

// ---- Branch stacks ------------------------------------------------------------------------

static void x86_pmu_flush_branch_stack(void)
{
	if (x86_pmu.flush_branch_stack)
		x86_pmu.flush_branch_stack();
}

// ---- The PMU -----------------------------------------------------------------------------

namespace {
struct pmu x86_cpu_pmu = {
	.attr_groups = x86_pmu_attr_groups,
	.pmu_enable = x86_pmu_enable,
	.pmu_disable = x86_pmu_disable,
	.event_init = x86_pmu_event_init,
	.add = x86_pmu_add,
	.del = x86_pmu_del,
	.start = x86_pmu_start,
	.stop = x86_pmu_stop,
	.read = x86_pmu_read,
	.start_txn = x86_pmu_start_txn,
	.commit_txn = x86_pmu_commit_txn,
	.cancel_txn = x86_pmu_cancel_txn,
	.event_idx = x86_pmu_event_idx,
	.flush_branch_stack = x86_pmu_flush_branch_stack,
};
} // namespace

// ---- Start-up and hotplug ----------------------------------------------------------------

static struct x86_pmu_quirk *quirk_pool_next;
static struct x86_pmu_quirk quirk_pool[8];

// A quirk added later runs earlier.
extern "C" void x86_add_quirk(void (*func)(void))
{
	struct x86_pmu_quirk *q = quirk_pool_next ? quirk_pool_next : quirk_pool;
	if (WARN_ON_ONCE(q >= quirk_pool + 8))
		return;
	q->func = func;
	q->next = x86_pmu.quirks;
	x86_pmu.quirks = q;
	quirk_pool_next = q + 1;
}

static int x86_pmu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	int ret = NOTIFY_OK;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		cpuc->kfree_on_online = nullptr;
		if (x86_pmu.cpu_prepare)
			ret = x86_pmu.cpu_prepare(cpu);
		break;
	case CPU_EV_STARTING:
		if (x86_pmu.attr_rdpmc)
			set_in_cr4(X86_CR4_PCE);
		if (x86_pmu.cpu_starting)
			x86_pmu.cpu_starting(cpu);
		break;
	case CPU_EV_ONLINE:
		kfree(cpuc->kfree_on_online);
		cpuc->kfree_on_online = nullptr;
		break;
	case CPU_EV_DYING:
		if (x86_pmu.cpu_dying)
			x86_pmu.cpu_dying(cpu);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		if (x86_pmu.cpu_dead)
			x86_pmu.cpu_dead(cpu);
		break;
	default:
		break;
	}
	return ret;
}

static struct notifier_block x86_pmu_nb = {.notifier_call = x86_pmu_notifier, .next = nullptr, .priority = 20};

static void __init pmu_check_apic()
{
	if (boot_cpu_has(X86_FEATURE_APIC))
		return;
	x86_pmu.apic = 0;
	pr_info("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
	pr_info("no hardware sampling interrupt available.\n");
	x86_cpu_pmu.capabilities |= PERF_PMU_CAP_NO_IRQ;
}

// Whether the counters answer as counters: control registers readable,
// the first count register writable and read back. (Kept after start-up
// for the tests of the broken-hardware path.)
bool check_hw_exists()
{
	u64 val = 0, val_fail = 0, val_new = ~0ULL;
	unsigned int reg = 0, reg_fail = 0;
	bool bios_fail = false;
	for (int i = 0; i < x86_pmu.num_counters; i++) {
		reg = x86_pmu_config_addr(i);
		if (rdmsrl_safe(reg, &val))
			goto msr_fail;
		if (val & X86_EVENTSEL_ENABLE) {
			bios_fail = true;
			val_fail = val;
			reg_fail = reg;
		}
	}
	if (x86_pmu.num_counters_fixed) {
		reg = MSR_PERF_FIXED_CONTROL;
		if (rdmsrl_safe(reg, &val))
			goto msr_fail;
		for (int i = 0; i < x86_pmu.num_counters_fixed; i++) {
			if (val & (0x03ULL << (i * X86_FIXED_CTRL_BITS))) {
				bios_fail = true;
				val_fail = val;
				reg_fail = reg;
			}
		}
	}
	reg = x86_pmu_event_addr(0);
	if (rdmsrl_safe(reg, &val))
		goto msr_fail;
	val ^= 0xffffULL;
	if (wrmsrl_safe(reg, val) || rdmsrl_safe(reg, &val_new))
		goto msr_fail;
	if (val != val_new)
		goto msr_fail;
	if (bios_fail) {
		pr_cont("Broken BIOS detected, complain to your hardware vendor.\n");
		pr_err("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR %x is %lx)\n", reg_fail,
		       static_cast<unsigned long>(val_fail));
	}
	return true;

msr_fail:
	pr_cont("Broken PMU hardware detected, using software events only.\n");
	pr_err("Failed to access perfctr msr (MSR %x is %lx)\n", reg, static_cast<unsigned long>(val_new));
	return false;
}

static struct nmiaction perf_event_nmi_action = {
	.handler = perf_event_nmi_handler,
	.flags = 0,
	.name = "PMI",
};

static int __init init_hw_perf_events(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(cpu_hw_events, cpu).enabled = 1;
	pr_info("Performance Events: ");
	int err;
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_INTEL:
		err = intel_pmu_init();
		break;
	case X86_VENDOR_AMD:
		err = amd_pmu_init();
		break;
	default:
		err = -ENOTSUPP;
		break;
	}
	if (err != 0) {
		pr_cont("no PMU driver, software events only.\n");
		return 0;
	}
	pmu_check_apic();
	if (!check_hw_exists()) {
		memset(&x86_pmu, 0, sizeof(x86_pmu));
		return 0;
	}
	pr_cont("%s PMU driver.\n", x86_pmu.name);
	x86_pmu.attr_rdpmc = 1;
	for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
		q->func();
	if (!x86_pmu.intel_ctrl)
		x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;

	perf_events_lapic_init();
	__register_nmi_handler(NMI_LOCAL, &perf_event_nmi_action);
	unconstrained = make_constraint(0, (1ULL << x86_pmu.num_counters) - 1, 0);

	x86_pmu_format_group.attrs = x86_pmu.format_attrs;
	if (x86_pmu.event_attrs) {
		x86_pmu_events_group.attrs = x86_pmu.event_attrs;
	} else {
		for (int i = 0; i < NR_GENERIC_EVENTS; i++)
			events_attr[i] = &generic_event_attrs[i].attr.attr;
		events_attr[NR_GENERIC_EVENTS] = nullptr;
	}
	if (!x86_pmu.events_sysfs_show)
		x86_pmu_events_group.attrs = &events_attr[NR_GENERIC_EVENTS];
	else
		filter_events(x86_pmu_events_group.attrs);
	if (x86_pmu.cpu_events) {
		struct attribute **merged = merge_attr(x86_pmu_events_group.attrs, x86_pmu.cpu_events);
		if (!WARN_ON(!merged))
			x86_pmu_events_group.attrs = merged;
	}

	pr_info("... version:                %d\n", x86_pmu.version);
	pr_info("... bit width:              %d\n", x86_pmu.cntval_bits);
	pr_info("... generic registers:      %d\n", x86_pmu.num_counters);
	pr_info("... value mask:             %016lx\n", static_cast<unsigned long>(x86_pmu.cntval_mask));
	pr_info("... max period:             %016lx\n", static_cast<unsigned long>(x86_pmu.max_period));
	pr_info("... fixed-purpose events:   %d\n", x86_pmu.num_counters_fixed);
	pr_info("... event mask:             %016lx\n", static_cast<unsigned long>(x86_pmu.intel_ctrl));

	perf_pmu_register(&x86_cpu_pmu, "cpu", PERF_TYPE_RAW);
	{
		cpu_maps_update_begin();
		void *const this_cpu = reinterpret_cast<void *>(static_cast<unsigned long>(smp_processor_id()));
		x86_pmu_notifier(nullptr, CPU_EV_UP_PREPARE, this_cpu);
		{
			IrqSaveGuard irqs_off;
			x86_pmu_notifier(nullptr, CPU_EV_STARTING, this_cpu);
		}
		x86_pmu_notifier(nullptr, CPU_EV_ONLINE, this_cpu);
		__register_cpu_notifier(&x86_pmu_nb);
		cpu_maps_update_done();
	}
	return 0;
}
early_initcall(init_hw_perf_events);

// ---- Other users' hooks ------------------------------------------------------------------

extern "C" void perf_check_microcode(void)
{
	if (x86_pmu.check_microcode)
		x86_pmu.check_microcode();
}
EXPORT_SYMBOL_GPL(perf_check_microcode);

extern "C" void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap)
{
	cap->version = x86_pmu.version;
	cap->num_counters_gp = x86_pmu.num_counters;
	cap->num_counters_fixed = x86_pmu.num_counters_fixed;
	cap->bit_width_gp = x86_pmu.cntval_bits;
	cap->bit_width_fixed = x86_pmu.cntval_bits;
	cap->events_mask = static_cast<unsigned int>(x86_pmu.events_maskl);
	cap->events_mask_len = x86_pmu.events_mask_len;
}
EXPORT_SYMBOL_GPL(perf_get_x86_pmu_capability);

extern "C" struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr)
{
	if (x86_pmu.guest_get_msrs)
		return x86_pmu.guest_get_msrs(nr);
	*nr = 0;
	return nullptr;
}
EXPORT_SYMBOL_GPL(perf_guest_get_msrs);

extern "C" void perf_event_print_debug(void)
{
	if (!x86_pmu.num_counters)
		return;
	IrqSaveGuard irqs_off;
	const int cpu = smp_processor_id();
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	if (x86_pmu.version >= 2) {
		u64 ctrl, status, overflow, fixed, pebs;
		rdmsrl(MSR_PERF_GLOBAL_CONTROL, ctrl);
		rdmsrl(MSR_PERF_GLOBAL_STATUS, status);
		rdmsrl(MSR_PERF_GLOBAL_OVERFLOW_CONTROL, overflow);
		rdmsrl(MSR_PERF_FIXED_CONTROL, fixed);
		rdmsrl(MSR_IA32_PEBS_ENABLE, pebs);
		pr_info("\n");
		pr_info("CPU#%d: ctrl:       %016lx\n", cpu, ctrl);
		pr_info("CPU#%d: status:     %016lx\n", cpu, status);
		pr_info("CPU#%d: overflow:   %016lx\n", cpu, overflow);
		pr_info("CPU#%d: fixed:      %016lx\n", cpu, fixed);
		pr_info("CPU#%d: pebs:       %016lx\n", cpu, pebs);
	}
	pr_info("CPU#%d: active:     %016lx\n", cpu, cpuc->active_mask);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		u64 ctrl, count;
		rdmsrl(x86_pmu_config_addr(idx), ctrl);
		rdmsrl(x86_pmu_event_addr(idx), count);
		const u64 left = per_cpu(pmc_prev_left, cpu)[idx];
		pr_info("CPU#%d:   gen-PMC%d ctrl:  %016lx\n", cpu, idx, ctrl);
		pr_info("CPU#%d:   gen-PMC%d count: %016lx\n", cpu, idx, count);
		pr_info("CPU#%d:   gen-PMC%d left:  %016lx\n", cpu, idx, left);
	}
	for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++) {
		u64 count;
		rdmsrl(MSR_PERF_FIXED_COUNTER0 + idx, count);
		pr_info("CPU#%d: fixed-PMC%d count: %016lx\n", cpu, idx, count);
	}
}
