// The Intel debug store and last-branch records on the simulated PMU:
// PEBS records of the profile's format turned into samples (registers,
// exact IP through the real IP or the last branch and the decoder, data
// source, latency, transaction word), the branch trace store's buffer and
// its interrupt, and the last-branch stack read newest first and filtered
// by kind. The branches injected start at real instructions of the code
// block below, so that classification and the IP fix-up decode real code.
#include <asm/insn.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/pmu_sim.h>
#include <asm/pmu_sim_ds.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/errno.h>
#include <varno/kmod.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/smp.h>

#include "perf_event.h"
#include "perf_event_intel_rules.h"
#include "perf_event_ktest.h"

// Branches and plain instructions that only the tests read, never run.
asm(".pushsection .text\n"
    ".globl perf_intel_kt_call, perf_intel_kt_jmp, perf_intel_kt_jcc, perf_intel_kt_ind_call\n"
    ".globl perf_intel_kt_target, perf_intel_kt_ret\n"
    "perf_intel_kt_call: call perf_intel_kt_ret\n"
    "perf_intel_kt_jmp: jmp perf_intel_kt_target\n"
    "perf_intel_kt_jcc: jz perf_intel_kt_ret\n"
    "perf_intel_kt_ind_call: call *%rax\n"
    "perf_intel_kt_target: movq %rdi, %rax\n"
    "addq $1, %rax\n"
    "movabsq $0x1122334455667788, %rdx\n"
    "perf_intel_kt_ret: ret\n"
    ".popsection\n");

extern "C" const u8 perf_intel_kt_call[], perf_intel_kt_jmp[], perf_intel_kt_jcc[], perf_intel_kt_ind_call[],
	perf_intel_kt_target[], perf_intel_kt_ret[];

namespace {

using namespace perf_ktest;
using namespace intel_ds;

u64 addr(const u8 *p) { return reinterpret_cast<u64>(p); }

// What the last sample carried.
struct capture {
	int samples;
	u64 ip;
	bool exact;
	u64 addr, weight, data_src, txn;
	u64 nr;
	perf_branch_entry entries[MAX_LBR_ENTRIES];
};
capture captured;

void capture_sample(struct perf_event *, struct perf_sample_data *data, struct pt_regs *regs)
{
	captured.ip = regs->ip;
	captured.exact = perf_misc_flags(regs) & PERF_MISC_EXACT_IP;
	captured.addr = data->addr;
	captured.weight = data->weight;
	captured.data_src = data->data_src.val;
	captured.txn = data->txn;
	captured.nr = data->br_stack ? data->br_stack->nr : 0;
	for (u64 i = 0; i < captured.nr && i < MAX_LBR_ENTRIES; i++)
		captured.entries[i] = data->br_stack->entries[i];
	__atomic_add_fetch(&captured.samples, 1, __ATOMIC_RELEASE);
}

int samples() { return __atomic_load_n(&captured.samples, __ATOMIC_ACQUIRE); }

// Drives the counter over its period and waits for the sample the NMI
// wrote; false when the model raised no interrupt.
bool overflow_and_wait(const counter &c, u64 period)
{
	const int before = samples();
	if (inject(c, period) != 1)
		return false;
	while (samples() == before)
		cpu_relax();
	return true;
}

struct branch {
	u64 from, to;
	u32 flags;
};

void inject_branch_on_cpu(void *info)
{
	const branch *b = static_cast<const branch *>(info);
	pmu_sim_inject_branch(b->from, b->to, b->flags);
}

void inject_branch(u64 from, u64 to, u32 flags = 0)
{
	branch b{from, to, flags};
	smp_call_function_single(TEST_CPU, inject_branch_on_cpu, &b, 1);
}

void reset_lbr_on_cpu(void *) { intel_pmu_lbr_reset(); }

// Branches taken and then the counter driven over its period in one call
// on TEST_CPU: with a processor-bound branch-stack event there, a task
// switch between the two would flush the branches before the sample.
struct branches_then_count {
	const branch *branches;
	unsigned int nr;
	inject_request count;
};

void branches_then_count_on_cpu(void *info)
{
	auto *r = static_cast<branches_then_count *>(info);
	for (unsigned int i = 0; i < r->nr; i++)
		if (r->branches[i].from)
			pmu_sim_inject_branch(r->branches[i].from, r->branches[i].to, r->branches[i].flags);
	inject_on_cpu(&r->count);
}

void read_ds_area_on_cpu(void *info) { rdmsrl(MSR_IA32_DS_AREA, *static_cast<u64 *>(info)); }

bool have_pebs() { return have_driver() && x86_pmu.pebs_active && !x86_pmu.pebs_broken; }

unsigned int pebs_format() { return static_cast<unsigned int>(x86_pmu.intel_cap.pebs_format); }

// An event PEBS counts on this model that the model's timer leaves alone.
u64 precise_code()
{
	if (x86_pmu.pebs_constraints == intel_core2_pebs_event_constraints ||
	    x86_pmu.pebs_constraints == intel_atom_pebs_event_constraints)
		return 0x01cb;
	return 0x01c4;
}

struct perf_event_attr precise_attr(u64 config, unsigned int precise, u64 period)
{
	struct perf_event_attr attr = raw_attr(config, period);
	attr.precise_ip = precise;
	attr.exclude_user = 1;
	return attr;
}

constexpr u64 PERIOD = 1000;

int mark_ran(void *arg)
{
	__atomic_store_n(static_cast<int *>(arg), 1, __ATOMIC_RELEASE);
	return 0;
}

// Switches TEST_CPU to a new thread and back; whether the first "from"
// register of the branch stack was cleared on TEST_CPU meanwhile.
bool switch_flushes_branch_stack()
{
	const u64 from = pmu_sim_log_sequence();
	int ran = 0;
	struct task_struct *t = kthread_create(mark_ran, &ran, "ktest-lbrflush");
	if (IS_ERR(t))
		return false;
	kthread_bind(t, TEST_CPU);
	wake_up_process(t);
	while (!__atomic_load_n(&ran, __ATOMIC_ACQUIRE))
		schedule();
	u64 v = ~0ULL;
	return last_write(from, static_cast<u32>(x86_pmu.lbr_from), &v) && v == 0;
}

} // namespace

