// The x86 performance-monitoring core's shared state: the driver
// descriptor that one vendor driver fills at boot, the per-processor
// counter state, constraints and the shared extra registers. Counters are
// numbered 0-63: general counters from 0, fixed counters from 32, the
// branch-trace pseudo counter at 48.
#pragma once

#include <asm/msr.h>
#include <asm/perf_event.h>
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/spinlock.h>
#include <varno/types.h>

#include "perf_event_sched.h"

struct attribute;
struct pt_regs;
namespace intel_ds {
struct debug_store;
}
using intel_ds::debug_store;

using x86_perf::X86_PMC_IDX_FIXED;
using x86_perf::X86_PMC_IDX_MAX;
inline constexpr int X86_PMC_IDX_FIXED_BTS = X86_PMC_IDX_FIXED + 16;
// The largest numbers of counters the core handles.
inline constexpr int X86_PMC_MAX_GENERIC = 32;
inline constexpr int X86_PMC_MAX_FIXED = 3;
// The deepest last-branch stack of the Intel processors handled.
inline constexpr int MAX_LBR_ENTRIES = 16;

// hw_perf_event::flags.
inline constexpr int PERF_X86_EVENT_PEBS_LDLAT = 0x1;
inline constexpr int PERF_X86_EVENT_PEBS_ST = 0x2;
inline constexpr int PERF_X86_EVENT_PEBS_ST_HSW = 0x4;
inline constexpr int PERF_X86_EVENT_COMMITTED = 0x8;

// The shared-slot indexes of the extra registers.
enum extra_reg_type {
	EXTRA_REG_NONE = -1,
	EXTRA_REG_RSP_0 = 0,
	EXTRA_REG_RSP_1 = 1,
	EXTRA_REG_LBR = 2,
	EXTRA_REG_LDLAT = 3,
	EXTRA_REG_MAX = 4,
};

// One entry of an extra-register table (a register 0 ends it).
struct extra_reg {
	u32 event;
	u32 msr;
	u64 config_mask;
	u64 valid_mask;
	int idx;
	bool extra_msr_access;
};

// One shared slot: the value locked in and its users.
struct er_account {
	raw_spinlock_t lock; // guards config, reg
	u64 config;
	u64 reg;
	atomic_t ref;
};

// The extra-register slots of one core (or one processor).
struct intel_shared_regs {
	struct er_account regs[EXTRA_REG_MAX];
	int refcnt;         // processors using the block
	unsigned int core_id; // -1 until bound
};

union perf_capabilities {
	struct {
		u64 lbr_format : 6;
		u64 pebs_trap : 1;
		u64 pebs_arch_reg : 1;
		u64 pebs_format : 4;
		u64 smm_freeze : 1;
		u64 full_width_write : 1;
	};
	u64 capabilities;
};

struct perf_guest_switch_msr {
	u32 msr;
	u64 host, guest;
};

struct cpu_hw_events {
	struct perf_event *events[X86_PMC_IDX_MAX];
	u64 active_mask;
	u64 running;
	int enabled;
	int n_events;
	int n_added;
	int n_txn;
	int assign[X86_PMC_IDX_MAX];
	u64 tags[X86_PMC_IDX_MAX];
	struct perf_event *event_list[X86_PMC_IDX_MAX];
	unsigned int group_flag;
	int is_fake;
	// Intel.
	struct debug_store *ds;
	u64 pebs_enabled;
	int lbr_users;
	void *lbr_context;
	// lbr_entries follows lbr_stack directly: the stack's entries are
	// these (a sample carries &lbr_stack).
	struct perf_branch_stack lbr_stack;
	struct perf_branch_entry lbr_entries[MAX_LBR_ENTRIES];
	struct er_account *lbr_sel;
	u64 br_sel;
	u64 intel_ctrl_guest_mask;
	u64 intel_ctrl_host_mask;
	struct perf_guest_switch_msr guest_switch_msrs[X86_PMC_IDX_MAX];
	u64 intel_cp_status;
	struct intel_shared_regs *shared_regs;
	// AMD.
	void *amd_nb;
	u64 perf_ctr_virt_mask;
	void *kfree_on_online;
};

// An interrupt for a counter that is no longer active: a late NMI of one
// stopped since it overflowed is claimed once (1), anything else is not
// this counter's (0).
inline int x86_pmu_claim_stopped(struct cpu_hw_events *cpuc, u64 bit)
{
	if (!(cpuc->running & bit))
		return 0;
	cpuc->running &= ~bit;
	return 1;
}

