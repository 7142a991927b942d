// The Intel uncore PMUs: the counter boxes a package's cores share
// (caching agents, memory controllers, links, power control), one PMU per
// box position. Counts are per package, never sampled: every event names a
// processor and is moved to its package's collecting processor; counters
// are kept from wrapping by a polling timer per box.
//
// This header holds the records the framework (perf_event_intel_uncore.cpp)
// and the per-model box types (perf_event_intel_uncore_snb.cpp,
// perf_event_intel_uncore_pci.cpp, perf_event_intel_uncore_nhmex.cpp)
// share.
#pragma once

#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/hrtimer.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/perf_event.h>
#include <varno/spinlock.h>
#include <varno/types.h>

#include "perf_event.h"

// At most 8 general counters and a fixed one per box.
inline constexpr int UNCORE_PMC_IDX_MAX_GENERIC = 8;
inline constexpr int UNCORE_PMC_IDX_FIXED = UNCORE_PMC_IDX_MAX_GENERIC;
inline constexpr int UNCORE_PMC_IDX_MAX = UNCORE_PMC_IDX_FIXED + 1;
// The config that asks for the fixed counter.
inline constexpr u64 UNCORE_FIXED_EVENT = 0xff;
// Packages with PCI filter devices, two such devices each.
inline constexpr int UNCORE_SOCKET_MAX = 8;
inline constexpr int UNCORE_EXTRA_PCI_DEV_MAX = 2;
// Box flags.
inline constexpr unsigned long UNCORE_BOX_FLAG_INITIATED = 0;
// The default polling period: 60 s.
inline constexpr u64 UNCORE_PMU_HRTIMER_INTERVAL = 60ULL * 1000000000ULL;
// The enable bit of every general control register.
inline constexpr u64 UNCORE_CTL_EN = 1ULL << 22;
// PCI bus numbers.
inline constexpr int UNCORE_PCI_BUS_MAX = 256;
// An id row's driver data: type index in bits 8-15, box index in 0-7;
// type index 255 marks a QPI port's filter device.
inline constexpr unsigned long UNCORE_EXTRA_PCI_DEV = 0xff;
constexpr unsigned long UNCORE_PCI_DEV_DATA(unsigned long type, unsigned long idx) { return (type << 8) | idx; }
constexpr unsigned int UNCORE_PCI_DEV_TYPE(unsigned long data) { return (data >> 8) & 0xff; }
constexpr unsigned int UNCORE_PCI_DEV_IDX(unsigned long data) { return data & 0xff; }

// Box control bits of the server boxes: reset of the controls and the
// counters, freeze, and freeze enable.
inline constexpr u64 SNBEP_PMON_BOX_CTL_RST_CTRL = 1ULL << 0;
inline constexpr u64 SNBEP_PMON_BOX_CTL_RST_CTRS = 1ULL << 1;
inline constexpr u64 SNBEP_PMON_BOX_CTL_FRZ = 1ULL << 8;
inline constexpr u64 SNBEP_PMON_BOX_CTL_FRZ_EN = 1ULL << 16;
inline constexpr u64 SNBEP_PMON_BOX_CTL_INT =
	SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS | SNBEP_PMON_BOX_CTL_FRZ_EN;
inline constexpr u64 IVT_PMON_BOX_CTL_INT = SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS;
static_assert(SNBEP_PMON_BOX_CTL_INT == 0x10003 && IVT_PMON_BOX_CTL_INT == 3);

struct intel_uncore_box;
struct intel_uncore_pmu;

struct intel_uncore_ops {
	void (*init_box)(struct intel_uncore_box *box);
	void (*disable_box)(struct intel_uncore_box *box);
	void (*enable_box)(struct intel_uncore_box *box);
	void (*disable_event)(struct intel_uncore_box *box, struct perf_event *event);
	void (*enable_event)(struct intel_uncore_box *box, struct perf_event *event);
	u64 (*read_counter)(struct intel_uncore_box *box, struct perf_event *event);
	int (*hw_config)(struct intel_uncore_box *box, struct perf_event *event);
	struct event_constraint *(*get_constraint)(struct intel_uncore_box *box, struct perf_event *event);
	void (*put_constraint)(struct intel_uncore_box *box, struct perf_event *event);
};