KTEST(perf_intel, a_pebs_record_gives_the_sample_its_registers)
{
	if (!have_pebs())
		KT_SKIP("no working PEBS on this boot");
	pmu_sim_pebs_sample rec{};
	rec.ip = addr(perf_intel_kt_target);
	rec.bp = 0x1234;
	rec.dla = 0xffff888000001000ULL;
	pmu_sim_set_pebs_sample(&rec);
	const u64 from = pmu_sim_log_sequence();
	struct perf_event_attr attr = precise_attr(precise_code(), 1, PERIOD);
	attr.sample_type = PERF_SAMPLE_ADDR;
	counter c(attr, capture_sample);
	KT_ASSERT(c.ok());
	KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
	const int idx = c.event->hw.idx;
	KT_ASSERT(idx >= 0 && idx < x86_pmu.num_counters);
	// PEBS on the counter, and no counter interrupt of its own.
	u64 v = 0;
	KT_EXPECT(last_write(from, MSR_IA32_PEBS_ENABLE, &v));
	KT_EXPECT_EQ(v & 0xff, 1ULL << idx);
	KT_EXPECT(last_write(from, x86_pmu_config_addr(idx), &v));
	KT_EXPECT_EQ(v & X86_EVENTSEL_INT, 0u);
	KT_ASSERT(overflow_and_wait(c, PERIOD));
	KT_EXPECT_EQ(captured.ip, addr(perf_intel_kt_target));
	// Level 1 never claims an exact IP.
	KT_EXPECT(!captured.exact);
	KT_EXPECT_EQ(captured.addr, pebs_format() >= 1 ? rec.dla : 0);
	KT_EXPECT_EQ(c.value(), PERIOD);
	// A second period gives a second sample.
	KT_ASSERT(overflow_and_wait(c, PERIOD));
	KT_EXPECT_EQ(c.value(), 2 * PERIOD);
}