static_assert(__builtin_offsetof(cpu_hw_events, lbr_entries) ==
	      __builtin_offsetof(cpu_hw_events, lbr_stack) + sizeof(perf_branch_stack));

// cpu_hw_events::group_flag: a group transaction runs.
inline constexpr unsigned int PERF_EVENT_TXN = 0x1;

struct x86_pmu_quirk {
	struct x86_pmu_quirk *next;
	void (*func)(void);
};

struct x86_pmu {
	const char *name;
	int version;
	int (*handle_irq)(struct pt_regs *regs);
	void (*disable_all)(void);
	void (*enable_all)(int added);
	void (*enable)(struct perf_event *event);
	void (*disable)(struct perf_event *event);
	int (*hw_config)(struct perf_event *event);
	int (*schedule_events)(struct cpu_hw_events *cpuc, int n, int *assign);
	unsigned int eventsel;
	unsigned int perfctr;
	int (*addr_offset)(int index, bool eventsel);
	int (*rdpmc_index)(int index);
	u64 (*event_map)(int generic_id);
	int max_events;
	int num_counters;
	int num_counters_fixed;
	int cntval_bits;
	u64 cntval_mask;
	union {
		unsigned long events_maskl;
		unsigned long events_mask;
	};
	int events_mask_len;
	int apic;
	u64 max_period;
	struct event_constraint *(*get_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
	void (*put_event_constraints)(struct cpu_hw_events *cpuc, struct perf_event *event);
	struct event_constraint *event_constraints;
	struct x86_pmu_quirk *quirks;
	int perfctr_second_write;
	bool late_ack;
	int attr_rdpmc_broken;
	int attr_rdpmc;
	struct attribute **format_attrs;
	struct attribute **event_attrs;
	struct attribute **cpu_events;
	ssize_t (*events_sysfs_show)(char *page, u64 config);
	int (*cpu_prepare)(int cpu);
	void (*cpu_starting)(int cpu);
	void (*cpu_dying)(int cpu);
	void (*cpu_dead)(int cpu);
	void (*check_microcode)(void);
	void (*flush_branch_stack)(void);
	// Intel.
	u64 intel_ctrl;
	union perf_capabilities intel_cap;
	unsigned int bts : 1, bts_active : 1, pebs : 1, pebs_active : 1, pebs_broken : 1;
	int pebs_record_size;
	void (*drain_pebs)(struct pt_regs *regs);
	struct event_constraint *pebs_constraints;
	void (*pebs_aliases)(struct perf_event *event);
	int max_pebs_events;
	unsigned long lbr_tos, lbr_from, lbr_to;
	int lbr_nr;
	u64 lbr_sel_mask;
	const int *lbr_sel_map;
	bool lbr_double_abort;
	struct extra_reg *extra_regs;
	unsigned int er_flags;
	struct perf_guest_switch_msr *(*guest_get_msrs)(int *nr);
};

// x86_pmu::er_flags.
inline constexpr unsigned int ERF_NO_HT_SHARING = 1;
inline constexpr unsigned int ERF_HAS_RSP_1 = 2;

// The capability record other subsystems read.
struct x86_pmu_capability {
	int version;
	int num_counters_gp;
	int num_counters_fixed;
	int bit_width_gp;
	int bit_width_fixed;
	unsigned int events_mask;
	int events_mask_len;
};

// A constraint table entry: `code` matched under `cmask`, allowed counters.
constexpr event_constraint make_constraint(u64 code, u64 idxmsk, u64 cmask, bool overlap = false, int flags = 0)
{
	event_constraint c{};
	c.idxmsk64 = idxmsk;
	c.code = code;
	c.cmask = cmask;
	c.weight = x86_perf::counter_weight(idxmsk);
	c.overlap = overlap;
	c.flags = flags;
	return c;
}
// Restricted by event code, or by event code and unit mask.
constexpr event_constraint EVENT_CONSTRAINT(u64 code, u64 idxmsk) { return make_constraint(code, idxmsk, X86_EVENTSEL_EVENT); }
constexpr event_constraint INTEL_UEVENT_CONSTRAINT(u64 code, u64 idxmsk)
{
	return make_constraint(code, idxmsk, X86_EVENTSEL_EVENT | X86_EVENTSEL_UMASK);
}
// Fixed-counter rows match the whole raw event plus the transaction bits.
inline constexpr u64 FIXED_EVENT_CMASK = 0x3ff84ffffULL;
constexpr event_constraint FIXED_EVENT_CONSTRAINT(u64 code, int fixed)
{
	return make_constraint(code, 1ULL << (X86_PMC_IDX_FIXED + fixed), FIXED_EVENT_CMASK);
}
// The end of a table.
constexpr event_constraint EVENT_CONSTRAINT_END()
{
	event_constraint c{};
	c.weight = -1;
	return c;
}

extern "C" {
extern struct x86_pmu x86_pmu;
extern u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
extern u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
extern struct event_constraint emptyconstraint;
extern struct event_constraint unconstrained;

int x86_pmu_hw_config(struct perf_event *event);
int x86_setup_perfctr(struct perf_event *event);
int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
int perf_assign_events(struct perf_event **events, int n, int wmin, int wmax, int *assign);
u64 x86_perf_event_update(struct perf_event *event);
int x86_perf_event_set_period(struct perf_event *event);
int x86_pmu_handle_irq(struct pt_regs *regs);
void x86_pmu_enable_all(int added);
void x86_pmu_disable_all(void);
void x86_pmu_enable_event(struct perf_event *event);
void x86_pmu_disable_event(struct perf_event *event);
void x86_pmu_stop(struct perf_event *event, int flags);
ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event);
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
ssize_t events_sysfs_show(struct device *dev, struct device_attribute *attr, char *page);

int intel_pmu_init(void);
// The drivers of processors without architectural performance monitoring,
// which the Intel driver hands them to: P6 family, Knights Corner, NetBurst.
int p6_pmu_init(void);
int knc_pmu_init(void);
int p4_pmu_init(void);

// The Intel debug store: PEBS and the branch trace store.
void intel_ds_init(void);
void reserve_ds_buffers(void);
void release_ds_buffers(void);
void init_debug_store_on_cpu(int cpu);
void fini_debug_store_on_cpu(int cpu);
void perf_restore_debug_store(void);
void intel_pmu_enable_bts(u64 config);
void intel_pmu_disable_bts(void);
int intel_pmu_drain_bts_buffer(void);
void intel_pmu_pebs_enable(struct perf_event *event);
void intel_pmu_pebs_disable(struct perf_event *event);
void intel_pmu_pebs_enable_all(void);
void intel_pmu_pebs_disable_all(void);
struct event_constraint *intel_pebs_constraints(struct perf_event *event);
extern struct event_constraint bts_constraint;
extern struct event_constraint intel_core2_pebs_event_constraints[];
extern struct event_constraint intel_atom_pebs_event_constraints[];
extern struct event_constraint intel_slm_pebs_event_constraints[];
extern struct event_constraint intel_nehalem_pebs_event_constraints[];
extern struct event_constraint *const intel_westmere_pebs_event_constraints;
extern struct event_constraint intel_snb_pebs_event_constraints[];
extern struct event_constraint *const intel_ivb_pebs_event_constraints;
extern struct event_constraint intel_hsw_pebs_event_constraints[];

// Intel last-branch records.
void intel_pmu_lbr_init_core(void);
void intel_pmu_lbr_init_atom(void);
void intel_pmu_lbr_init_nhm(void);
void intel_pmu_lbr_init_snb(void);
int intel_pmu_setup_lbr_filter(struct perf_event *event);
void intel_pmu_lbr_enable(struct perf_event *event);
void intel_pmu_lbr_disable(struct perf_event *event);
void intel_pmu_lbr_enable_all(void);
void intel_pmu_lbr_disable_all(void);
void intel_pmu_lbr_read(void);
void intel_pmu_lbr_reset(void);

// Saves the count of an overflowed counter and starts its next period
// (the Intel handler's step, also run for each PEBS record); non-zero
// when a new period began.
int intel_pmu_save_and_restart(struct perf_event *event);
void x86_add_quirk(void (*func)(void));

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap);
struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr);
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
int avail_to_resrv_perfctr_nmi_bit(unsigned int bit);
}

