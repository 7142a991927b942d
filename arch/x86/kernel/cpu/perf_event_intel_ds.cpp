// The Intel debug store: the per-processor area (register 0x600) whose
// buffers the processor fills without software help, with precise-event
// records (PEBS) and branch from/to pairs (BTS). This file owns the areas
// and buffers, detects the PEBS record format, turns PEBS records into
// samples (IP fix-up through the last branch, data source, latency,
// transaction fields) and BTS records into a burst of branch samples, and
// holds the PEBS constraint tables.
//
// The buffers exist while hardware events exist: reserved with the first
// and released with the last (under the x86 core's reservation mutex, with
// the hotplug read lock held here). Draining runs in the NMI with the PMU
// globally disabled, each processor draining only its own area.
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include <varno/uaccess.h>

#include "perf_event.h"
#include "perf_event_intel_rules.h"

using namespace intel_ds;

namespace {

// Debug control: trace messages, BTS, BTS interrupt, no kernel branches,
// no user branches.
constexpr u64 DEBUGCTL_BTS_ALL =
	DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT | DEBUGCTLMSR_BTS_OFF_OS | DEBUGCTLMSR_BTS_OFF_USR;

// The exact-IP mark a precise sample carries in its flags word.
constexpr unsigned long PERF_EFLAGS_EXACT = 1UL << 3;

constexpr unsigned long KERNEL_CS = 0x10;
constexpr unsigned long USER_CS = 0x33;

// User code being decoded for the IP fix-up (PEBS formats below 2).
DEFINE_PER_CPU(u8 *, insn_buffer);

constexpr event_constraint pebs_event(u64 code, u64 counters)
{
	return make_constraint(code, counters, X86_EVENTSEL_EVENT);
}
constexpr event_constraint pebs_uevent(u64 code, u64 counters, int flags = 0)
{
	return make_constraint(code, counters, X86_EVENTSEL_EVENT | X86_EVENTSEL_UMASK, false, flags);
}

bool is_kernel_address(u64 addr) { return (addr >> 63) != 0; }

bool user_code_is_64bit() { return !test_tsk_thread_flag(current, TIF_IA32); }

// ---- Areas and buffers ------------------------------------------------------------------

void write_ds_area(void *info)
{
	wrmsrl(MSR_IA32_DS_AREA, reinterpret_cast<u64>(info));
}

// Written on that processor: directly when it is this one (the starting
// and dying steps run there with interrupts off), else by a cross call.
void load_ds_area(int cpu, struct debug_store *ds)
{
	{
		PreemptDisableGuard pinned;
		if (cpu == smp_processor_id()) {
			write_ds_area(ds);
			return;
		}
	}
	smp_call_function_single(cpu, write_ds_area, ds, 1);
}

bool alloc_ds_area(int cpu)
{
	auto *ds = static_cast<struct debug_store *>(kzalloc_node(sizeof(struct debug_store), GFP_KERNEL,
								   cpu_to_node(cpu)));
	per_cpu(cpu_hw_events, cpu).ds = ds;
	return ds != nullptr;
}

void release_ds_area(int cpu)
{
	struct cpu_hw_events &cpuc = per_cpu(cpu_hw_events, cpu);
	kfree(cpuc.ds);
	cpuc.ds = nullptr;
}

bool alloc_bts_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	void *buffer = kzalloc_node(BTS_BUFFER_SIZE, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN, cpu_to_node(cpu));
	if (!buffer) {
		WARN_ONCE(1, "%s: BTS buffer allocation failure\n", "alloc_bts_buffer");
		return false;
	}
	const u64 base = reinterpret_cast<u64>(buffer);
	const buffer_limits l = bts_limits(base);
	ds->bts_buffer_base = base;
	ds->bts_index = base;
	ds->bts_absolute_maximum = l.maximum;
	ds->bts_interrupt_threshold = l.threshold;
	return true;
}

void release_bts_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	if (!ds)
		return;
	kfree(reinterpret_cast<void *>(ds->bts_buffer_base));
	ds->bts_buffer_base = 0;
}

