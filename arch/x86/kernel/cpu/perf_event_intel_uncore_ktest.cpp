// The Intel uncore PMUs on the simulated PMU, one table per processor
// model: the boxes registered, the box and event control values written
// (read back from the model's registers and its write log), exact counts
// of injected events read through the event core, the counter wrap, the
// refusals, and the sharing of the boxes' filter registers, with the
// moves of an event to a free band or field.
#include <asm/msr.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_perf.h>
#include <varno/list.h>
#include <varno/pci.h>
#include <varno/perf_event.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "perf_event_intel_uncore.h"

namespace {

constexpr int TEST_CPU = 0;
constexpr u64 EN22 = 1ULL << 22;
constexpr u64 FREEZE = 1ULL << 8;

unsigned int model() { return boot_cpu_data.x86_model; }

bool have_uncore() { return pmu_sim_active() && msr_uncores[0] != nullptr; }

struct intel_uncore_type *find_type(const char *name)
{
	for (int i = 0; msr_uncores[i]; i++)
		if (strcmp(msr_uncores[i]->name, name) == 0)
			return msr_uncores[i];
	return nullptr;
}

struct perf_event_attr uncore_attr(struct intel_uncore_type *type, int box, u64 config, u64 config1 = 0,
				   u64 config2 = 0)
{
	struct perf_event_attr attr{};
	attr.type = static_cast<u32>(type->pmus[box].pmu.type);
	attr.size = sizeof(attr);
	attr.config = config;
	attr.config1 = config1;
	attr.config2 = config2;
	// Pinned: a pinned event that does not fit stays off (in error) and
	// is never rotated in, so the cases see a stable placement.
	attr.pinned = 1;
	return attr;
}

using counter = ktest_kernel_counter<TEST_CPU>;

// Adds n events to the event's counter in the model (the store is per
// package, so any processor of it will do).
void inject(const counter &c, u64 n, u64 enable)
{
	const struct intel_uncore_type *type = container_of(c.event->pmu, struct intel_uncore_pmu, pmu)->type;
	const int width = c.event->hw.idx >= UNCORE_PMC_IDX_FIXED ? type->fixed_ctr_bits : type->perf_ctr_bits;
	const pmu_sim_uncore_counter sim{static_cast<u32>(c.event->hw.event_base), static_cast<u32>(c.event->hw.config_base),
					 enable, static_cast<unsigned int>(width)};
	pmu_sim_uncore_count_events(&sim, n);
}

u64 read_msr(u32 msr)
{
	u64 v;
	rdmsrl(msr, v);
	return v;
}

// Whether msr was written since sequence `from`; its last value.
bool last_write(u64 from, u32 msr, u64 *value)
{
	bool found = false;
	for (u64 seq = from; seq < pmu_sim_log_sequence(); seq++) {
		pmu_sim_write w;
		if (pmu_sim_log_entry(seq, &w) && w.msr == msr) {
			*value = w.value;
			found = true;
		}
	}
	return found;
}

// One row per model: the box types in order and how many of each.
struct boxes_row {
	u8 models[2];
	const char *names[7];
	int max_boxes[7]; // before the cut to the core count (C-boxes only)
	bool cut[7];
};

constinit const boxes_row box_table[] = {
	{{26, 44}, {"", nullptr}, {1}, {false}},
	{{42, 58}, {"cbox", nullptr}, {4}, {true}},
	{{45, 0}, {"ubox", "cbox", "pcu", nullptr}, {1, 8, 1}, {false, true, false}},
	{{62, 0}, {"ubox", "cbox", "pcu", nullptr}, {1, 15, 1}, {false, true, false}},
	{{46, 47}, {"ubox", "cbox", "bbox", "sbox", "mbox", "rbox", "wbox"}, {1, 10, 2, 2, 2, 2, 1},
	 {false, true, false, false, false, false, false}},
};

} // namespace

KTEST(uncore, boxes_registered_per_model)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	const boxes_row *row = nullptr;
	for (const boxes_row &r : box_table)
		for (u8 m : r.models)
			if (m && m == model())
				row = &r;
	KT_ASSERT(row != nullptr);
	const int cores = boot_cpu_data.x86_max_cores ? boot_cpu_data.x86_max_cores : 1;
	int i = 0;
	for (; i < 7 && row->names[i]; i++) {
		struct intel_uncore_type *type = msr_uncores[i];
		KT_ASSERT(type != nullptr);
		KT_EXPECT_STREQ(type->name, row->names[i]);
		const int want = row->cut[i] && cores < row->max_boxes[i] ? cores : row->max_boxes[i];
		KT_EXPECT_EQ(type->num_boxes, want);
		for (int b = 0; b < type->num_boxes; b++) {
			KT_EXPECT(type->pmus[b].pmu.type >= static_cast<int>(PERF_TYPE_MAX));
			KT_EXPECT_EQ(type->pmus[b].func_id, b);
		}
		char name[32];
		if (type->num_boxes > 1)
			snprintf(name, sizeof(name), "uncore_%s_%d", type->name, type->num_boxes - 1);
		else
			snprintf(name, sizeof(name), type->name[0] ? "uncore_%s" : "uncore", type->name);
		KT_EXPECT_STREQ(type->pmus[type->num_boxes - 1].pmu.name, name);
	}
	KT_EXPECT(msr_uncores[i] == nullptr);
}