// An event alias: the attribute is named after the event, its text is the
// config string.
struct uncore_event_desc {
	struct device_attribute attr;
	const char *config;
};

struct intel_uncore_type {
	const char *name;
	int num_counters;
	int num_boxes;
	int perf_ctr_bits;
	int fixed_ctr_bits;
	unsigned int perf_ctr;
	unsigned int event_ctl;
	unsigned int event_mask;
	unsigned int fixed_ctr;
	unsigned int fixed_ctl;
	unsigned int box_ctl;
	unsigned int msr_offset;
	unsigned int num_shared_regs : 8;
	unsigned int single_fixed : 1;
	unsigned int pair_ctr_ctl : 1;
	const unsigned int *msr_offsets;
	struct event_constraint unconstrainted;
	struct event_constraint *constraints;
	struct intel_uncore_pmu *pmus;
	const struct intel_uncore_ops *ops;
	struct uncore_event_desc *event_descs;
	const struct attribute_group *attr_groups[4];
	struct pmu *pmu; // a template replacing the standard operations
};

// A filter or match register shared by the events of one box.
struct intel_uncore_extra_reg {
	raw_spinlock_t lock; // guards config, config1, config2
	u64 config, config1, config2;
	atomic_t ref; // users, or per-field counts packed in 6 or 8 bits
};

struct intel_uncore_pmu {
	struct pmu pmu;
	char name[32];
	int pmu_idx;
	int func_id;
	struct intel_uncore_type *type;
	struct intel_uncore_box **box; // per processor
	struct list_head box_list;     // PCI boxes, under uncore_box_lock
};

struct intel_uncore_box {
	int phys_id; // -1: a trial box that validates a group
	int n_active;
	int n_events;
	int cpu;
	unsigned long flags;
	atomic_t refcnt;
	struct perf_event *events[UNCORE_PMC_IDX_MAX];
	struct perf_event *event_list[UNCORE_PMC_IDX_MAX];
	unsigned long active_mask;
	u64 tags[UNCORE_PMC_IDX_MAX];
	struct pci_dev *pci_dev; // the PCI function of a PCI box
	struct intel_uncore_pmu *pmu;
	u64 hrtimer_duration;
	struct hrtimer hrtimer;
	struct list_head list;
	struct list_head active_list;
	void *io_addr;
	struct intel_uncore_extra_reg shared_regs[];
};

// The register addresses of counter idx of a PCI box: configuration
// offsets, controls 4 bytes apart, counters 8.
static inline unsigned int uncore_pci_box_ctl(const struct intel_uncore_box *box) { return box->pmu->type->box_ctl; }
static inline unsigned int uncore_pci_fixed_ctl(const struct intel_uncore_box *box) { return box->pmu->type->fixed_ctl; }
static inline unsigned int uncore_pci_fixed_ctr(const struct intel_uncore_box *box) { return box->pmu->type->fixed_ctr; }
static inline unsigned int uncore_pci_event_ctl(const struct intel_uncore_box *box, int idx)
{
	return box->pmu->type->event_ctl + 4 * static_cast<unsigned int>(idx);
}
static inline unsigned int uncore_pci_perf_ctr(const struct intel_uncore_box *box, int idx)
{
	return box->pmu->type->perf_ctr + 8 * static_cast<unsigned int>(idx);
}

// The register addresses of counter idx of an MSR box.
static inline unsigned int uncore_msr_box_offset(const struct intel_uncore_box *box)
{
	const struct intel_uncore_pmu *pmu = box->pmu;
	return pmu->type->msr_offsets ? pmu->type->msr_offsets[pmu->pmu_idx]
				      : pmu->type->msr_offset * static_cast<unsigned int>(pmu->pmu_idx);
}

static inline unsigned int uncore_msr_box_ctl(const struct intel_uncore_box *box)
{
	if (!box->pmu->type->box_ctl)
		return 0;
	return box->pmu->type->box_ctl + uncore_msr_box_offset(box);
}