bool alloc_pebs_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	const int node = cpu_to_node(cpu);
	void *buffer = kzalloc_node(PEBS_BUFFER_SIZE, GFP_KERNEL, node);
	if (!buffer)
		return false;
	if (x86_pmu.intel_cap.pebs_format < 2) {
		auto *insn = static_cast<u8 *>(kzalloc_node(INSN_BUFFER_ALLOC, GFP_KERNEL, node));
		if (!insn) {
			kfree(buffer);
			return false;
		}
		per_cpu(insn_buffer, cpu) = insn;
	}
	const u64 base = reinterpret_cast<u64>(buffer);
	const buffer_limits l = pebs_limits(base, static_cast<u64>(x86_pmu.pebs_record_size));
	ds->pebs_buffer_base = base;
	ds->pebs_index = base;
	ds->pebs_absolute_maximum = l.maximum;
	ds->pebs_interrupt_threshold = l.threshold;
	return true;
}

void release_pebs_buffer(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	kfree(per_cpu(insn_buffer, cpu));
	per_cpu(insn_buffer, cpu) = nullptr;
	if (!ds)
		return;
	kfree(reinterpret_cast<void *>(ds->pebs_buffer_base));
	ds->pebs_buffer_base = 0;
}

} // namespace

extern "C" void init_debug_store_on_cpu(int cpu)
{
	struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
	if (ds)
		load_ds_area(cpu, ds);
}

extern "C" void fini_debug_store_on_cpu(int cpu)
{
	if (per_cpu(cpu_hw_events, cpu).ds)
		load_ds_area(cpu, nullptr);
}

extern "C" void perf_restore_debug_store(void)
{
	struct debug_store *ds = __this_cpu_read(cpu_hw_events.ds);
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	wrmsrl(MSR_IA32_DS_AREA, reinterpret_cast<u64>(ds));
}

extern "C" void release_ds_buffers(void)
{
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	OnlineCpusGuard hotplug;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		fini_debug_store_on_cpu(static_cast<int>(cpu));
	for_each_possible_cpu(cpu) {
		if (x86_pmu.pebs)
			release_pebs_buffer(static_cast<int>(cpu));
		if (x86_pmu.bts)
			release_bts_buffer(static_cast<int>(cpu));
		release_ds_area(static_cast<int>(cpu));
	}
}

extern "C" void reserve_ds_buffers(void)
{
	x86_pmu.bts_active = 0;
	x86_pmu.pebs_active = 0;
	if (!x86_pmu.bts && !x86_pmu.pebs)
		return;
	// A missing feature counts as already failed.
	bool bts_err = !x86_pmu.bts;
	bool pebs_err = !x86_pmu.pebs;
	OnlineCpusGuard hotplug;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const int c = static_cast<int>(cpu);
		if (!alloc_ds_area(c)) {
			bts_err = pebs_err = true;
			break;
		}
		if (!bts_err && !alloc_bts_buffer(c))
			bts_err = true;
		if (!pebs_err && !alloc_pebs_buffer(c))
			pebs_err = true;
		if (bts_err && pebs_err)
			break;
	}
	if (bts_err) {
		for_each_possible_cpu(cpu)
			release_bts_buffer(static_cast<int>(cpu));
	}
	if (pebs_err) {
		for_each_possible_cpu(cpu)
			release_pebs_buffer(static_cast<int>(cpu));
	}
	if (bts_err && pebs_err) {
		for_each_possible_cpu(cpu)
			release_ds_area(static_cast<int>(cpu));
		return;
	}
	x86_pmu.bts_active = !bts_err;
	x86_pmu.pebs_active = !pebs_err;
	for_each_online_cpu(cpu)
		init_debug_store_on_cpu(static_cast<int>(cpu));
}

// ---- Branch trace store -----------------------------------------------------------------