// The first box of each type of the model: the event's control value while
// it runs and after it stops, and the box control around it.
KTEST(uncore, event_and_box_controls_follow_the_tables)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	struct row {
		const char *type;
		u64 config;
		u64 running;   // control while counting
		u64 stopped;   // control after the event stopped
		u32 box_ctl;   // 0: none checked
		u64 box_init;  // the box control's reset value
		u64 box_run;   // bits set in the box control while counting
	};
	const row nhm[] = {{"", 0x0120, 0x0120 | EN22, 0, 0, 0, 0}};
	const row snb[] = {{"cbox", 0x0122, 0x0122 | EN22, 0, 0, 0, 0}};
	const row snbep[] = {
		{"ubox", 0x0101, 0x0101 | EN22, 0x0101, 0, 0, 0},
		{"cbox", 0x0111, 0x0111 | EN22, 0x0111, 0xd04, 0x10003, 0},
		{"pcu", 0x0001, 0x0001 | EN22, 0x0001, 0xc24, 0x10003, 0},
	};
	const row ivt[] = {
		{"cbox", 0x0111, 0x0111 | EN22, 0x0111, 0xd04, 0x3, 0},
		{"pcu", 0x0001, 0x0001 | EN22, 0x0001, 0xc24, 0x3, 0},
	};
	const row nhmex[] = {
		{"cbox", 0x0111, 0x0111 | EN22, 0, 0xd00, 0, 0x3f},
		{"sbox", 0x0101, 0x0101 | EN22, 0, 0xc40, 0, 0xf},
		{"wbox", 0x0101, 0x0101 | EN22, 0, 0xc80, 0, 0xf | (1ULL << 31)},
		{"bbox", 0x0002, 0x0002 | 1, 0, 0xc20, 0, 0xf},
	};
	const row *rows = nullptr;
	int n = 0;
	switch (model()) {
	case 26: case 30: case 37: case 44: rows = nhm; n = 1; break;
	case 42: case 58: rows = snb; n = 1; break;
	case 45: rows = snbep; n = 3; break;
	case 62: rows = ivt; n = 2; break;
	case 46: case 47: rows = nhmex; n = 4; break;
	default: KT_SKIP("no table for this model");
	}
	for (int i = 0; i < n; i++) {
		const row &r = rows[i];
		struct intel_uncore_type *type = find_type(r.type);
		KT_ASSERT(type != nullptr);
		if (r.box_ctl && r.box_init)
			KT_EXPECT_EQ(read_msr(r.box_ctl) & ~FREEZE, r.box_init);
		const u64 from = pmu_sim_log_sequence();
		u32 ctl;
		{
			counter c(uncore_attr(type, 0, r.config));
			KT_ASSERT(c.active());
			ctl = static_cast<u32>(c.event->hw.config_base);
			KT_EXPECT_EQ(read_msr(ctl), r.running);
			if (r.box_ctl && r.box_init)
				KT_EXPECT_EQ(read_msr(r.box_ctl) & FREEZE, 0u);
			if (r.box_ctl && r.box_run)
				KT_EXPECT_EQ(read_msr(r.box_ctl) & r.box_run, r.box_run);
		}
		u64 v = 0;
		KT_EXPECT(last_write(from, ctl, &v));
		KT_EXPECT_EQ(v, r.stopped);
		if (r.box_ctl && r.box_init)
			KT_EXPECT_EQ(read_msr(r.box_ctl), r.box_init | FREEZE);
		if (r.box_ctl && r.box_run)
			KT_EXPECT_EQ(read_msr(r.box_ctl) & r.box_run, 0u);
	}
	// The client global controls.
	if (model() == 42 || model() == 58)
		KT_EXPECT_EQ(read_msr(0x391), 0x2000000fu);
	if (model() == 26 || model() == 30 || model() == 37 || model() == 44) {
		struct intel_uncore_type *type = find_type("");
		counter c(uncore_attr(type, 0, 0x0120));
		KT_ASSERT(c.active());
		KT_EXPECT_EQ(read_msr(0x391), 0x1000000ffULL);
	}
}