KTEST(perf_intel, precise_level_two_is_exact_through_the_real_ip_or_the_last_branch)
{
	if (!have_pebs() || !x86_pmu.lbr_nr)
		KT_SKIP("no PEBS with last-branch records on this boot");
	struct insn first;
	insn_init(&first, perf_intel_kt_target, 1);
	insn_get_length(&first);
	KT_ASSERT(first.length > 1);
	const u64 target = addr(perf_intel_kt_target);
	const u64 jmp = addr(perf_intel_kt_jmp);
	struct {
		u64 ip;      // the record's IP, after the eventing instruction
		u64 want_ip; // older formats: through the last branch
		bool exact;
	} cases[] = {
		{target, jmp, true},                         // the branch target: the branch itself
		{target + first.length, target, true},       // one instruction on
		{target + 1, target + 1, false},             // inside an instruction
		{target + 5000, target + 5000, false},       // too far from the branch
	};
	counter c(precise_attr(precise_code(), 2, PERIOD), capture_sample);
	KT_ASSERT(c.ok());
	KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
	for (const auto &t : cases) {
		pmu_sim_pebs_sample rec{};
		rec.ip = t.ip;
		rec.real_ip = target - 1;
		pmu_sim_set_pebs_sample(&rec);
		inject_branch(jmp, target);
		KT_ASSERT(overflow_and_wait(c, PERIOD));
		if (pebs_format() >= 2) {
			KT_EXPECT_EQ(captured.ip, target - 1);
			KT_EXPECT(captured.exact);
		} else if (!x86_pmu.intel_cap.pebs_trap) {
			KT_EXPECT_EQ(captured.ip, t.ip);
			KT_EXPECT(captured.exact);
		} else {
			KT_EXPECT_EQ(captured.ip, t.want_ip);
			KT_EXPECT_EQ(captured.exact, t.exact);
		}
	}
	KT_EXPECT_EQ(c.value(), 4 * PERIOD);
}

KTEST(perf_intel, memory_records_give_source_latency_and_transaction)
{
	if (!have_pebs() || pebs_format() < 1)
		KT_SKIP("no PEBS records with memory fields on this boot");
	const bool nehalem = x86_pmu.pebs_constraints == intel_nehalem_pebs_event_constraints ||
			     x86_pmu.pebs_constraints == intel_westmere_pebs_event_constraints;
	const bool haswell = x86_pmu.pebs_constraints == intel_hsw_pebs_event_constraints;
	const bool no_tlb = pebs_no_tlb(boot_cpu_data.x86, boot_cpu_data.x86_model);
	struct {
		u64 config;
		bool haswell_only;
		u64 dse, lat, tsx_tuning, ax;
		u64 want_src, want_weight, want_txn;
	} cases[] = {
		// Loads above a latency: L1 hit, then L3 hit with an STLB miss,
		// locked.
		{nehalem ? 0x100bULL : 0x01cdULL, false, 0x01, 42, 0, 0,
		 no_tlb ? 0x5100142ULL : 0x68100142ULL, 42, 0},
		{nehalem ? 0x100bULL : 0x01cdULL, false, 0x34, 300, 0, 0,
		 no_tlb ? 0x5100842ULL : 0x52100842ULL, 300, 0},
		// Haswell precise stores: L1 hit or miss; another store event
		// has no level. The tuning word gives weight and an explicit
		// abort's code.
		{0x82d0, true, 0x1, 0, (2ULL << 32) | 77, (0x5aULL << 24) | 1, 0x144, 77, 2 | (0x5aULL << 32)},
		{0x01c2, true, 0x0, 0, 0, 0, 0x24, 0, 0},
	};
	for (const auto &t : cases) {
		if (t.haswell_only && !haswell)
			continue;
		pmu_sim_pebs_sample rec{};
		rec.ip = addr(perf_intel_kt_target);
		rec.dse = t.dse;
		rec.lat = t.lat;
		rec.tsx_tuning = t.tsx_tuning;
		rec.ax = t.ax;
		pmu_sim_set_pebs_sample(&rec);
		const u64 from = pmu_sim_log_sequence();
		struct perf_event_attr attr = precise_attr(t.config, 1, PERIOD);
		attr.config1 = 3; // latency threshold of the load events
		attr.sample_type = PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION;
		counter c(attr, capture_sample);
		KT_ASSERT(c.ok());
		KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
		const int idx = c.event->hw.idx;
		if (c.event->hw.flags & PERF_X86_EVENT_PEBS_LDLAT) {
			u64 v = 0;
			KT_EXPECT(last_write(from, MSR_IA32_PEBS_ENABLE, &v));
			KT_EXPECT(v & (1ULL << (idx + 32)));
		}
		KT_ASSERT(overflow_and_wait(c, PERIOD));
		KT_EXPECT_EQ(captured.data_src, t.want_src);
		KT_EXPECT_EQ(captured.weight, t.want_weight);
		KT_EXPECT_EQ(captured.txn, t.want_txn);
	}
}

