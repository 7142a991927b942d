// The Intel idle driver without Intel hardware: whether it refuses this
// processor for the reason its identification gives, the driver states it
// makes from a model table under "intel_idle.max_cstate" and the MWAIT
// sub-states, the model tables themselves, and what entering a state
// asks of the platform (lazy TLB, broadcast timer, the MWAIT hint).
#include "intel_idle.h"

#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/ktest_kthread.h>
#include <varno/cpumask.h>
#include <varno/ktest_wait.h>
#include <varno/percpu.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr bool is_intel_model(u8 model)
{
	constexpr u8 models[] = {0x1a, 0x1e, 0x1f, 0x25, 0x2c, 0x2e, 0x2f, 0x1c, 0x36, 0x26,
				 0x2a, 0x2d, 0x37, 0x3a, 0x3e, 0x3c, 0x3f, 0x45, 0x46, 0x4d};
	for (u8 m : models)
		if (m == model)
			return true;
	return false;
}

struct TscRecorder {
	int calls = 0;
	const char *reason = nullptr;
};

struct cpuidle_driver *scratch_driver()
{
	static constinit struct cpuidle_driver drv;
	memset(&drv, 0, sizeof(drv));
	drv.name = "ktest_intel";
	return &drv;
}

} // namespace

KTEST(intel_idle, refuses_cleanly_unless_the_processor_qualifies)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
	if (c.cpuid_level >= 5)
		cpuid(5, &eax, &ebx, &ecx, &edx);
	const bool intel6 = c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 6;
	const bool mwait = boot_cpu_has(X86_FEATURE_MWAIT);
	pr_info("intel_idle_ktest: vendor %d family %d model 0x%x mwait %d cpuid level %d leaf 5 ecx 0x%x edx 0x%x\n",
		c.x86_vendor, c.x86, c.x86_model, mwait, c.cpuid_level, ecx, edx);

	int expected = 0;
	if (boot_option_idle_override)
		expected = -ENODEV;
	else if (intel_idle_max_cstate() == 0)
		expected = -EPERM;
	else if (!intel6 || !is_intel_model(c.x86_model) || !mwait || c.cpuid_level < 5)
		expected = -ENODEV;
	else if ((ecx & 3) != 3 || edx == 0)
		expected = -ENODEV; // the emulated MWAIT leaf is empty
	const struct idle_cpu *found = nullptr;
	u32 substates = 0;
	KT_EXPECT_EQ(intel_idle_probe(&found, &substates), expected);
	struct cpuidle_driver *drv = cpuidle_get_driver();
	if (expected) {
		KT_EXPECT(found == nullptr);
		KT_EXPECT(!drv || strcmp(drv->name, "intel_idle") != 0);
		return;
	}
	KT_EXPECT(found != nullptr);
	KT_EXPECT_EQ(substates, edx);
	if (drv && !strcmp(drv->name, "intel_idle"))
		KT_EXPECT(drv->state_count >= 1);
}

KTEST(intel_idle, max_cstate_keeps_the_first_entries_and_says_where_it_stopped)
{
	KtestPrintkUnlimitedGuard unlimited;
	struct Case {
		const char *what;
		u32 substates;
		int max_cstate;
		bool nonstop_tsc;
		const char *names[5];
		int tsc_calls;
		bool stop_message;
	} cases[] = {
		// Every C-state present: C1 and C1E at 1, C3 at 2, C6 at 3.
		{"two entries", 0x2220, 2, false, {"C1-NHM", "C1E-NHM"}, 0, true},
		{"all four, C3 and C6 halting the counter", 0x2220, 9, false, {"C1-NHM", "C1E-NHM", "C3-NHM", "C6-NHM"}, 1,
		 false},
		{"a non-stop counter keeps going", 0x2220, 9, true, {"C1-NHM", "C1E-NHM", "C3-NHM", "C6-NHM"}, 0, false},
		// No sub-state for C2 (bits 8-11): C3-NHM is skipped, the scan goes on.
		{"a missing C-state is skipped", 0x2020, 9, false, {"C1-NHM", "C1E-NHM", "C6-NHM"}, 1, false},
		// The skipped entry still counts towards max_cstate.
		{"a skipped entry counts", 0x2020, 3, false, {"C1-NHM", "C1E-NHM"}, 0, true},
		{"no sub-states at all", 0, 9, false, {}, 0, false},
	};
	for (const Case &c : cases) {
		struct cpuidle_driver *drv = scratch_driver();
		TscRecorder tsc;
		const unsigned long long seq = ktest_log_seq();
		intel_idle_fill_states(drv, nehalem_cstates, c.substates, c.max_cstate, c.nonstop_tsc,
				       [&tsc](const char *reason) {
					       tsc.calls++;
					       tsc.reason = reason;
				       });
		int n = 0;
		while (n < 5 && c.names[n])
			n++;
		KT_EXPECT_EQ(drv->state_count, 1 + n);
		for (int i = 0; i < n; i++)
			KT_EXPECT_STREQ(drv->states[1 + i].name, c.names[i]);
		// Slot 0 is the core's: the table does not fill it.
		KT_EXPECT(drv->states[0].enter == nullptr);
		KT_EXPECT_EQ(tsc.calls > 0, c.tsc_calls > 0);
		if (tsc.calls)
			KT_EXPECT_STREQ(tsc.reason, "TSC halts in idle states deeper than C2");
		char message[48];
		snprintf(message, sizeof(message), "intel_idle: max_cstate %d reached", c.max_cstate);
		KT_EXPECT_EQ(ktest_log_records_since(seq, message), c.stop_message ? 1 : 0);
	}
}