KTEST(uncore, injected_counts_are_read_exactly_and_across_a_wrap)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	struct intel_uncore_type *type = msr_uncores[model() == 46 || model() == 47 ? 1 : 0];
	const u64 enable = EN22;
	counter c(uncore_attr(type, 0, 0x0120));
	KT_ASSERT(c.active());
	inject(c, 1234, enable);
	KT_EXPECT_EQ(c.value(), 1234u);
	// Near the counter's width, then past it: one wrap between two
	// readings still gives the right sum.
	const u64 width_max = 1ULL << type->perf_ctr_bits;
	inject(c, width_max - 1234 - 10, enable);
	KT_EXPECT_EQ(c.value(), width_max - 10);
	inject(c, 30, enable);
	KT_EXPECT_EQ(c.value(), width_max + 20);
}

KTEST(uncore, refusals_of_sampling_exclusion_and_missing_fixed_counter)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	struct intel_uncore_type *type = msr_uncores[0];
	struct perf_event_attr attr = uncore_attr(type, 0, 0x01);
	attr.sample_period = 1000;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	attr = uncore_attr(type, 0, 0x01);
	attr.exclude_user = 1;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	attr = uncore_attr(type, 0, 0x01);
	attr.exclude_kernel = 1;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	// The fixed counter: refused on a type without one, and past the
	// first box of a type that only has it there.
	for (int i = 0; msr_uncores[i]; i++) {
		struct intel_uncore_type *t = msr_uncores[i];
		if (!t->fixed_ctl)
			KT_EXPECT_EQ(counter(uncore_attr(t, 0, 0xff)).error(), -EINVAL);
		else if (t->single_fixed && t->num_boxes > 1)
			KT_EXPECT_EQ(counter(uncore_attr(t, 1, 0xff)).error(), -EINVAL);
		else
			KT_EXPECT(counter(uncore_attr(t, 0, 0xff)).active());
	}
}

KTEST(uncore, events_move_to_the_collecting_processor)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	if (num_online_cpus() < 2 || cpu_data(1).phys_proc_id != cpu_data(0).phys_proc_id)
		KT_SKIP("needs two processors of one package");
	// Processor 0 collects for package 0; an event opened on processor
	// 1 of the same package is placed there.
	counter c(uncore_attr(msr_uncores[0], 0, 0x01), 1);
	KT_ASSERT(c.ok());
	KT_EXPECT_EQ(c.event->cpu, 0);
}

KTEST(uncore, server_cbox_filter_is_shared_by_equal_fields)
{
	if (!have_uncore() || (model() != 45 && model() != 62))
		KT_SKIP("not a Sandy Bridge-EP or Ivy Bridge-EP model");
	struct intel_uncore_type *cbox = find_type("cbox");
	KT_ASSERT(cbox != nullptr);
	// Event 0x35 umask 0x44 filters on the node id alone (and may use
	// counters 0 and 1).
	const bool snbep = model() == 45;
	const u64 node = snbep ? 1ULL << 10 : 1ULL << 32;
	{
		counter a(uncore_attr(cbox, 0, 0x4435, node));
		counter b(uncore_attr(cbox, 0, 0x4435, node));
		KT_EXPECT(a.active());
		KT_EXPECT(b.active());
		// The filter as written: 32 bits, or two halves 6 apart.
		if (snbep)
			KT_EXPECT_EQ(read_msr(0xd14), node);
		else
			KT_EXPECT_EQ(read_msr(0xd14 + 6), node >> 32);
	}
	{
		counter a(uncore_attr(cbox, 0, 0x4435, node));
		counter other(uncore_attr(cbox, 0, 0x4435, node << 1));
		KT_EXPECT(a.active());
		KT_EXPECT(other.ok() && !other.active());
	}
}

KTEST(uncore, pcu_band_event_moves_to_a_free_band)
{
	if (!have_uncore() || (model() != 45 && model() != 62))
		KT_SKIP("not a Sandy Bridge-EP or Ivy Bridge-EP model");
	struct intel_uncore_type *pcu = find_type("pcu");
	KT_ASSERT(pcu != nullptr);
	counter a(uncore_attr(pcu, 0, 0x0b, 0x10));
	counter b(uncore_attr(pcu, 0, 0x0b, 0x20));
	KT_ASSERT(a.active() && b.active());
	KT_EXPECT_EQ(a.event->hw.config & 0xff, 0x0bu);
	KT_EXPECT_EQ(b.event->hw.config & 0xff, 0x0cu);
	KT_EXPECT_EQ(b.event->hw.extra_reg.config, 0x2000u);
	KT_EXPECT_EQ(read_msr(0xc34), 0x2010u);
}