static inline unsigned int uncore_msr_fixed_ctl(const struct intel_uncore_box *box)
{
	if (!box->pmu->type->fixed_ctl)
		return 0;
	return box->pmu->type->fixed_ctl + uncore_msr_box_offset(box);
}

static inline unsigned int uncore_msr_fixed_ctr(const struct intel_uncore_box *box)
{
	return box->pmu->type->fixed_ctr + uncore_msr_box_offset(box);
}

static inline unsigned int uncore_msr_event_ctl(const struct intel_uncore_box *box, int idx)
{
	const unsigned int step = box->pmu->type->pair_ctr_ctl ? 2 : 1;
	return box->pmu->type->event_ctl + step * static_cast<unsigned int>(idx) + uncore_msr_box_offset(box);
}

static inline unsigned int uncore_msr_perf_ctr(const struct intel_uncore_box *box, int idx)
{
	const unsigned int step = box->pmu->type->pair_ctr_ctl ? 2 : 1;
	return box->pmu->type->perf_ctr + step * static_cast<unsigned int>(idx) + uncore_msr_box_offset(box);
}

static inline int uncore_num_counters(const struct intel_uncore_box *box) { return box->pmu->type->num_counters; }

static inline bool uncore_box_is_fake(const struct intel_uncore_box *box) { return box->phys_id < 0; }

// A new event moves to its box's collecting processor, with no counter,
// no tag and no extra registers yet.
static inline void uncore_event_start_on_box(struct perf_event *event, const struct intel_uncore_box *box)
{
	event->cpu = box->cpu;
	event->hw.idx = -1;
	event->hw.last_tag = ~0ULL;
	event->hw.extra_reg.idx = EXTRA_REG_NONE;
	event->hw.branch_reg.idx = EXTRA_REG_NONE;
	event->hw.extra_reg.alloc = 0;
	event->hw.branch_reg.alloc = 0;
}

// A constraint table row for the uncore boxes: matched on the event code.
constexpr event_constraint UNCORE_EVENT_CONSTRAINT(u64 code, u64 idxmsk, bool overlap = false)
{
	return make_constraint(code, idxmsk, 0xff, overlap);
}

// A shared filter row: config matched under `config_mask`, the register
// and the field set (or shared index) it needs.
constexpr extra_reg UNCORE_EXTRA_REG(u32 event, u64 config_mask, u32 msr, int idx)
{
	return extra_reg{event, msr, config_mask, 0, idx, true};
}
constexpr extra_reg UNCORE_EXTRA_REG_END() { return extra_reg{0, 0, 0, 0, 0, false}; }

// A format attribute ("config:0-7") and an event alias, built constinit.
constexpr format_attr UNCORE_FORMAT(const char *name, const char *text)
{
	return format_attr{{{name, 0444}, format_show, nullptr}, text};
}
extern "C" ssize_t uncore_event_show(struct device *dev, struct device_attribute *attr, char *page);
constexpr uncore_event_desc UNCORE_EVENT_DESC(const char *name, const char *config)
{
	return uncore_event_desc{{{name, 0444}, uncore_event_show, nullptr}, config};
}
constexpr uncore_event_desc UNCORE_EVENT_DESC_END() { return uncore_event_desc{{{nullptr, 0}, nullptr, nullptr}, nullptr}; }

// Builders of the constinit type tables.
constexpr intel_uncore_type make_type(const char *name, int counters, int boxes, int bits, unsigned int perf_ctr,
				      unsigned int event_ctl, unsigned int event_mask, const intel_uncore_ops *ops,
				      const attribute_group *format)
{
	intel_uncore_type t{};
	t.name = name;
	t.num_counters = counters;
	t.num_boxes = boxes;
	t.perf_ctr_bits = bits;
	t.perf_ctr = perf_ctr;
	t.event_ctl = event_ctl;
	t.event_mask = event_mask;
	t.ops = ops;
	t.attr_groups[1] = format;
	return t;
}

