// FFH C-states: the probe over a stand-in for the MWAIT leaf (QEMU's
// processors have no MWAIT) on an entry array the test installs, the
// bus-master check by vendor, and an entry that finds a reschedule
// pending and returns without waiting.
#include "cstate_internal.h"
#include <acpi/processor.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constinit u32 leaf_ecx, leaf_edx;

void stand_in_leaf(u32 *ecx, u32 *edx)
{
	*ecx = leaf_ecx;
	*edx = leaf_edx;
}

// A per-CPU entry array and the stand-in leaf in place for the test; the
// machine's own (none unless the boot CPU is Intel) come back after.
struct EntriesScope {
	RestoreOnExit<struct cstate_entry *> entries{cpu_cstate_entry};
	RestoreOnExit<void (*)(u32 *, u32 *)> leaf{ffh_mwait_leaf};
	struct cstate_entry *mine;
	EntriesScope()
	{
		mine = static_cast<struct cstate_entry *>(__alloc_percpu(sizeof(struct cstate_entry), 8));
		cpu_cstate_entry = mine;
		ffh_mwait_leaf = stand_in_leaf;
		ffh_cstate_forget_told();
	}
	~EntriesScope()
	{
		cpu_cstate_entry = entries.saved();
		free_percpu(mine);
		ffh_cstate_forget_told();
	}
	EntriesScope(const EntriesScope &) = delete;
	EntriesScope &operator=(const EntriesScope &) = delete;
};

} // namespace

KTEST(ffh_cstate, non_intel_boot_cpu_has_no_entries_and_refuses_every_state)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		KT_SKIP("the boot CPU is Intel");
	KT_EXPECT(cpu_cstate_entry == nullptr);
	struct acpi_processor_cx cx = {};
	cx.address = 0x10;
	struct acpi_power_register reg = {2, 0};
	KT_EXPECT_EQ(acpi_processor_ffh_cstate_probe(0, &cx, &reg), -1);
}

KTEST(ffh_cstate, probe_accepts_hints_the_mwait_leaf_counts)
{
	EntriesScope scope;
	KT_ASSERT(scope.mine != nullptr);
	if (cpu_data(0).cpuid_level < 5)
		KT_SKIP("CPU 0 has no CPUID leaf 5");
	struct Case {
		const char *name;
		u32 hint, ecx, edx;
		u8 bit_offset;
		int result;
		const char *message; // null: none expected
	};
	const Case cases[] = {
		{"C2 hint, first use told", 0x10, 0x3, 0x2220, 2, 0, "Monitor-Mwait will be used to enter C-2 state"},
		{"C2 again, nothing told", 0x11, 0x3, 0x2220, 2, 0, nullptr},
		{"C3 type without sub-states", 0x20, 0x3, 0x0220, 2, -1,
		 "[Firmware Bug]: ACPI MWAIT C-state 0x20 not supported by HW (0x0)"},
		{"no interrupt break", 0x10, 0x1, 0x2220, 2, -1, nullptr},
		{"not functional fixed hardware", 0x10, 0x3, 0x2220, 1, -1, nullptr},
		{"type 8", 0x70, 0x3, 0xffffffff, 2, -1, "[Firmware Bug]: ACPI MWAIT C-state 0x70 not supported by HW"},
	};
	for (const Case &k : cases) {
		leaf_ecx = k.ecx;
		leaf_edx = k.edx;
		struct acpi_processor_cx cx = {};
		cx.type = 2;
		cx.index = 3;
		cx.address = k.hint;
		struct acpi_power_register reg = {k.bit_offset, 0x2};
		auto &entry = per_cpu_ptr(scope.mine, 0)->states[3];
		entry.eax = 0xdead;
		entry.ecx = 0xdead;
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(acpi_processor_ffh_cstate_probe(0, &cx, &reg), k.result);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "Monitor-Mwait will be used"),
			     k.message && !strncmp(k.message, "Monitor", 7) ? 1 : 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "[Firmware Bug]: ACPI MWAIT"),
			     k.message && !strncmp(k.message, "[Firmware", 9) ? 1 : 0);
		if (k.message)
			KT_EXPECT_EQ(ktest_log_records_since(seq, k.message), 1);
		if (k.result == 0) {
			char desc[ACPI_CX_DESC_LEN];
			snprintf(desc, sizeof(desc), "ACPI FFH INTEL MWAIT 0x%x", k.hint);
			KT_EXPECT_STREQ(cx.desc, desc);
			KT_EXPECT_EQ(entry.eax, k.hint);
			KT_EXPECT_EQ(entry.ecx, 1u);
		} else if (k.bit_offset == 2) {
			// Refused after the check: the entry was cleared first.
			KT_EXPECT_EQ(entry.eax, 0u);
			KT_EXPECT_EQ(entry.ecx, 0u);
		}
	}
}