extern "C" void intel_pmu_enable_bts(u64 config)
{
	u64 debugctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	debugctl |= DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT;
	if (!(config & X86_EVENTSEL_OS))
		debugctl |= DEBUGCTLMSR_BTS_OFF_OS;
	if (!(config & X86_EVENTSEL_USR))
		debugctl |= DEBUGCTLMSR_BTS_OFF_USR;
	wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

extern "C" void intel_pmu_disable_bts(void)
{
	if (!__this_cpu_read(cpu_hw_events.ds))
		return;
	u64 debugctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl & ~DEBUGCTL_BTS_ALL);
}

extern "C" int intel_pmu_drain_bts_buffer(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct debug_store *ds = cpuc->ds;
	struct perf_event *event = cpuc->events[X86_PMC_IDX_FIXED_BTS];
	if (!event || !x86_pmu.bts_active || !ds)
		return 0;
	const auto *at = reinterpret_cast<const bts_record *>(ds->bts_buffer_base);
	const auto *top = reinterpret_cast<const bts_record *>(ds->bts_index);
	if (top <= at)
		return 0;
	ds->bts_index = ds->bts_buffer_base;

	struct pt_regs regs{};
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, event->hw.last_period);
	struct perf_event_header header;
	perf_prepare_sample(&header, &data, event, &regs);
	const unsigned int records = static_cast<unsigned int>(top - at);
	struct perf_output_handle handle;
	if (perf_output_begin(&handle, event, header.size * records))
		return 1; // no room: the records are lost
	for (; at < top; at++) {
		data.ip = at->from;
		data.addr = at->to;
		perf_output_sample(&handle, &header, &data, event);
	}
	perf_output_end(&handle);
	event->hw.interrupts++;
	event->pending_kill = POLL_IN;
	return 1;
}

// ---- PEBS enable and disable ------------------------------------------------------------

extern "C" void intel_pmu_pebs_enable(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;
	hwc->config &= ~X86_EVENTSEL_INT;
	cpuc->pebs_enabled |= 1ULL << hwc->idx;
	if (hwc->flags & PERF_X86_EVENT_PEBS_LDLAT)
		cpuc->pebs_enabled |= 1ULL << (hwc->idx + 32);
	else if (hwc->flags & PERF_X86_EVENT_PEBS_ST)
		cpuc->pebs_enabled |= 1ULL << 63;
}

extern "C" void intel_pmu_pebs_disable(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;
	cpuc->pebs_enabled &= ~(1ULL << hwc->idx);
	if (hwc->flags & PERF_X86_EVENT_PEBS_LDLAT)
		cpuc->pebs_enabled &= ~(1ULL << (hwc->idx + 32));
	else if (hwc->flags & PERF_X86_EVENT_PEBS_ST)
		cpuc->pebs_enabled &= ~(1ULL << 63);
	if (cpuc->enabled)
		wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
	hwc->config |= X86_EVENTSEL_INT;
}

extern "C" void intel_pmu_pebs_enable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (cpuc->pebs_enabled)
		wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
}

extern "C" void intel_pmu_pebs_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (cpuc->pebs_enabled)
		wrmsrl(MSR_IA32_PEBS_ENABLE, 0);
}

// ---- PEBS constraints -------------------------------------------------------------------