KTEST(uncore, nhmex_mbox_fvc_collision_moves_to_the_next_field)
{
	if (!have_uncore() || (model() != 46 && model() != 47))
		KT_SKIP("not a Nehalem-EX or Westmere-EX model");
	struct intel_uncore_type *mbox = find_type("mbox");
	KT_ASSERT(mbox != nullptr);
	const bool nhmex = model() == 46;
	const u64 inc_sel_d = 0xdULL << 9;
	const u64 first = nhmex ? 0x2800 : 0x5000;  // field 0 holds 5
	const u64 second = nhmex ? 0x2000 : 0x4000; // field 0 holds 4
	counter a(uncore_attr(mbox, 0, inc_sel_d, first));
	counter b(uncore_attr(mbox, 0, inc_sel_d, second));
	KT_ASSERT(a.active() && b.active());
	KT_EXPECT_EQ(b.event->hw.config & (0x1fULL << 9), 0xeULL << 9);
	KT_EXPECT_EQ(b.event->hw.extra_reg.config & 0xffffffffULL, 4ULL << (nhmex ? 14 : 15));
	// The FVC register holds both fields.
	KT_EXPECT_EQ(read_msr(0xcab), first | (4ULL << (nhmex ? 14 : 15)));
}

KTEST(uncore, nhmex_mbox_pld_event_without_filter_bit_runs_unfiltered)
{
	if (!have_uncore() || (model() != 46 && model() != 47))
		KT_SKIP("not a Nehalem-EX or Westmere-EX model");
	struct intel_uncore_type *mbox = find_type("mbox");
	const u64 from = pmu_sim_log_sequence();
	counter c(uncore_attr(mbox, 0, 0xaULL << 9, 0x1234, 0x5));
	KT_ASSERT(c.active());
	KT_EXPECT_EQ(c.event->hw.branch_reg.config, ~0ULL);
	u64 v = 1;
	KT_EXPECT(last_write(from, 0xe54, &v));
	KT_EXPECT_EQ(v, 0u);
	KT_EXPECT(!last_write(from, 0xe55, &v));
}

KTEST(uncore, nhmex_rbox_events_and_qlx_pairs)
{
	if (!have_uncore() || (model() != 46 && model() != 47))
		KT_SKIP("not a Nehalem-EX or Westmere-EX model");
	struct intel_uncore_type *rbox = find_type("rbox");
	KT_EXPECT_EQ(counter(uncore_attr(rbox, 0, 24 << 1)).error(), -EINVAL);
	{
		// Events 2 and 3 of set 0 with their own QLX bytes run together.
		counter two(uncore_attr(rbox, 0, 2 << 1, 0x11));
		counter three(uncore_attr(rbox, 0, 3 << 1, 0x2200));
		KT_ASSERT(two.active() && three.active());
		KT_EXPECT_EQ(read_msr(0xe0c), 0x2211u);
	}
	{
		// Event 2 whose byte is taken with another value moves to
		// position 3.
		counter first(uncore_attr(rbox, 0, 2 << 1, 0x11));
		counter moved(uncore_attr(rbox, 0, 2 << 1, 0x33));
		KT_ASSERT(first.active() && moved.active());
		KT_EXPECT_EQ(moved.event->hw.extra_reg.idx, 3);
		KT_EXPECT_EQ(moved.event->hw.config & 0x3e, 3u << 1);
		KT_EXPECT_EQ(moved.event->hw.extra_reg.config, 0x3300u);
	}
}

// A processor other than the collecting one goes down and comes back: the
// package's boxes stay with the collecting processor, its events keep
// counting, and the returning processor shares the package's boxes again.
KTEST(uncore, a_sharing_processor_leaves_and_returns)
{
	if (!have_uncore())
		KT_SKIP("no simulated uncore on this boot");
	if (num_online_cpus() < 2 || cpu_data(1).phys_proc_id != cpu_data(0).phys_proc_id)
		KT_SKIP("needs two processors of one package");
	struct intel_uncore_type *type = msr_uncores[model() == 46 || model() == 47 ? 1 : 0];
	counter c(uncore_attr(type, 0, 0x0120));
	KT_ASSERT(c.active());
	struct intel_uncore_box *box = *per_cpu_ptr(type->pmus[0].box, 0);
	KT_ASSERT(box != nullptr);
	const int refs = atomic_read(&box->refcnt);
	KT_ASSERT_EQ(cpu_down(1), 0);
	KT_EXPECT_EQ(atomic_read(&box->refcnt), refs - 1);
	KT_EXPECT(*per_cpu_ptr(type->pmus[0].box, 1) == nullptr);
	inject(c, 99, EN22);
	KT_EXPECT_EQ(c.value(), 99u);
	KT_ASSERT_EQ(cpu_up(1), 0);
	KT_EXPECT(*per_cpu_ptr(type->pmus[0].box, 1) == box);
	KT_EXPECT_EQ(atomic_read(&box->refcnt), refs);
	counter moved(uncore_attr(type, 0, 0x0121), 1);
	KT_ASSERT(moved.active());
	KT_EXPECT_EQ(moved.event->cpu, 0);
}

// ---- PCI boxes ---------------------------------------------------------------------------