KTEST(ffh_cstate, intel_states_without_bus_master_access_skip_the_status_check)
{
	EntriesScope scope;
	KT_ASSERT(scope.mine != nullptr);
	if (cpu_data(0).cpuid_level < 5)
		KT_SKIP("CPU 0 has no CPUID leaf 5");
	RestoreOnExit<u8> vendor{cpu_data(0).x86_vendor};
	leaf_ecx = 0x3;
	leaf_edx = 0;
	struct Case {
		u8 vendor, access_size, skip;
	};
	// Refused states too: the flag does not depend on the probe.
	const Case cases[] = {{X86_VENDOR_INTEL, 0x1, 1}, {X86_VENDOR_INTEL, 0x3, 0}, {X86_VENDOR_AMD, 0x1, 0}};
	for (const Case &k : cases) {
		cpu_data(0).x86_vendor = k.vendor;
		struct acpi_processor_cx cx = {};
		cx.address = 0x10;
		struct acpi_power_register reg = {2, k.access_size};
		KT_EXPECT_EQ(acpi_processor_ffh_cstate_probe(0, &cx, &reg), -1);
		KT_EXPECT_EQ(cx.bm_sts_skip, k.skip);
	}
	// A CPU without leaf 5 is refused before anything is looked at.
	RestoreOnExit<int> level{cpu_data(0).cpuid_level};
	cpu_data(0).cpuid_level = 4;
	cpu_data(0).x86_vendor = X86_VENDOR_INTEL;
	struct acpi_processor_cx cx = {};
	struct acpi_power_register reg = {2, 0x1};
	leaf_edx = 0x2220;
	KT_EXPECT_EQ(acpi_processor_ffh_cstate_probe(0, &cx, &reg), -1);
	KT_EXPECT_EQ(cx.bm_sts_skip, 0);
}

KTEST(ffh_cstate, bus_master_check_by_vendor_and_model)
{
	if (num_online_cpus() < 2)
		KT_SKIP("one CPU online: every vendor checks");
	RestoreOnExit<u8> vendor{cpu_data(0).x86_vendor};
	RestoreOnExit<u8> family{cpu_data(0).x86};
	RestoreOnExit<u8> model{cpu_data(0).x86_model};
	struct Case {
		u8 vendor, family, model;
		u8 bm_check, bm_control;
	};
	const Case cases[] = {
		{X86_VENDOR_AMD, 0x17, 0x1, 0, 1},
		{X86_VENDOR_INTEL, 6, 0xe, 1, 1},
		{X86_VENDOR_INTEL, 6, 0xf, 1, 0},
		{X86_VENDOR_INTEL, 0x10, 0, 1, 0},
	};
	for (const Case &k : cases) {
		cpu_data(0).x86_vendor = k.vendor;
		cpu_data(0).x86 = k.family;
		cpu_data(0).x86_model = k.model;
		struct acpi_processor_flags flags = {};
		flags.bm_check = 1;
		flags.bm_control = 1;
		acpi_processor_power_init_bm_check(&flags, 0);
		KT_EXPECT_EQ(flags.bm_check, k.bm_check);
		KT_EXPECT_EQ(flags.bm_control, k.bm_control);
	}
}

// A reschedule pending before the entry: no MONITOR, no MWAIT, and the
// polling flag is gone again.
KTEST(ffh_cstate, enter_with_a_reschedule_pending_returns_without_waiting)
{
	EntriesScope scope;
	KT_ASSERT(scope.mine != nullptr);
	struct acpi_processor_cx cx = {};
	cx.index = 1;
	{
		IrqSaveGuard irqs;
		set_tsk_need_resched(current);
		acpi_processor_ffh_cstate_enter(&cx);
		KT_EXPECT(!test_ti_thread_flag(current_thread_info(), TIF_POLLING));
		KT_EXPECT(test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED));
		// Folded into the preemption count for the way out of idle.
		KT_EXPECT(test_preempt_need_resched());
	}
}