extern "C" {
constinit struct event_constraint bts_constraint = make_constraint(0, 1ULL << X86_PMC_IDX_FIXED_BTS, 0);

// Core 2 and Atom: precise events only on counter 0.
constinit struct event_constraint intel_core2_pebs_event_constraints[] = {
	pebs_uevent(0x00c0, 0x1), // instructions retired
	pebs_uevent(0x00c5, 0x1), // mispredicted branches retired
	pebs_event(0xcb, 0x1),    // memory loads retired
	EVENT_CONSTRAINT_END(),
};
constinit struct event_constraint intel_atom_pebs_event_constraints[] = {
	pebs_uevent(0x00c0, 0x1),
	pebs_uevent(0x00c5, 0x1),
	pebs_event(0xcb, 0x1),
	EVENT_CONSTRAINT_END(),
};
// Silvermont: only counter 0.
constinit struct event_constraint intel_slm_pebs_event_constraints[] = {
	pebs_event(0xc4, 0x1), // branches retired
	pebs_event(0xc5, 0x1), // mispredicted branches retired
	EVENT_CONSTRAINT_END(),
};
// Nehalem: counters 0-3; loads above a latency on 0x100b.
constinit struct event_constraint intel_nehalem_pebs_event_constraints[] = {
	pebs_uevent(0x100b, 0xf, PERF_X86_EVENT_PEBS_LDLAT),
	pebs_event(0x0b, 0xf), pebs_event(0x0f, 0xf), pebs_event(0xc0, 0xf), pebs_event(0xc2, 0xf),
	pebs_event(0xc4, 0xf), pebs_event(0xc5, 0xf), pebs_event(0xc7, 0xf), pebs_event(0xcb, 0xf),
	EVENT_CONSTRAINT_END(),
};
// Westmere counts the same precise events as Nehalem.
struct event_constraint *const intel_westmere_pebs_event_constraints = intel_nehalem_pebs_event_constraints;
// Sandy Bridge and Ivy Bridge: precise instructions on counter 1, loads
// above a latency and precise stores on counter 3.
constinit struct event_constraint intel_snb_pebs_event_constraints[] = {
	pebs_uevent(0x01c0, 0x2),
	pebs_uevent(0x01cd, 0x8, PERF_X86_EVENT_PEBS_LDLAT),
	pebs_uevent(0x02cd, 0x8, PERF_X86_EVENT_PEBS_ST),
	pebs_event(0xc2, 0xf), pebs_event(0xc4, 0xf), pebs_event(0xc5, 0xf),
	pebs_event(0xd0, 0xf), pebs_event(0xd1, 0xf), pebs_event(0xd2, 0xf), pebs_event(0xd3, 0xf),
	EVENT_CONSTRAINT_END(),
};
// Ivy Bridge counts the same precise events as Sandy Bridge.
struct event_constraint *const intel_ivb_pebs_event_constraints = intel_snb_pebs_event_constraints;
// Haswell: the store source is told for its own precise stores.
constinit struct event_constraint intel_hsw_pebs_event_constraints[] = {
	pebs_uevent(0x01c0, 0x2),
	pebs_uevent(0x01c2, 0xf, PERF_X86_EVENT_PEBS_ST_HSW),
	pebs_uevent(0x82d0, 0xf, PERF_X86_EVENT_PEBS_ST_HSW),
	pebs_uevent(0x01cd, 0x8, PERF_X86_EVENT_PEBS_LDLAT),
	pebs_event(0xc4, 0xf), pebs_event(0xc5, 0xf),
	pebs_event(0xd0, 0xf), pebs_event(0xd1, 0xf), pebs_event(0xd2, 0xf), pebs_event(0xd3, 0xf),
	EVENT_CONSTRAINT_END(),
};
}

extern "C" struct event_constraint *intel_pebs_constraints(struct perf_event *event)
{
	if (!event->attr.precise_ip)
		return nullptr;
	if (x86_pmu.pebs_constraints) {
		for (struct event_constraint *c = x86_pmu.pebs_constraints; c->weight >= 0; c++) {
			if ((event->hw.config & c->cmask) == c->code) {
				event->hw.flags |= c->flags;
				return c;
			}
		}
	}
	// A precise event PEBS cannot count is never scheduled.
	return &emptyconstraint;
}

// ---- From record to sample ---------------------------------------------------------------