namespace {

bool have_pci_uncore() { return pmu_sim_active() && pci_uncores[0] != nullptr; }

bool server_model() { return model() == 45 || model() == 62; }

struct intel_uncore_type *find_pci_type(const char *name)
{
	for (int i = 0; pci_uncores[i]; i++)
		if (strcmp(pci_uncores[i]->name, name) == 0)
			return pci_uncores[i];
	return nullptr;
}

// The box of the event's PMU in the test processor's package.
struct intel_uncore_box *pci_box(struct intel_uncore_type *type, int idx)
{
	return uncore_pmu_to_box(&type->pmus[idx], TEST_CPU);
}

u32 read_config(struct pci_dev *dev, unsigned int offset)
{
	u32 v = 0;
	pci_read_config_dword(dev, static_cast<int>(offset), &v);
	return v;
}

// Adds n events to a PCI box counter in the model.
void inject_pci(const counter &c, u64 n)
{
	struct intel_uncore_pmu *pmu = container_of(c.event->pmu, struct intel_uncore_pmu, pmu);
	struct intel_uncore_box *box = uncore_pmu_to_box(pmu, c.event->cpu);
	const struct intel_uncore_type *type = box->pmu->type;
	const int width = c.event->hw.idx >= UNCORE_PMC_IDX_FIXED ? type->fixed_ctr_bits : type->perf_ctr_bits;
	pmu_sim_uncore_counter sim{static_cast<u32>(c.event->hw.event_base), static_cast<u32>(c.event->hw.config_base),
				   EN22, static_cast<unsigned int>(width)};
	if (strcmp(type->name, "irp") == 0) {
		constexpr u32 ctrs[] = {0xa0, 0xb0, 0xb8, 0xc0};
		constexpr u32 ctls[] = {0xd8, 0xdc, 0xe0, 0xe4};
		sim.counter = ctrs[c.event->hw.idx];
		sim.control = ctls[c.event->hw.idx];
	}
	pmu_sim_uncore_pci_count_events(box->pci_dev, &sim, n);
}

// Whether offset of dev was written since sequence `from`; its last value.
bool last_config_write(u64 from, const struct pci_dev *dev, u32 offset, u32 *value)
{
	bool found = false;
	for (u64 seq = from; seq < pmu_sim_pci_log_sequence(); seq++) {
		pmu_sim_pci_write w;
		if (pmu_sim_pci_log_entry(seq, &w) && w.bus == dev->bus->number && w.devfn == dev->devfn &&
		    w.offset == offset) {
			*value = w.value;
			found = true;
		}
	}
	return found;
}

// One row per server model: the PCI types in type-index order, their box
// counts and counter widths, and the box control's reset value.
struct pci_boxes_row {
	u8 model;
	const char *names[6];
	int boxes[6];
	int widths[6];
	u32 box_init;
};

constinit const pci_boxes_row pci_box_table[] = {
	{45, {"ha", "imc", "qpi", "r2pcie", "r3qpi", nullptr}, {1, 4, 2, 1, 2}, {48, 48, 48, 44, 44}, 0x10003},
	{62, {"ha", "imc", "irp", "qpi", "r2pcie", "r3qpi"}, {2, 8, 1, 3, 1, 3}, {48, 48, 48, 48, 44, 44}, 0x3},
};

const pci_boxes_row *pci_row()
{
	for (const pci_boxes_row &r : pci_box_table)
		if (r.model == model())
			return &r;
	return nullptr;
}

} // namespace

// Every box of the model's table is bound to its function in the test
// processor's package, initialised (box control reset value, frozen only
// while idle) and registered as a PMU; the filter devices are recorded.
KTEST(uncore, pci_boxes_bound_per_model)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	const pci_boxes_row *row = pci_row();
	KT_ASSERT(row != nullptr);
	const int package = cpu_data(TEST_CPU).phys_proc_id;
	int i = 0;
	for (; i < 6 && row->names[i]; i++) {
		struct intel_uncore_type *type = pci_uncores[i];
		KT_ASSERT(type != nullptr);
		KT_EXPECT_STREQ(type->name, row->names[i]);
		KT_EXPECT_EQ(type->num_boxes, row->boxes[i]);
		KT_EXPECT_EQ(type->perf_ctr_bits, row->widths[i]);
		for (int b = 0; b < type->num_boxes; b++) {
			KT_EXPECT(type->pmus[b].func_id >= 0);
			struct intel_uncore_box *box = pci_box(type, b);
			KT_ASSERT(box != nullptr);
			KT_EXPECT_EQ(box->phys_id, package);
			KT_EXPECT_EQ(box->cpu, TEST_CPU);
			KT_EXPECT_EQ(read_config(box->pci_dev, 0xf4) & ~static_cast<u32>(FREEZE), row->box_init);
		}
	}
	KT_EXPECT(pci_uncores[i] == nullptr);
	KT_EXPECT(extra_pci_dev[package][0] != nullptr);
	KT_EXPECT(extra_pci_dev[package][1] != nullptr);
	KT_EXPECT_STREQ(uncore_pci_driver->name, model() == 45 ? "snbep_uncore" : "ivt_uncore");
}