// The start-up check of the counter registers; false (after the
// broken-hardware messages) when they do not behave as counters.
bool check_hw_exists();

// The per-processor state.
DECLARE_PER_CPU(struct cpu_hw_events, cpu_hw_events);

// The overflow walk of the general counters that the NMI handlers share.
// A counter no longer active may still claim a late interrupt. For an
// active one, overflowed(event, idx, handled) reads the counter, adds to
// *handled what it claims and says whether the counter overflowed; an
// overflowed counter then starts its next period and takes its sample.
// Returns the interrupts claimed.
template <typename Overflowed>
int x86_pmu_handle_counters(struct pt_regs *regs, Overflowed overflowed)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int handled = 0;
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		const u64 bit = 1ULL << idx;
		if (!(cpuc->active_mask & bit)) {
			handled += x86_pmu_claim_stopped(cpuc, bit);
			continue;
		}
		struct perf_event *event = cpuc->events[idx];
		if (!overflowed(event, idx, &handled))
			continue;
		struct perf_sample_data data;
		perf_sample_data_init(&data, 0, event->hw.last_period);
		if (!x86_perf_event_set_period(event))
			continue;
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	return handled;
}

// The overflow walk of a global status word that the Intel-style NMI
// handlers share: every counter set in status is claimed; an active one's
// event is brought up to date and given its next period by restart
// (false: no sample this time), then takes its sample, with the branch
// stack read in this interrupt when BranchStack and the event asks for it.
// Returns the counters claimed.
template <bool BranchStack, typename Restart>
int x86_pmu_handle_status(struct cpu_hw_events *cpuc, u64 status, struct pt_regs *regs, Restart restart)
{
	int handled = 0;
	for (int bit = 0; bit < X86_PMC_IDX_MAX; bit++) {
		if (!(status & (1ULL << bit)))
			continue;
		handled++;
		if (!(cpuc->active_mask & (1ULL << bit)))
			continue;
		struct perf_event *event = cpuc->events[bit];
		if (!restart(event))
			continue;
		struct perf_sample_data data;
		perf_sample_data_init(&data, 0, event->hw.last_period);
		if (BranchStack && (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK))
			data.br_stack = &cpuc->lbr_stack;
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	return handled;
}

// Register numbers of general counter i.
static inline unsigned int x86_pmu_config_addr(int index)
{
	return x86_pmu.eventsel + static_cast<unsigned int>(x86_pmu.addr_offset ? x86_pmu.addr_offset(index, true) : index);
}
static inline unsigned int x86_pmu_event_addr(int index)
{
	return x86_pmu.perfctr + static_cast<unsigned int>(x86_pmu.addr_offset ? x86_pmu.addr_offset(index, false) : index);
}
static inline int x86_pmu_rdpmc_index(int index) { return x86_pmu.rdpmc_index ? x86_pmu.rdpmc_index(index) : index; }

// The common enable: the extra register first, then the control register
// with the enable bit, without the bits this processor must never set.
static inline void __x86_pmu_enable_event(struct hw_perf_event *hwc, u64 enable_mask)
{
	const u64 disable_mask = __this_cpu_read(cpu_hw_events.perf_ctr_virt_mask);
	if (hwc->extra_reg.reg)
		wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
	wrmsrl(static_cast<u32>(hwc->config_base), (hwc->config | enable_mask) & ~disable_mask);
}

// A format attribute of a PMU: its text ("config:0-7") and a newline.
struct format_attr {
	struct device_attribute attr;
	const char *text;
};
extern "C" ssize_t format_show(struct device *dev, struct device_attribute *attr, char *page);

// The value the sysfs attribute of a generic event or a model event shows.
struct perf_pmu_events_attr {
	struct device_attribute attr;
	u64 id;
	const char *event_str;
};

// A format attribute of a PMU: its file shows the text and a newline.
struct perf_format_attr {
	struct device_attribute attr;
	const char *text;
};
extern "C" ssize_t perf_format_show(struct device *dev, struct device_attribute *attr, char *page);
constexpr perf_format_attr make_format_attr(const char *name, const char *text)
{
	return {{{name, 0444}, perf_format_show, nullptr}, text};
}

// The drivers the start-up chooses among.
extern "C" {
int amd_pmu_init(void);
int p6_pmu_init(void);
int knc_pmu_init(void);
int p4_pmu_init(void);
}

// The dynamic type of the RAPL PMU "power", -1 when it is not registered;
// for the in-kernel tests.
int rapl_pmu_type();