KTEST(intel_idle, model_tables_carry_their_hints_latencies_and_tlb_flags)
{
	using namespace intel_idle_rules;
	struct Table {
		const struct cpuidle_state *states;
		int count;
	} tables[] = {
		{nehalem_cstates, 4}, {atom_cstates, 4},   {snb_cstates, 5},    {byt_cstates, 6},  {ivb_cstates, 5},
		{ivt_cstates, 4},     {ivt_cstates_4s, 4}, {ivt_cstates_8s, 4}, {hsw_cstates, 8},  {avn_cstates, 2},
	};
	for (const Table &t : tables) {
		int n = 0;
		while (t.states[n].enter)
			n++;
		KT_EXPECT_EQ(n, t.count);
		for (int i = 0; i < n; i++) {
			const struct cpuidle_state &s = t.states[i];
			char desc[16];
			snprintf(desc, sizeof(desc), "MWAIT 0x%02x", hint_of_flags(s.flags));
			KT_EXPECT_STREQ(s.desc, desc);
			KT_EXPECT(s.flags & STATE_TIME_VALID);
			KT_EXPECT(s.enter == intel_idle && s.enter_dead == nullptr);
			KT_EXPECT_EQ(s.power_usage, 0);
			KT_EXPECT(!s.disabled);
			KT_EXPECT(s.exit_latency <= s.target_residency);
		}
	}
	struct Row {
		const struct cpuidle_state &s;
		const char *name;
		unsigned int hint, latency, residency;
		bool tlb;
	} rows[] = {
		{nehalem_cstates[3], "C6-NHM", 0x20, 200, 800, true},
		{atom_cstates[1], "C2-ATM", 0x10, 20, 80, false},
		{atom_cstates[3], "C6-ATM", 0x52, 140, 560, true},
		{byt_cstates[5], "C7S-BYT", 0x64, 10000, 20000, true},
		{ivt_cstates_8s[1], "C1E-IVT-8S", 0x01, 10, 500, false},
		{hsw_cstates[4], "C7s-HSW", 0x32, 166, 500, true},
		{hsw_cstates[7], "C10-HSW", 0x60, 2600, 7700, true},
		{avn_cstates[1], "C6-AVN", 0x51, 15, 45, true},
		{snb_cstates[0], "C1-SNB", 0x00, 2, 2, false},
	};
	for (const Row &r : rows) {
		KT_EXPECT_STREQ(r.s.name, r.name);
		KT_EXPECT_EQ(hint_of_flags(r.s.flags), r.hint);
		KT_EXPECT_EQ(r.s.exit_latency, r.latency);
		KT_EXPECT_EQ(r.s.target_residency, r.residency);
		KT_EXPECT_EQ((r.s.flags & STATE_TLB_FLUSHED) != 0, r.tlb);
	}
	KT_EXPECT_EQ(idle_cpu_nehalem.auto_demotion_disable_flags, 0x06000000ul);
	KT_EXPECT(idle_cpu_nehalem.disable_promotion_to_c1e);
	KT_EXPECT_EQ(idle_cpu_lincroft.auto_demotion_disable_flags, 0x02000000ul);
	KT_EXPECT(idle_cpu_lincroft.state_table == atom_cstates && !idle_cpu_lincroft.disable_promotion_to_c1e);
	KT_EXPECT(!idle_cpu_atom.disable_promotion_to_c1e && idle_cpu_atom.auto_demotion_disable_flags == 0);
	KT_EXPECT(idle_cpu_hsw.state_table == hsw_cstates && idle_cpu_hsw.disable_promotion_to_c1e);
}

namespace {

// Records what intel_idle_enter asks of the processor, in order.
struct RecordingPlatform {
	char log[64] = {};
	unsigned int hint = 0xFFFF;
	void add(const char *what) { strlcat(log, what, sizeof(log)); }
	void leave_mm() { add("leave_mm "); }
	void broadcast_enter() { add("enter "); }
	void broadcast_exit() { add("exit "); }
	void mwait(unsigned int h)
	{
		hint = h;
		add("mwait ");
	}
};

} // namespace