KTEST(perf_intel, precise_events_pebs_cannot_count_are_refused)
{
	if (!have_pebs())
		KT_SKIP("no working PEBS on this boot");
	counter c(precise_attr(UNDRIVEN, 1, PERIOD));
	KT_EXPECT(!c.ok() && PTR_ERR(c.event) == -EINVAL);
	counter too_precise(precise_attr(precise_code(), 3, PERIOD));
	KT_EXPECT(!too_precise.ok() && PTR_ERR(too_precise.event) == -EOPNOTSUPP);
}

KTEST(perf_intel, the_debug_store_area_and_its_buffers_are_in_place)
{
	if (!have_driver() || !(x86_pmu.bts_active || x86_pmu.pebs_active))
		KT_SKIP("no debug store on this boot");
	// While an event exists the buffers are reserved and the area is
	// loaded on every processor.
	counter c(raw_attr(UNDRIVEN));
	KT_ASSERT(c.ok());
	struct debug_store *ds = per_cpu(cpu_hw_events, TEST_CPU).ds;
	KT_ASSERT(ds != nullptr);
	u64 area = 0;
	smp_call_function_single(TEST_CPU, read_ds_area_on_cpu, &area, 1);
	KT_EXPECT_EQ(area, reinterpret_cast<u64>(ds));
	if (x86_pmu.bts_active) {
		KT_EXPECT_EQ(ds->bts_absolute_maximum - ds->bts_buffer_base, 0xfff0u);
		KT_EXPECT_EQ(ds->bts_interrupt_threshold - ds->bts_buffer_base, 0xf000u);
	}
	if (x86_pmu.pebs_active) {
		const u64 size = static_cast<u64>(x86_pmu.pebs_record_size);
		KT_EXPECT_EQ(ds->pebs_interrupt_threshold - ds->pebs_buffer_base, size);
		KT_EXPECT_EQ(ds->pebs_absolute_maximum - ds->pebs_buffer_base, (4096 / size) * size);
	}
}

KTEST(perf_intel, branch_tracing_stores_user_branches_and_interrupts_at_the_threshold)
{
	if (!have_driver() || !x86_pmu.bts_active)
		KT_SKIP("no branch trace store on this boot");
	struct perf_event_attr attr{};
	attr.type = PERF_TYPE_HARDWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_HW_BRANCH_INSTRUCTIONS;
	attr.sample_period = 1;
	attr.pinned = 1;
	{
		// Kernel branches are not traced.
		counter kernel(attr);
		KT_EXPECT(!kernel.ok() && PTR_ERR(kernel.event) == -EOPNOTSUPP);
	}
	attr.exclude_kernel = 1;
	const u64 from = pmu_sim_log_sequence();
	counter c(attr);
	KT_ASSERT(c.ok());
	KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
	KT_EXPECT_EQ(c.event->hw.idx, X86_PMC_IDX_FIXED_BTS);
	u64 v = 0;
	KT_EXPECT(last_write(from, MSR_IA32_DEBUGCTLMSR, &v));
	KT_EXPECT_EQ(v & 0x7c0, 0x3c0u); // trace, BTS, interrupt, no kernel branches
	struct debug_store *ds = per_cpu(cpu_hw_events, TEST_CPU).ds;
	KT_ASSERT(ds != nullptr);
	const u64 base = ds->bts_buffer_base;
	KT_EXPECT_EQ(ds->bts_index, base);
	inject_branch(0x401000, 0x401100);
	inject_branch(0x401100, 0x402000);
	inject_branch(addr(perf_intel_kt_jmp), addr(perf_intel_kt_target)); // a kernel branch
	KT_EXPECT_EQ(ds->bts_index, base + 2 * sizeof(bts_record));
	const auto *rec = reinterpret_cast<const bts_record *>(base);
	KT_EXPECT_EQ(rec[1].from, 0x401100u);
	KT_EXPECT_EQ(rec[1].to, 0x402000u);
	// At the threshold the interrupt drains the buffer.
	while (ds->bts_index != base && ds->bts_index < ds->bts_interrupt_threshold)
		inject_branch(0x401000, 0x401100);
	while (ds->bts_index != base)
		cpu_relax();
}

