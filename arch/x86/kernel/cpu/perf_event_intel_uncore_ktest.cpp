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

// A kernel counter on one processor, released at the end of the case.
struct counter {
	struct perf_event *event;
	explicit counter(struct perf_event_attr attr, int cpu = TEST_CPU)
		: event(perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr))
	{
	}
	~counter()
	{
		if (!IS_ERR(event))
			perf_event_release_kernel(event);
	}
	counter(const counter &) = delete;
	counter &operator=(const counter &) = delete;
	bool ok() const { return !IS_ERR(event); }
	long error() const { return IS_ERR(event) ? PTR_ERR(event) : 0; }
	bool active() const { return ok() && event->state == PERF_EVENT_STATE_ACTIVE; }
	u64 value() const
	{
		u64 enabled, running;
		return perf_event_read_value(event, &enabled, &running);
	}
};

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
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	// Processor 0 collects for package 0; an event opened on processor
	// 1 of the same package is placed there.
	KT_ASSERT(cpu_data(1).phys_proc_id == cpu_data(0).phys_proc_id);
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
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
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
