// Intel last-branch records: the ring of recent taken branches in model
// registers, read into this processor's branch stack in the overflow
// handler, filtered by the kinds an event asked for (in hardware through
// the select register where there is one, always in software by decoding
// the branch instruction), and started, stopped and cleared with the
// events that use it. All state is per processor; reading and
// classification run in the NMI and copy user code only with the copy
// that is safe there.
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/uaccess.h>

#include "perf_event.h"
#include "perf_event_intel_rules.h"

using namespace intel_ds;

namespace {

constexpr u64 DEBUGCTL_LBR_ON = DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI;

unsigned int lbr_format() { return static_cast<unsigned int>(x86_pmu.intel_cap.lbr_format); }

void __intel_pmu_lbr_enable()
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (cpuc->lbr_sel)
		wrmsrl(MSR_LBR_SELECT, cpuc->lbr_sel->config);
	u64 debugctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl | DEBUGCTL_LBR_ON);
}

void __intel_pmu_lbr_disable()
{
	u64 debugctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl & ~(DEBUGCTL_LBR_ON));
}

void lbr_init(int nr, u32 from, u32 to, const int *sel_map, const char *printed)
{
	x86_pmu.lbr_nr = nr;
	x86_pmu.lbr_tos = MSR_LBR_TOS;
	x86_pmu.lbr_from = from;
	x86_pmu.lbr_to = to;
	if (sel_map) {
		x86_pmu.lbr_sel_mask = LBR_SEL_MASK;
		x86_pmu.lbr_sel_map = sel_map;
	}
	pr_cont("%s", printed);
}

// A user task runs 64-bit code unless it is a 32-bit program.
bool user_code_is_64bit()
{
	return !test_tsk_thread_flag(current, TIF_IA32);
}

// 16 bytes of the instruction at from: user code copied (only when the
// task has memory), kernel code in place when it is kernel text.
struct insn_fetch {
	u8 buf[MAX_INSN_SIZE];
	const u8 *operator()(u64 from)
	{
		if (from >> 63) {
			if (!kernel_text_address(static_cast<unsigned long>(from)))
				return nullptr;
			return reinterpret_cast<const u8 *>(from);
		}
		if (!current->mm)
			return nullptr;
		if (copy_from_user_nmi(buf, reinterpret_cast<const void __user *>(from), sizeof(buf)))
			return nullptr;
		return buf;
	}
};

void intel_pmu_lbr_filter(struct cpu_hw_events *cpuc)
{
	const bool x86_64 = user_code_is_64bit();
	cpuc->lbr_stack.nr = lbr_filter(cpuc->lbr_entries, cpuc->lbr_stack.nr, static_cast<u32>(cpuc->br_sel),
					[x86_64](const perf_branch_entry &e) {
						insn_fetch fetch;
						return branch_type(e.from, e.to, e.abort, x86_64, fetch);
					});
}

} // namespace

extern "C" void intel_pmu_lbr_reset(void)
{
	if (!x86_pmu.lbr_nr)
		return;
	for (int i = 0; i < x86_pmu.lbr_nr; i++) {
		wrmsrl(static_cast<u32>(x86_pmu.lbr_from + i), 0);
		if (lbr_format() != LBR_FORMAT_32)
			wrmsrl(static_cast<u32>(x86_pmu.lbr_to + i), 0);
	}
}

extern "C" void intel_pmu_lbr_enable(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu.lbr_nr)
		return;
	// Another task's branches must not show in this one's samples.
	if (event->ctx->task && cpuc->lbr_context != event->ctx) {
		intel_pmu_lbr_reset();
		cpuc->lbr_context = event->ctx;
	}
	cpuc->br_sel = event->hw.branch_reg.reg;
	cpuc->lbr_users++;
}

extern "C" void intel_pmu_lbr_disable(struct perf_event *)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu.lbr_nr)
		return;
	cpuc->lbr_users--;
	WARN_ON_ONCE(cpuc->lbr_users < 0);
	if (cpuc->enabled && !cpuc->lbr_users) {
		__intel_pmu_lbr_disable();
		cpuc->lbr_context = nullptr;
	}
}

extern "C" void intel_pmu_lbr_enable_all(void)
{
	if (this_cpu_ptr(&cpu_hw_events)->lbr_users)
		__intel_pmu_lbr_enable();
}

extern "C" void intel_pmu_lbr_disable_all(void)
{
	if (this_cpu_ptr(&cpu_hw_events)->lbr_users)
		__intel_pmu_lbr_disable();
}

extern "C" void intel_pmu_lbr_read(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!cpuc->lbr_users)
		return;
	u64 tos;
	rdmsrl(static_cast<u32>(x86_pmu.lbr_tos), tos);
	const u64 mask = static_cast<u64>(x86_pmu.lbr_nr - 1);
	const unsigned int format = lbr_format();
	u64 out = 0;
	for (int i = 0; i < x86_pmu.lbr_nr; i++) {
		const u32 idx = static_cast<u32>((tos - static_cast<u64>(i)) & mask);
		u64 from, to = 0;
		rdmsrl(static_cast<u32>(x86_pmu.lbr_from + idx), from);
		if (format != LBR_FORMAT_32)
			rdmsrl(static_cast<u32>(x86_pmu.lbr_to + idx), to);
		const lbr_entry e = lbr_decode(format, from, to);
		// Haswell records an abort twice: the second overwrites the first.
		if (x86_pmu.lbr_double_abort && e.abort && out > 0)
			out--;
		perf_branch_entry &b = cpuc->lbr_entries[out++];
		b.from = e.from;
		b.to = e.to;
		b.mispred = e.mispred;
		b.predicted = e.predicted;
		b.in_tx = e.in_tx;
		b.abort = e.abort;
		b.reserved = 0;
	}
	cpuc->lbr_stack.nr = out;
	intel_pmu_lbr_filter(cpuc);
}

extern "C" int intel_pmu_setup_lbr_filter(struct perf_event *event)
{
	if (!x86_pmu.lbr_nr)
		return -EOPNOTSUPP;
	const u64 br_type = event->attr.branch_sample_type;
	event->hw.branch_reg.reg = lbr_software_filter(br_type);
	if (!x86_pmu.lbr_sel_map)
		return 0;
	const s64 config = lbr_select_value(x86_pmu.lbr_sel_map, x86_pmu.lbr_sel_mask, br_type);
	if (config < 0)
		return -EOPNOTSUPP;
	event->hw.branch_reg.idx = EXTRA_REG_LBR;
	event->hw.branch_reg.config = static_cast<u64>(config);
	return 0;
}

extern "C" void intel_pmu_lbr_init_core(void)
{
	lbr_init(4, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, nullptr, "4-deep LBR, ");
}

extern "C" void intel_pmu_lbr_init_nhm(void)
{
	lbr_init(16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, nhm_lbr_sel_map, "16-deep LBR, ");
}

extern "C" void intel_pmu_lbr_init_snb(void)
{
	lbr_init(16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, snb_lbr_sel_map, "16-deep LBR, ");
}

extern "C" void intel_pmu_lbr_init_atom(void)
{
	// Early Atom steppings record branches wrongly.
	if (boot_cpu_data.x86_model == 28 && boot_cpu_data.x86_mask < 10) {
		pr_cont("LBR disabled due to erratum");
		return;
	}
	lbr_init(8, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, nullptr, "8-deep LBR, ");
}