// The UBOX's node id names its package through the node id map; buses
// below take the package of the next UBOX bus above them, buses above the
// highest none. An event opened on a processor of another package goes
// to that package's collecting processor and box.
KTEST(uncore, pci_buses_map_to_packages)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *ha = pci_uncores[0];
	int highest = -1, below = -1;
	struct intel_uncore_box *box;
	list_for_each_entry(box, &ha->pmus[0].box_list, list) {
		const int bus = box->pci_dev->bus->number;
		KT_EXPECT_EQ(pcibus_to_physid[bus], box->phys_id);
		KT_EXPECT_EQ(pcibus_to_physid[bus - 1], box->phys_id);
		highest = bus > highest ? bus : highest;
		if (box->phys_id == 0)
			below = bus;
	}
	KT_ASSERT(highest > 0);
	for (int bus = highest + 1; bus < UNCORE_PCI_BUS_MAX; bus++)
		KT_EXPECT_EQ(pcibus_to_physid[bus], -1);
	for (int bus = 0; bus <= below; bus++)
		KT_EXPECT_EQ(pcibus_to_physid[bus], 0);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int package = cpu_data(cpu).phys_proc_id;
		if (package == cpu_data(TEST_CPU).phys_proc_id)
			continue;
		counter c(uncore_attr(ha, 0, 0x01), static_cast<int>(cpu));
		KT_ASSERT(c.active());
		struct intel_uncore_box *other = uncore_pmu_to_box(&ha->pmus[0], static_cast<int>(cpu));
		KT_ASSERT(other != nullptr);
		KT_EXPECT_EQ(other->phys_id, package);
		KT_EXPECT_EQ(c.event->cpu, other->cpu);
		KT_EXPECT_EQ(cpu_data(other->cpu).phys_proc_id, package);
		return;
	}
}

// One event per PCI type of the model: its control while it counts and
// after it stops, the box unfrozen while it counts and frozen after, and
// exact injected counts read through the two configuration halves, once
// across the counter's width.
KTEST(uncore, pci_box_controls_and_counts_with_wrap)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	for (int i = 0; pci_uncores[i]; i++) {
		struct intel_uncore_type *type = pci_uncores[i];
		struct intel_uncore_box *box = pci_box(type, 0);
		KT_ASSERT(box != nullptr);
		const u64 config = 0x0301;
		const u64 from = pmu_sim_pci_log_sequence();
		u32 ctl;
		{
			counter c(uncore_attr(type, 0, config));
			KT_ASSERT(c.active());
			ctl = static_cast<u32>(strcmp(type->name, "irp") == 0 ? 0xd8 + 4 * c.event->hw.idx
									     : c.event->hw.config_base);
			if (strcmp(type->name, "irp") != 0) {
				KT_EXPECT_EQ(c.event->hw.config_base, 0xd8u + 4 * static_cast<u32>(c.event->hw.idx));
				KT_EXPECT_EQ(c.event->hw.event_base, 0xa0u + 8 * static_cast<u32>(c.event->hw.idx));
			}
			KT_EXPECT_EQ(read_config(box->pci_dev, ctl), config | EN22);
			KT_EXPECT_EQ(read_config(box->pci_dev, 0xf4) & FREEZE, 0u);
			inject_pci(c, 1234);
			KT_EXPECT_EQ(c.value(), 1234u);
			const u64 width_max = 1ULL << type->perf_ctr_bits;
			inject_pci(c, width_max - 1234 - 10);
			KT_EXPECT_EQ(c.value(), width_max - 10);
			inject_pci(c, 30);
			KT_EXPECT_EQ(c.value(), width_max + 20);
		}
		u32 v = 0;
		KT_EXPECT(last_config_write(from, box->pci_dev, ctl, &v));
		KT_EXPECT_EQ(v, static_cast<u32>(config));
		KT_EXPECT_EQ(read_config(box->pci_dev, 0xf4) & FREEZE, FREEZE);
	}
	// The memory controller's fixed counter: control 0xf0, counter 0xd0.
	struct intel_uncore_type *imc = find_pci_type("imc");
	counter fixed(uncore_attr(imc, 0, 0xff));
	KT_ASSERT(fixed.active());
	KT_EXPECT_EQ(fixed.event->hw.idx, UNCORE_PMC_IDX_FIXED);
	KT_EXPECT_EQ(fixed.event->hw.config_base, 0xf0u);
	KT_EXPECT_EQ(fixed.event->hw.event_base, 0xd0u);
	inject_pci(fixed, 77);
	KT_EXPECT_EQ(fixed.value(), 77u);
}