KTEST(perf_intel, the_branch_stack_keeps_what_the_filter_asks_for)
{
	if (!have_driver() || !x86_pmu.lbr_nr)
		KT_SKIP("no last-branch records on this boot");
	const u64 call = addr(perf_intel_kt_call), ret = addr(perf_intel_kt_ret), jmp = addr(perf_intel_kt_jmp);
	const u64 jcc = addr(perf_intel_kt_jcc), ind = addr(perf_intel_kt_ind_call), target = addr(perf_intel_kt_target);
	const u64 data = reinterpret_cast<u64>(&captured); // kernel, but not text
	constexpr u64 K = PERF_SAMPLE_BRANCH_KERNEL, U = PERF_SAMPLE_BRANCH_USER;
	struct {
		u64 branch_type;
		branch injected[4];
		u64 want_from[4]; // newest first; 0 ends
	} cases[] = {
		// Everything asked for: nothing decoded or dropped.
		{PERF_SAMPLE_BRANCH_ANY | K | U, {{call, ret, 0}, {data, target, 0}, {jmp, target, 0}}, {jmp, data, call}},
		// Calls only.
		{PERF_SAMPLE_BRANCH_ANY_CALL | K, {{call, ret, 0}, {jmp, target, 0}, {jcc, ret, 0}, {ind, target, 0}},
		 {ind, call}},
		// A "from" address outside kernel text is dropped.
		{PERF_SAMPLE_BRANCH_ANY | K, {{call, ret, 0}, {data, target, 0}}, {call}},
		// Conditional branches only.
		{PERF_SAMPLE_BRANCH_COND | K, {{call, ret, 0}, {jcc, ret, 0}, {jmp, target, 0}}, {jcc}},
		// User branches only: kernel targets are not kept.
		{PERF_SAMPLE_BRANCH_ANY | U, {{call, ret, 0}, {jmp, target, 0}}, {}},
	};
	for (const auto &t : cases) {
		smp_call_function_single(TEST_CPU, reset_lbr_on_cpu, nullptr, 1);
		struct perf_event_attr attr = raw_attr(UNDRIVEN, 100);
		attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
		attr.branch_sample_type = t.branch_type;
		counter c(attr, capture_sample);
		KT_ASSERT(c.ok());
		KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
		const int before = samples();
		branches_then_count r{t.injected, 4, {c.event->hw.idx, 100, pmu_sim_mode::kernel, 0}};
		smp_call_function_single(TEST_CPU, branches_then_count_on_cpu, &r, 1);
		KT_ASSERT_EQ(r.count.nmis, 1ULL);
		while (samples() == before)
			cpu_relax();
		u64 want = 0;
		while (want < 4 && t.want_from[want])
			want++;
		if ((t.branch_type & (K | U)) == (K | U)) {
			// Unfiltered: the whole ring, cleared entries included.
			KT_EXPECT_EQ(captured.nr, static_cast<u64>(x86_pmu.lbr_nr));
		} else {
			KT_EXPECT_EQ(captured.nr, want);
		}
		for (u64 i = 0; i < want && i < captured.nr; i++)
			KT_EXPECT_EQ(captured.entries[i].from, t.want_from[i]);
	}
}