namespace {

bool intel_pmu_needs_branch_stack(const struct perf_event *event)
{
	return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK;
}

// Moves the IP back to the instruction that caused the record, using the
// last branch (read in this interrupt). True when the result is exact.
bool intel_pmu_pebs_fixup_ip(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu.intel_cap.pebs_trap)
		return true;
	if (!cpuc->lbr_stack.nr || !cpuc->lbr_entries[0].from || !cpuc->lbr_entries[0].to)
		return false;
	const u64 from = cpuc->lbr_entries[0].from;
	const u64 to = cpuc->lbr_entries[0].to;
	const u64 ip = regs->ip;
	if (!fixup_in_reach(ip, to))
		return false;
	if (ip == to) {
		regs->ip = from;
		return true;
	}
	const u8 *code;
	bool x86_64 = true;
	if (is_kernel_address(to)) {
		// Decoded in place, only where both ends are kernel text.
		if (!kernel_text_address(static_cast<unsigned long>(to)) ||
		    !kernel_text_address(static_cast<unsigned long>(ip - 1)))
			return false;
		code = reinterpret_cast<const u8 *>(to);
	} else {
		u8 *buf = __this_cpu_read(insn_buffer);
		if (!buf)
			return false;
		const u64 size = ip - to;
		if (copy_from_user_nmi(buf, reinterpret_cast<const void __user *>(to), size))
			return false;
		// Whatever the decoder reads past the copy is zero, not stale code.
		for (u64 i = size; i < size + MAX_INSN_SIZE; i++)
			buf[i] = 0;
		code = buf;
		x86_64 = user_code_is_64bit();
	}
	const u64 start = fixup_walk(ip, to, code, x86_64);
	if (!start)
		return false;
	regs->ip = start;
	return true;
}

void __intel_pmu_pebs_event(struct perf_event *event, struct pt_regs *iregs, const void *record)
{
	const auto *pebs = static_cast<const pebs_record_core *>(record);
	const auto *nhm = static_cast<const pebs_record_nhm *>(record);
	const auto *hsw = static_cast<const pebs_record_hsw *>(record);
	const unsigned int format = static_cast<unsigned int>(x86_pmu.intel_cap.pebs_format);
	const u64 sample_type = event->attr.sample_type;
	struct hw_perf_event *hwc = &event->hw;
	if (!intel_pmu_save_and_restart(event))
		return;
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, hwc->last_period);
	const bool fll = hwc->flags & PERF_X86_EVENT_PEBS_LDLAT;
	const bool fst = hwc->flags & (PERF_X86_EVENT_PEBS_ST | PERF_X86_EVENT_PEBS_ST_HSW);
	if (format >= 1 && (fll || fst)) {
		if (fll && (sample_type & PERF_SAMPLE_WEIGHT))
			data.weight = nhm->lat;
		if (sample_type & PERF_SAMPLE_DATA_SRC) {
			if (fll)
				data.data_src.val = load_latency_data(
					nhm->dse, pebs_no_tlb(boot_cpu_data.x86, boot_cpu_data.x86_model));
			else if (hwc->flags & PERF_X86_EVENT_PEBS_ST_HSW)
				data.data_src.val = precise_store_data_hsw(hwc->config, nhm->dse);
			else
				data.data_src.val = precise_store_data(nhm->dse);
		}
	}

	struct pt_regs regs = *iregs;
	regs.flags = pebs->flags;
	regs.bp = pebs->bp;
	regs.sp = pebs->sp;
	regs.ip = pebs->ip;
	regs.cs = is_kernel_address(pebs->ip) ? KERNEL_CS : USER_CS;
	bool exact = false;
	if (event->attr.precise_ip > 1 && format >= 2) {
		regs.ip = hsw->real_ip;
		exact = true;
	} else if (event->attr.precise_ip > 1) {
		exact = intel_pmu_pebs_fixup_ip(&regs);
	}
	if (exact)
		regs.flags |= PERF_EFLAGS_EXACT;
	else
		regs.flags &= ~PERF_EFLAGS_EXACT;

	if (format >= 1 && (sample_type & PERF_SAMPLE_ADDR))
		data.addr = nhm->dla;
	if (format >= 2) {
		if ((sample_type & PERF_SAMPLE_WEIGHT) && !fll)
			data.weight = hsw->tsx_tuning & 0xffffffffULL;
		if (sample_type & PERF_SAMPLE_TRANSACTION)
			data.txn = pebs_transaction(hsw->tsx_tuning, pebs->ax);
	}
	if (intel_pmu_needs_branch_stack(event))
		data.br_stack = &this_cpu_ptr(&cpu_hw_events)->lbr_stack;
	if (perf_event_overflow(event, &data, &regs))
		x86_pmu_stop(event, 0);
}