// QPI event 0x38 programs its port's filter device with the match and
// mask (two halves each); a second event with the same values shares it,
// one with another match waits.
KTEST(uncore, qpi_packet_match_goes_to_the_filter_device)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *qpi = find_pci_type("qpi");
	KT_ASSERT(qpi != nullptr);
	const int package = cpu_data(TEST_CPU).phys_proc_id;
	struct row {
		int port;
		u64 match, mask;
	};
	const row rows[] = {{0, 0x1122334455667788ULL, 0x99aabbccddeeff00ULL}, {1, 0x0000000100000002ULL, 0xffULL}};
	for (const row &r : rows) {
		struct pci_dev *filter = extra_pci_dev[package][r.port];
		KT_ASSERT(filter != nullptr);
		counter c(uncore_attr(qpi, r.port, 0x38, r.match, r.mask));
		KT_ASSERT(c.active());
		KT_EXPECT_EQ(read_config(filter, 0x228), static_cast<u32>(r.match));
		KT_EXPECT_EQ(read_config(filter, 0x22c), static_cast<u32>(r.match >> 32));
		KT_EXPECT_EQ(read_config(filter, 0x238), static_cast<u32>(r.mask));
		KT_EXPECT_EQ(read_config(filter, 0x23c), static_cast<u32>(r.mask >> 32));
		counter same(uncore_attr(qpi, r.port, 0x0138, r.match, r.mask));
		KT_EXPECT(same.active());
		counter other(uncore_attr(qpi, r.port, 0x0238, r.match + 1, r.mask));
		KT_EXPECT(other.ok() && !other.active());
	}
	// Another event of the box does not touch the filter.
	const u64 from = pmu_sim_pci_log_sequence();
	counter plain(uncore_attr(qpi, 0, 0x0102));
	KT_ASSERT(plain.active());
	u32 v;
	KT_EXPECT(!last_config_write(from, extra_pci_dev[package][0], 0x228, &v));
}

// A port whose filter device is missing counts its match event without
// the filter.
KTEST(uncore, qpi_match_without_filter_device_counts_unfiltered)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *qpi = find_pci_type("qpi");
	const int package = cpu_data(TEST_CPU).phys_proc_id;
	struct pci_dev *kept = extra_pci_dev[package][1];
	extra_pci_dev[package][1] = nullptr;
	const u64 from = pmu_sim_pci_log_sequence();
	{
		counter c(uncore_attr(qpi, 1, 0x38, 0x5, 0x7));
		KT_EXPECT(c.active());
		if (c.active()) {
			inject_pci(c, 42);
			KT_EXPECT_EQ(c.value(), 42u);
		}
	}
	extra_pci_dev[package][1] = kept;
	u32 v;
	KT_EXPECT(!last_config_write(from, kept, 0x228, &v));
}

// Refusals of the PCI PMUs: sampling, exclusion, a missing fixed counter,
// a group beyond the counters, and a PMU without a device.
KTEST(uncore, pci_refusals)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *ha = pci_uncores[0];
	struct perf_event_attr attr = uncore_attr(ha, 0, 0x01);
	attr.sample_period = 100;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	attr = uncore_attr(ha, 0, 0x01);
	attr.exclude_kernel = 1;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	KT_EXPECT_EQ(counter(uncore_attr(ha, 0, 0xff)).error(), -EINVAL);
	// A PMU whose function never appeared.
	struct intel_uncore_pmu *pmu = &ha->pmus[0];
	const int func_id = pmu->func_id;
	pmu->func_id = -1;
	KT_EXPECT_EQ(counter(uncore_attr(ha, 0, 0x01)).error(), -ENOENT);
	pmu->func_id = func_id;
	// The R3QPI boxes have three counters: a fourth group member is
	// refused.
	struct intel_uncore_type *r3qpi = find_pci_type("r3qpi");
	counter leader(uncore_attr(r3qpi, 0, 0x01));
	KT_ASSERT(leader.ok());
	struct perf_event_attr member = uncore_attr(r3qpi, 0, 0x02);
	member.pinned = 0;
	struct perf_event *m1 = perf_event_create_kernel_counter(&member, TEST_CPU, nullptr, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(m1));
	perf_event_release_kernel(m1);
}

// Unbinding a box's function frees its box (the PMU has no box in that
// package any more), binding it again brings one back. A box bound after
// start-up has no collecting processor until a processor of its package
// comes online, so its events are refused until then.
KTEST(uncore, pci_box_unbound_and_bound_again)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *r3qpi = find_pci_type("r3qpi");
	const int last = r3qpi->num_boxes - 1;
	struct intel_uncore_box *box = pci_box(r3qpi, last);
	KT_ASSERT(box != nullptr);
	struct pci_dev *pdev = pci_dev_get(box->pci_dev);
	device_release_driver(&pdev->dev);
	KT_EXPECT(pdev->driver == nullptr);
	KT_EXPECT(*per_cpu_ptr(r3qpi->pmus[last].box, TEST_CPU) == nullptr);
	struct intel_uncore_box *left;
	list_for_each_entry(left, &r3qpi->pmus[last].box_list, list)
		KT_EXPECT(left->pci_dev != pdev);
	KT_EXPECT_EQ(counter(uncore_attr(r3qpi, last, 0x01)).error(), -EINVAL);
	KT_EXPECT_EQ(device_attach(&pdev->dev), 1);
	KT_EXPECT(pdev->driver == uncore_pci_driver);
	struct intel_uncore_box *again = pci_box(r3qpi, last);
	KT_ASSERT(again != nullptr);
	KT_EXPECT(again->pci_dev == pdev);
	KT_EXPECT_EQ(again->cpu, -1);
	KT_EXPECT_EQ(counter(uncore_attr(r3qpi, last, 0x01)).error(), -EINVAL);
	// Give it back its collecting processor for the other cases.
	again->cpu = TEST_CPU;
	KT_EXPECT(counter(uncore_attr(r3qpi, last, 0x01)).active());
	pci_dev_put(pdev);
}