KTEST(perf_intel, a_switch_flushes_the_branch_stack_only_under_a_processor_event)
{
	if (!have_driver() || !x86_pmu.lbr_nr)
		KT_SKIP("no last-branch records on this boot");
	KT_EXPECT(!switch_flushes_branch_stack());
	{
		struct perf_event_attr attr = raw_attr(UNDRIVEN, 100);
		attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
		attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL;
		counter c(attr);
		KT_ASSERT(c.ok());
		KT_EXPECT(switch_flushes_branch_stack());
	}
	// Released: switches leave the stack alone again.
	KT_EXPECT(!switch_flushes_branch_stack());
}

KTEST(perf_intel, the_select_register_suppresses_what_was_not_asked_for)
{
	if (!have_driver() || !x86_pmu.lbr_sel_map)
		KT_SKIP("no LBR select register on this boot");
	const bool snb = x86_pmu.lbr_sel_map == snb_lbr_sel_map;
	struct {
		u64 branch_type;
		u64 want_nhm, want_snb;
	} cases[] = {
		{PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL, 0x2, 0x2},
		{PERF_SAMPLE_BRANCH_ANY_CALL | PERF_SAMPLE_BRANCH_KERNEL, 0x26, 0xe6},
		{PERF_SAMPLE_BRANCH_ANY_RETURN | PERF_SAMPLE_BRANCH_USER, 0x1d, 0xdd},
	};
	for (const auto &t : cases) {
		const u64 from = pmu_sim_log_sequence();
		struct perf_event_attr attr = raw_attr(UNDRIVEN, 100);
		attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
		attr.branch_sample_type = t.branch_type;
		counter c(attr);
		KT_ASSERT(c.ok());
		u64 v = 0;
		KT_EXPECT(last_write(from, MSR_LBR_SELECT, &v));
		KT_EXPECT_EQ(v, snb ? t.want_snb : t.want_nhm);
	}
}

KTEST(perf_intel, haswell_keeps_one_entry_of_a_doubled_abort)
{
	if (!have_driver() || !x86_pmu.lbr_double_abort)
		KT_SKIP("not a processor that doubles abort records");
	smp_call_function_single(TEST_CPU, reset_lbr_on_cpu, nullptr, 1);
	struct perf_event_attr attr = raw_attr(UNDRIVEN, 100);
	attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
	attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_USER;
	counter c(attr, capture_sample);
	KT_ASSERT(c.ok());
	KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
	const u64 call = addr(perf_intel_kt_call), target = addr(perf_intel_kt_target);
	const branch taken[] = {
		{call, addr(perf_intel_kt_ret), 0},
		{target, call, PMU_SIM_BRANCH_ABORT | PMU_SIM_BRANCH_IN_TX},
		{target, call, PMU_SIM_BRANCH_ABORT | PMU_SIM_BRANCH_IN_TX},
	};
	// In one call on TEST_CPU: a switch there in between would flush the
	// stack under this processor event before the sample.
	const int before = samples();
	branches_then_count r{taken, 3, {c.event->hw.idx, 100, pmu_sim_mode::kernel, 0}};
	smp_call_function_single(TEST_CPU, branches_then_count_on_cpu, &r, 1);
	KT_ASSERT_EQ(r.count.nmis, 1ULL);
	while (samples() == before)
		cpu_relax();
	KT_ASSERT(captured.nr >= 2);
	KT_EXPECT(captured.entries[0].abort);
	KT_EXPECT_EQ(captured.entries[0].from, target);
	KT_EXPECT(!captured.entries[1].abort);
	KT_EXPECT_EQ(captured.entries[1].from, call);
}

KTEST(perf_intel, a_user_program_samples_precisely_and_with_branch_stacks)
{
	if (!have_driver() || !(x86_pmu.pebs || x86_pmu.lbr_nr))
		KT_SKIP("no debug store or last-branch records on this boot");
	char name[] = "perf_precise";
	char *argv[] = {name, nullptr};
	char *envp[] = {nullptr};
	ktest_full_sample_rate rate;
	// The program from the user-test archive; its exit status is its
	// verdict.
	const int status = call_usermodehelper("/tests/perf_precise", argv, envp, UMH_WAIT_PROC);
	if (status == -ENOENT)
		KT_SKIP("booted without the user-test archive");
	KT_EXPECT_EQ(status, 0);
}