KTEST(intel_idle, entering_asks_for_the_broadcast_timer_only_where_the_apic_timer_stops)
{
	using namespace intel_idle_rules;
	struct Case {
		const char *what;
		const struct cpuidle_state &state;
		u32 reliable;
		const char *log;
	} cases[] = {
		{"C1 keeps the APIC timer", nehalem_cstates[0], LAPIC_TIMER_C1_ONLY, "mwait "},
		{"C3 needs the broadcast timer and flushes the TLB", nehalem_cstates[2], LAPIC_TIMER_C1_ONLY,
		 "leave_mm enter mwait exit "},
		{"an always-running APIC timer needs no broadcast", nehalem_cstates[3], LAPIC_TIMER_ALWAYS_RELIABLE,
		 "leave_mm mwait "},
		{"C2-ATM keeps lazy TLB mode", atom_cstates[1], LAPIC_TIMER_C1_ONLY, "enter mwait exit "},
		{"C4-ATM leaves it", atom_cstates[2], LAPIC_TIMER_ALWAYS_RELIABLE, "leave_mm mwait "},
	};
	for (const Case &c : cases) {
		struct cpuidle_driver *drv = scratch_driver();
		drv->states[4] = c.state;
		drv->state_count = 5;
		RecordingPlatform platform;
		KT_EXPECT_EQ(intel_idle_enter(drv, 4, c.reliable, platform), 4);
		KT_EXPECT_STREQ(platform.log, c.log);
		KT_EXPECT_EQ(platform.hint, hint_of_flags(c.state.flags));
	}
}

// The whole start on the emulated processor with a Nehalem-like record
// whose states halt instead of waiting in MWAIT: QEMU's MWAIT leaf is
// empty (so the probe never gets this far by itself) and its MWAIT
// refuses the interrupt-break extension with a fault. Sub-states for C1
// only, so no state stops the time-stamp counter.
namespace {

int halt_stand_in(struct cpuidle_device *, struct cpuidle_driver *, int index)
{
	default_idle();
	return index;
}

} // namespace

KTEST(intel_idle, a_start_registers_the_driver_and_every_online_processor)
{
	if (cpuidle_disabled() || cpuidle_get_driver())
		KT_SKIP("the framework is off or another driver is registered");
	static struct cpuidle_state table[5];
	for (int i = 0; i < 4; i++) {
		table[i] = nehalem_cstates[i];
		table[i].enter = halt_stand_in;
	}
	memset(&table[4], 0, sizeof(table[4]));
	static const struct idle_cpu stand_in = {table, 0x06000000, true};
	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(intel_idle_start(&stand_in, 0x20), 0);
	struct cpuidle_driver *drv = cpuidle_get_driver();
	KT_ASSERT(drv != nullptr);
	KT_EXPECT_STREQ(drv->name, "intel_idle");
	const int max = intel_idle_max_cstate();
	// C1-NHM and C1E-NHM, as far as max_cstate lets them; C3-NHM and
	// C6-NHM have no sub-states, and a max_cstate below 4 stops the scan
	// at one of the four entries.
	KT_EXPECT_EQ(drv->state_count, 1 + (max < 2 ? max : 2));
	KT_EXPECT_STREQ(drv->states[0].name, "POLL");
	if (max >= 1)
		KT_EXPECT_STREQ(drv->states[1].name, "C1-NHM");
	KT_EXPECT_EQ(ktest_log_records_since(seq, "intel_idle: max_cstate"), max < 4 ? 1 : 0);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
		KT_ASSERT(dev != nullptr);
		KT_EXPECT(dev->registered && dev->enabled);
		KT_EXPECT_EQ(dev->cpu, cpu);
	}
	// The idle loops go through its states.
	for_each_online_cpu(cpu) {
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
		KT_EXPECT(ktest_wait_bounded([dev] {
			return READ_ONCE(dev->states_usage[1].usage) + READ_ONCE(dev->states_usage[2].usage) > 0;
		}));
	}
	// A processor taken offline keeps its registration (its dead loop
	// finds no state to park in and halts); one that comes online without
	// a registered record gets it registered by the hotplug notifier.
	if (num_online_cpus() >= 2) {
		const unsigned int victim = ktest_last_online_cpu();
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, victim);
		KT_ASSERT_EQ(cpu_down(victim), 0);
		KT_EXPECT(!cpu_online(victim));
		KT_EXPECT(per_cpu(cpuidle_devices, victim) == dev && dev->registered);
		cpuidle_unregister_device(dev);
		KT_EXPECT(per_cpu(cpuidle_devices, victim) == nullptr);
		KT_ASSERT_EQ(cpu_up(victim), 0);
		KT_EXPECT(per_cpu(cpuidle_devices, victim) == dev);
		KT_EXPECT(dev->registered && dev->enabled);
		KT_EXPECT(ktest_wait_bounded([dev] {
			return READ_ONCE(dev->states_usage[1].usage) + READ_ONCE(dev->states_usage[2].usage) > 0;
		}));
	}
	intel_idle_exit();
	KT_EXPECT(cpuidle_get_driver() == nullptr);
	for_each_online_cpu(cpu)
		KT_EXPECT(per_cpu(cpuidle_devices, cpu) == nullptr);
}