constexpr intel_uncore_type with_fixed(intel_uncore_type t, unsigned int ctr, unsigned int ctl, int bits)
{
	t.fixed_ctr = ctr;
	t.fixed_ctl = ctl;
	t.fixed_ctr_bits = bits;
	return t;
}

constexpr intel_uncore_type with_box(intel_uncore_type t, unsigned int box_ctl, unsigned int msr_offset,
				     unsigned int shared)
{
	t.box_ctl = box_ctl;
	t.msr_offset = msr_offset;
	t.num_shared_regs = shared;
	return t;
}

constexpr intel_uncore_type with_single_fixed(intel_uncore_type t)
{
	t.single_fixed = 1;
	return t;
}

constexpr intel_uncore_type with_constraints(intel_uncore_type t, event_constraint *c)
{
	t.constraints = c;
	return t;
}

constexpr intel_uncore_type with_events(intel_uncore_type t, uncore_event_desc *d)
{
	t.event_descs = d;
	return t;
}

constexpr struct attribute_group format_group(struct attribute **attrs)
{
	return attribute_group{"format", nullptr, attrs, nullptr};
}

extern "C" {
// The format attributes most box types share.
extern format_attr uncore_format_event;  // config:0-7
extern format_attr uncore_format_umask;  // config:8-15
extern format_attr uncore_format_edge;   // config:18
extern format_attr uncore_format_inv;    // config:23
extern format_attr uncore_format_thresh8; // config:24-31
extern format_attr uncore_format_event_ext; // config:0-7,21
// The types in use (null-terminated), chosen at start by model.
extern struct intel_uncore_type **msr_uncores;
extern struct intel_uncore_type **pci_uncores;
// The model's PCI driver, the package of each PCI bus (-1 unknown), and
// the QPI filter devices of each package.
extern struct pci_driver *uncore_pci_driver;
extern int pcibus_to_physid[UNCORE_PCI_BUS_MAX];
extern struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX];
extern struct event_constraint constraint_empty;
extern const struct attribute_group uncore_pmu_attr_group;

struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu);
struct intel_uncore_box *uncore_event_to_box(struct perf_event *event);
void uncore_perf_event_update(struct intel_uncore_box *box, struct perf_event *event);
void uncore_pmu_start_hrtimer(struct intel_uncore_box *box);
void uncore_pmu_cancel_hrtimer(struct intel_uncore_box *box);
void uncore_pmu_event_read(struct perf_event *event);
struct event_constraint *uncore_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void uncore_put_constraint(struct intel_uncore_box *box, struct perf_event *event);
u64 uncore_shared_reg_config(struct intel_uncore_box *box, int idx);
u64 uncore_msr_read_counter(struct intel_uncore_box *box, struct perf_event *event);

// The per-model type lists (perf_event_intel_uncore_snb.cpp,
// perf_event_intel_uncore_nhmex.cpp).
extern struct intel_uncore_type *nhm_msr_uncores[];
extern struct intel_uncore_type *snb_msr_uncores[];
extern struct intel_uncore_type *snbep_msr_uncores[];
extern struct intel_uncore_type *ivt_msr_uncores[];
extern struct intel_uncore_type *nhmex_msr_uncores[];
extern struct intel_uncore_type snb_uncore_cbox;
extern struct intel_uncore_type snbep_uncore_cbox;
extern struct intel_uncore_type ivt_uncore_cbox;
extern struct intel_uncore_type nhmex_uncore_cbox;
extern struct intel_uncore_type nhmex_uncore_mbox;
extern bool uncore_nhmex;
void nhmex_uncore_select_westmere_ex(void);

// The PCI types and drivers (perf_event_intel_uncore_pci.cpp).
extern struct intel_uncore_type *snbep_pci_uncores[];
extern struct intel_uncore_type *ivt_pci_uncores[];
extern struct intel_uncore_type *snb_pci_uncores[];
extern struct pci_driver snbep_uncore_pci_driver;
extern struct pci_driver ivt_uncore_pci_driver;
extern struct pci_driver snb_uncore_pci_driver;
extern struct pci_driver ivb_uncore_pci_driver;
extern struct pci_driver hsw_uncore_pci_driver;

int intel_uncore_init(void);
}