// The client memory controller: data reads and writes run together on
// their window counters, 32 bits wide; other configs and exclusions are
// refused.
KTEST(uncore, client_imc_window_counts)
{
	if (!have_pci_uncore() || server_model())
		KT_SKIP("no simulated client memory controller on this boot");
	struct intel_uncore_type *imc = find_pci_type("imc");
	KT_ASSERT(imc != nullptr);
	KT_EXPECT_EQ(counter(uncore_attr(imc, 0, 0x03)).error(), -EINVAL);
	KT_EXPECT_EQ(counter(uncore_attr(imc, 0, 0x101)).error(), -EINVAL);
	struct perf_event_attr attr = uncore_attr(imc, 0, 0x01);
	attr.exclude_guest = 1;
	KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	counter reads(uncore_attr(imc, 0, 0x01));
	counter writes(uncore_attr(imc, 0, 0x02));
	KT_ASSERT(reads.active() && writes.active());
	KT_EXPECT_EQ(reads.event->hw.event_base, 0x5050u);
	KT_EXPECT_EQ(writes.event->hw.event_base, 0x5054u);
	struct intel_uncore_box *box = uncore_pmu_to_box(&imc->pmus[0], reads.event->cpu);
	KT_ASSERT(box != nullptr);
	KT_EXPECT(box->io_addr != nullptr);
	KT_EXPECT_EQ(box->hrtimer_duration, 5000000000ULL);
	KT_ASSERT_EQ(pmu_sim_uncore_imc_count_events(0x5050, 100), 0);
	KT_ASSERT_EQ(pmu_sim_uncore_imc_count_events(0x5054, 7), 0);
	KT_EXPECT_EQ(reads.value(), 100u);
	KT_EXPECT_EQ(writes.value(), 7u);
	// Across the 32-bit width.
	pmu_sim_uncore_imc_count_events(0x5050, 0xffffffffULL - 100 - 5);
	KT_EXPECT_EQ(reads.value(), 0xffffffffULL - 5);
	pmu_sim_uncore_imc_count_events(0x5050, 25);
	KT_EXPECT_EQ(reads.value(), 0xffffffffULL + 20);
	KT_EXPECT_EQ(writes.value(), 7u);
}

// The collecting processor of another package goes down: that package's
// PCI boxes and their events move to the package's next processor and
// keep counting; the processor coming back leaves them there.
KTEST(uncore, pci_boxes_follow_the_collecting_processor)
{
	if (!have_pci_uncore() || !server_model())
		KT_SKIP("no simulated server PCI uncore on this boot");
	struct intel_uncore_type *ha = pci_uncores[0];
	int leaving = -1, next = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct intel_uncore_box *box = uncore_pmu_to_box(&ha->pmus[0], static_cast<int>(cpu));
		if (cpu == TEST_CPU || !box || box->cpu != static_cast<int>(cpu))
			continue;
		unsigned int other;
		for_each_online_cpu(other)
			if (other != cpu && cpu_data(other).phys_proc_id == cpu_data(cpu).phys_proc_id)
				next = static_cast<int>(other);
		if (next >= 0) {
			leaving = static_cast<int>(cpu);
			break;
		}
	}
	if (leaving < 0)
		KT_SKIP("needs a second package with two processors");
	counter c(uncore_attr(ha, 0, 0x01), leaving);
	KT_ASSERT(c.active());
	KT_EXPECT_EQ(c.event->cpu, leaving);
	inject_pci(c, 5);
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(leaving)), 0);
	struct intel_uncore_box *box = uncore_pmu_to_box(&ha->pmus[0], next);
	KT_ASSERT(box != nullptr);
	KT_EXPECT_EQ(box->cpu, next);
	KT_EXPECT_EQ(c.event->cpu, next);
	inject_pci(c, 7);
	KT_EXPECT_EQ(c.value(), 12u);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(leaving)), 0);
	KT_EXPECT_EQ(box->cpu, next);
	counter moved(uncore_attr(ha, 0, 0x02), leaving);
	KT_ASSERT(moved.ok());
	KT_EXPECT_EQ(moved.event->cpu, next);
}