// The records of this processor's PEBS buffer, from base up to index; the
// buffer is emptied for the next ones. False while PEBS is off.
bool intel_pmu_take_pebs(struct cpu_hw_events *cpuc, u64 *base, u64 *index)
{
	struct debug_store *ds = cpuc->ds;
	if (!x86_pmu.pebs_active || !ds)
		return false;
	*base = ds->pebs_buffer_base;
	*index = ds->pebs_index;
	ds->pebs_index = *base;
	return true;
}

void intel_pmu_drain_pebs_core(struct pt_regs *iregs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	u64 base, index;
	if (!intel_pmu_take_pebs(cpuc, &base, &index))
		return;
	if (!(cpuc->active_mask & 1))
		return;
	struct perf_event *event = cpuc->events[0];
	WARN_ON_ONCE(!event);
	if (!event || !event->attr.precise_ip)
		return;
	if (index <= base)
		return;
	const u64 n = (index - base) / sizeof(pebs_record_core);
	if (!n)
		return;
	WARN_ONCE(n > 1, "bad leftover pebs %d\n", static_cast<int>(n));
	__intel_pmu_pebs_event(event, iregs, reinterpret_cast<const void *>(base + (n - 1) * sizeof(pebs_record_core)));
}

void intel_pmu_drain_pebs_nhm(struct pt_regs *iregs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	u64 base, index;
	if (!intel_pmu_take_pebs(cpuc, &base, &index))
		return;
	if (index <= base)
		return;
	const u64 size = static_cast<u64>(x86_pmu.pebs_record_size);
	const long n = static_cast<long>((index - base) / size);
	WARN_ONCE(n > x86_pmu.max_pebs_events, "Unexpected number of pebs records %ld\n", n);
	u64 status = 0; // counters reported in this drain
	for (u64 at = base; at + size <= index; at += size) {
		const auto *p = reinterpret_cast<const pebs_record_nhm *>(at);
		struct perf_event *claimant = nullptr;
		for (int bit = 0; bit < x86_pmu.max_pebs_events; bit++) {
			if (!(p->status & (1ULL << bit)))
				continue;
			if (!(cpuc->active_mask & (1ULL << bit)))
				continue;
			struct perf_event *event = cpuc->events[bit];
			WARN_ON_ONCE(!event);
			if (!event || !event->attr.precise_ip)
				continue;
			if (status & (1ULL << bit))
				continue;
			status |= 1ULL << bit;
			claimant = event;
			break;
		}
		if (claimant)
			__intel_pmu_pebs_event(claimant, iregs, p);
	}
}

} // namespace

// ---- Detection --------------------------------------------------------------------------

extern "C" void intel_ds_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_DTES64))
		return;
	x86_pmu.bts = boot_cpu_has(X86_FEATURE_BTS);
	x86_pmu.pebs = boot_cpu_has(X86_FEATURE_PEBS);
	if (!x86_pmu.pebs)
		return;
	const char trap = x86_pmu.intel_cap.pebs_trap ? '+' : '-';
	const unsigned int format = static_cast<unsigned int>(x86_pmu.intel_cap.pebs_format);
	switch (format) {
	case 0:
		pr_cont("PEBS fmt0%c, ", trap);
		x86_pmu.drain_pebs = intel_pmu_drain_pebs_core;
		break;
	case 1:
	case 2:
		pr_cont("PEBS fmt%u%c, ", format, trap);
		x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
		break;
	default:
		pr_cont("no PEBS fmt%d%c, ", static_cast<int>(format), trap);
		x86_pmu.pebs = 0;
		return;
	}
	x86_pmu.pebs_record_size = pebs_record_size(format);
}
