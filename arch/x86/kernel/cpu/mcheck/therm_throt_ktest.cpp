// The thermal and threshold vectors: an interrupt reaches the installed
// hook once, is counted on its CPU and reported to the vector's trace
// events; with no hook it is reported as unexpected. Thermal monitoring's
// set-up, interrupt handling and sysfs files run over a stand-in for the
// thermal MSRs and LVT: QEMU's processors have no thermal monitor.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

namespace {

unsigned long hook_calls;

void counting_hook()
{
	__atomic_add_fetch(&hook_calls, 1, __ATOMIC_RELAXED);
}

void probe_vector(void *data, int vector)
{
	static_cast<ktest_trace_capture<x86_irq_vector_record> *>(data)->add(
		[&](x86_irq_vector_record &r) { r.assign(vector); });
}

struct VectorCase {
	const char *name;
	unsigned int vector;
	void (**hook)(void);
	unsigned int irq_cpustat_t::*count;
	const char *unexpected; // the report without a hook (after "CPUn: " for thermal)
};

const VectorCase vector_cases[] = {
	{"thermal", THERMAL_APIC_VECTOR, &smp_thermal_vector, &irq_cpustat_t::irq_thermal_count,
	 "Unexpected LVT thermal interrupt!"},
	{"threshold", THRESHOLD_APIC_VECTOR, &mce_threshold_vector, &irq_cpustat_t::irq_threshold_count,
	 "Unexpected threshold interrupt at vector f9"},
};

// Raises the vector on this CPU and returns once it has been handled:
// the self-IPI is taken as soon as interrupts are on.
void raise_here(unsigned int vector)
{
	IrqSaveGuard irqs;
	apic->send_IPI_self(static_cast<int>(vector));
	apic_wait_icr_idle();
}

} // namespace

KTEST(therm_throt, hook_runs_once_and_the_cpu_counts_it)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	for (const VectorCase &c : vector_cases) {
		void (*saved)(void) = *c.hook;
		*c.hook = counting_hook;
		const unsigned long calls = __atomic_load_n(&hook_calls, __ATOMIC_RELAXED);
		// The task does not move while it does not sleep.
		const int cpu = smp_processor_id();
		const unsigned int counted = per_cpu(irq_stat, cpu).*c.count;
		raise_here(c.vector);
		KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&hook_calls, __ATOMIC_RELAXED) != calls; }));
		*c.hook = saved;
		KT_EXPECT_EQ(__atomic_load_n(&hook_calls, __ATOMIC_RELAXED), calls + 1);
		KT_EXPECT_EQ(per_cpu(irq_stat, cpu).*c.count, counted + 1);
	}
}

KTEST(therm_throt, without_a_hook_the_interrupt_is_reported_as_unexpected)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	for (const VectorCase &c : vector_cases) {
		const unsigned long long seq = ktest_log_seq();
		const int cpu = smp_processor_id();
		const unsigned int counted = per_cpu(irq_stat, cpu).*c.count;
		raise_here(c.vector);
		KT_EXPECT(ktest_wait_bounded([&] { return per_cpu(irq_stat, cpu).*c.count != counted; }));
		char line[80];
		if (c.vector == THERMAL_APIC_VECTOR)
			snprintf(line, sizeof(line), "CPU%d: %s", cpu, c.unexpected);
		else
			snprintf(line, sizeof(line), "%s", c.unexpected);
		KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	}
}

namespace {

// Attaches probes to the vector's entry and exit events, raises the
// vector and checks that both events name it. A probe switches this CPU
// to the trace table, whose gates lead to the tracing handlers.
template <typename Entry, typename Exit>
void expect_traced(struct ktest *__kt, unsigned int vector, const Entry &entry, const Exit &exit)
{
	ktest_trace_capture<x86_irq_vector_record> entries, exits;
	KtestProbe<Entry> on_entry(entry, probe_vector, &entries);
	KtestProbe<Exit> on_exit(exit, probe_vector, &exits);
	KT_ASSERT_EQ(on_entry.result(), 0);
	KT_ASSERT_EQ(on_exit.result(), 0);
	raise_here(vector);
	KT_ASSERT(ktest_wait_bounded([&] { return entries.seen() > 0 && exits.seen() > 0; }));
	x86_irq_vector_record r = {};
	KT_EXPECT(entries.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, static_cast<int>(vector));
	KT_EXPECT(exits.find([](const auto &) { return true; }, &r));
	KT_EXPECT_EQ(r.vector, static_cast<int>(vector));
}

} // namespace

KTEST(therm_throt, tracing_handlers_report_their_vector)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	void (*saved_thermal)(void) = smp_thermal_vector;
	void (*saved_threshold)(void) = mce_threshold_vector;
	smp_thermal_vector = counting_hook;
	mce_threshold_vector = counting_hook;
	expect_traced(KT_CURRENT, THERMAL_APIC_VECTOR, trace_thermal_apic_entry, trace_thermal_apic_exit);
	expect_traced(KT_CURRENT, THRESHOLD_APIC_VECTOR, trace_threshold_apic_entry, trace_threshold_apic_exit);
	smp_thermal_vector = saved_thermal;
	mce_threshold_vector = saved_threshold;
}

// ---------------------------------------------------------------- thermal monitoring

#include <asm/msr-index.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/scope_exit.h>
#include <varno/string.h>

#include "mce-internal.h"
#include "therm_throt_rules.h"

using namespace therm_throt_rules;

namespace {

// The thermal MSRs and LVT of the stand-in CPU.
struct StandInThermal {
	u64 misc_enable, therm_interrupt, therm_status, therm2_ctl, pkg_status, pkg_interrupt;
	u32 lvt;
	int lvt_writes, msr_writes;
	u64 *slot(u32 msr)
	{
		switch (msr) {
		case MSR_IA32_MISC_ENABLE:
			return &misc_enable;
		case MSR_IA32_THERM_INTERRUPT:
			return &therm_interrupt;
		case MSR_IA32_THERM_STATUS:
			return &therm_status;
		case MSR_THERM2_CTL:
			return &therm2_ctl;
		case MSR_IA32_PACKAGE_THERM_STATUS:
			return &pkg_status;
		case MSR_IA32_PACKAGE_THERM_INTERRUPT:
			return &pkg_interrupt;
		default:
			return nullptr;
		}
	}
};

constinit StandInThermal hw;

u64 stand_in_read_msr(u32 msr)
{
	u64 *p = hw.slot(msr);
	return p ? *p : 0;
}

void stand_in_write_msr(u32 msr, u64 v)
{
	hw.msr_writes++;
	if (u64 *p = hw.slot(msr))
		*p = v;
}

u32 stand_in_read_lvt() { return hw.lvt; }
void stand_in_write_lvt(u32 v)
{
	hw.lvt_writes++;
	hw.lvt = v;
}

constexpr struct therm_throt_hw_ops stand_in_ops = {stand_in_read_msr, stand_in_write_msr, stand_in_read_lvt,
						    stand_in_write_lvt};

// A CPU record with the thermal features asked for.
struct cpuinfo_x86 thermal_cpu(bool tm, bool pln, bool pts)
{
	struct cpuinfo_x86 c = boot_cpu_data;
	set_cpu_cap(&c, X86_FEATURE_ACPI);
	(tm ? set_cpu_cap : clear_cpu_cap)(&c, X86_FEATURE_ACC);
	(pln ? set_cpu_cap : clear_cpu_cap)(&c, X86_FEATURE_PLN);
	(pts ? set_cpu_cap : clear_cpu_cap)(&c, X86_FEATURE_PTS);
	set_cpu_cap(&c, X86_FEATURE_TM2);
	c.x86 = 6;
	c.x86_model = 15;
	return c;
}

// The stand-in in place, on this CPU with preemption off, and everything
// the set-up and the handler change put back afterwards: the hooks, the
// option, the firmware LVT, this CPU's counters, its feature words and
// the machine-check log's records.
struct ThermalScope {
	PreemptDisableGuard preempt;
	const unsigned int cpu = smp_processor_id();
	RestoreOnExit<const struct therm_throt_hw_ops *> ops{therm_throt_hw};
	RestoreOnExit<void (*)(void)> vector{smp_thermal_vector};
	RestoreOnExit<u32> lvt_init{lvtthmr_init};
	RestoreOnExit<bool> pln_option{int_pln_enable};
	RestoreOnExit<int (*)(u64)> notify{platform_thermal_notify};
	RestoreOnExit<int (*)(u64)> pkg_notify{platform_thermal_package_notify};
	RestoreOnExit<bool (*)(void)> rate_control{platform_thermal_package_rate_control};
	struct thermal_state saved_state = per_cpu(thermal_state, cpu);
	u32 saved_caps[NCAPINTS + NBUGINTS];
	unsigned int saved_log_next = __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);

	ThermalScope()
	{
		memcpy(saved_caps, cpu_data(cpu).x86_capability, sizeof(saved_caps));
		memset(&hw, 0, sizeof(hw));
		therm_throt_hw = &stand_in_ops;
		int_pln_enable = false;
		platform_thermal_notify = nullptr;
		platform_thermal_package_notify = nullptr;
		platform_thermal_package_rate_control = nullptr;
		// Every condition reportable at once.
		struct thermal_state &s = per_cpu(thermal_state, cpu);
		memset(&s, 0, sizeof(s));
		_thermal_state *const all[] = {&s.core_throttle, &s.core_power_limit, &s.package_throttle,
					       &s.package_power_limit, &s.core_thresh0, &s.core_thresh1,
					       &s.pkg_thresh0, &s.pkg_thresh1};
		for (_thermal_state *t : all)
			t->next_check = jiffies;
	}
	~ThermalScope()
	{
		per_cpu(thermal_state, cpu) = saved_state;
		memcpy(cpu_data(cpu).x86_capability, saved_caps, sizeof(saved_caps));
		// The thermal records this test logged go again.
		const unsigned int next = __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);
		if (next > saved_log_next) {
			memset(&mcelog.entry[saved_log_next], 0, (next - saved_log_next) * sizeof(struct mce));
			__atomic_store_n(&mcelog.next, saved_log_next, __ATOMIC_SEQ_CST);
		}
	}
	ThermalScope(const ThermalScope &) = delete;
	ThermalScope &operator=(const ThermalScope &) = delete;

	struct thermal_state &state() { return per_cpu(thermal_state, cpu); }
	// This CPU takes the stand-in's features for the handler.
	void features(bool pln, bool pts)
	{
		(pln ? set_cpu_cap : clear_cpu_cap)(&cpu_data(cpu), X86_FEATURE_PLN);
		(pts ? set_cpu_cap : clear_cpu_cap)(&cpu_data(cpu), X86_FEATURE_PTS);
	}
	void interrupt()
	{
		IrqSaveGuard irqs;
		smp_thermal_vector();
	}
};

} // namespace

KTEST(therm_throt, set_up_programs_the_vector_the_monitor_and_the_interrupts)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	struct Case {
		const char *name;
		bool pln, pts, option;
		u64 interrupt_before;
		u64 interrupt_after, pkg_interrupt_after;
	};
	const Case cases[] = {
		{"power limit off without the option", true, true, false, THERM_INT_PLN_ENABLE | 0x10, 0x13, 0x3},
		{"power limit on with the option", true, true, true, 0x10, THERM_INT_PLN_ENABLE | 0x13,
		 THERM_INT_PLN_ENABLE | 0x3},
		{"no pln: bit 24 left, no package", false, false, true, THERM_INT_PLN_ENABLE, THERM_INT_PLN_ENABLE | 0x3,
		 0},
	};
	for (const Case &k : cases) {
		ThermalScope scope;
		struct cpuinfo_x86 c = thermal_cpu(true, k.pln, k.pts);
		hw.misc_enable = MISC_ENABLE_TM2;
		hw.therm_interrupt = k.interrupt_before;
		hw.lvt = 0x10000;
		lvtthmr_init = 0x10000;
		int_pln_enable = k.option;
		const unsigned long long seq = ktest_log_seq();
		intel_init_thermal(&c);
		KT_EXPECT_EQ(hw.lvt, static_cast<u32>(THERMAL_APIC_VECTOR));
		KT_EXPECT_EQ(hw.therm_interrupt, k.interrupt_after);
		KT_EXPECT_EQ(hw.pkg_interrupt, k.pkg_interrupt_after);
		KT_EXPECT_EQ(hw.misc_enable, MISC_ENABLE_TM2 | MISC_ENABLE_TM1);
		KT_EXPECT(smp_thermal_vector != scope.vector.saved());
		// The monitor's name is told once a boot.
		KT_EXPECT(ktest_log_records_since(seq, "CPU0: Thermal monitoring enabled (") <= 1);
		const unsigned long long again = ktest_log_seq();
		intel_init_thermal(&c);
		KT_EXPECT_EQ(ktest_log_records_since(again, "CPU0: Thermal monitoring enabled ("), 0);
	}
}

KTEST(therm_throt, firmware_owned_or_installed_lvt_is_left_alone)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	struct Case {
		const char *name;
		u64 misc_enable;
		u32 firmware_lvt;
		const char *message; // after "CPUn: "
		u32 lvt_after;
	};
	const Case cases[] = {
		{"SMI delivery with TM1", MISC_ENABLE_TM1, 0x10200, "Thermal monitoring handled by SMI", 0x10200},
		{"vector already installed", 0, 0xfa, "Thermal LVT vector (0xfa) already installed", 0x12345},
	};
	for (const Case &k : cases) {
		ThermalScope scope;
		struct cpuinfo_x86 c = thermal_cpu(true, true, true);
		hw.misc_enable = k.misc_enable;
		hw.lvt = 0x12345;
		lvtthmr_init = k.firmware_lvt;
		const unsigned long long seq = ktest_log_seq();
		intel_init_thermal(&c);
		char line[96];
		snprintf(line, sizeof(line), "CPU%d: %s", scope.cpu, k.message);
		KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
		KT_EXPECT_EQ(hw.lvt, k.lvt_after);
		KT_EXPECT_EQ(hw.msr_writes, 0);
		KT_EXPECT(smp_thermal_vector == scope.vector.saved());
	}
	// Without the thermal monitor nothing is touched.
	ThermalScope scope;
	struct cpuinfo_x86 c = thermal_cpu(false, true, true);
	lvtthmr_init = 0x10200;
	intel_init_thermal(&c);
	KT_EXPECT_EQ(hw.lvt_writes, 0);
	KT_EXPECT_EQ(hw.msr_writes, 0);
	KT_EXPECT_EQ(intel_thermal_supported(&c), 0);
}

namespace {

void set_up_handler(ThermalScope &scope, bool pln, bool pts, bool option)
{
	struct cpuinfo_x86 c = thermal_cpu(true, pln, pts);
	lvtthmr_init = 0x10000;
	int_pln_enable = option;
	intel_init_thermal(&c);
	scope.features(pln, pts);
}

} // namespace

KTEST(therm_throt, throttling_is_reported_counted_and_logged_as_a_machine_check)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	ThermalScope scope;
	set_up_handler(scope, true, true, true);
	KT_ASSERT(smp_thermal_vector != scope.vector.saved());
	char line[128];
	const unsigned int logged = __atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST);

	unsigned long long seq = ktest_log_seq();
	hw.therm_status = THERM_STATUS_PROCHOT;
	scope.interrupt();
	snprintf(line, sizeof(line),
		 "CPU%d: Core temperature above threshold, cpu clock throttled (total events = 1)", scope.cpu);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	KT_EXPECT_EQ(scope.state().core_throttle.count, 1u);
	KT_ASSERT(__atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST) == logged + 1);
	KT_EXPECT_EQ(mcelog.entry[logged].bank, MCE_THERMAL_BANK);
	KT_EXPECT_EQ(mcelog.entry[logged].status, THERM_STATUS_PROCHOT);

	// Still throttling inside the quiet period: counted, not reported.
	seq = ktest_log_seq();
	scope.interrupt();
	KT_EXPECT_EQ(scope.state().core_throttle.count, 2u);
	snprintf(line, sizeof(line), "CPU%d: Core temperature", scope.cpu);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 0);
	KT_EXPECT_EQ(__atomic_load_n(&mcelog.next, __ATOMIC_SEQ_CST), logged + 1);

	// The package throttles; its end is told at once when nothing new was
	// counted since. Each interrupt that found the package quiet started
	// a quiet period of its own: end it.
	scope.state().package_throttle.next_check = jiffies;
	seq = ktest_log_seq();
	hw.therm_status = 0;
	hw.pkg_status = THERM_STATUS_PROCHOT;
	scope.interrupt();
	snprintf(line, sizeof(line),
		 "CPU%d: Package temperature above threshold, cpu clock throttled (total events = 1)", scope.cpu);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);
	seq = ktest_log_seq();
	hw.pkg_status = 0;
	scope.interrupt();
	snprintf(line, sizeof(line), "CPU%d: Package temperature/speed normal", scope.cpu);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 1);

	// A power limit is counted and never printed.
	seq = ktest_log_seq();
	hw.therm_status = THERM_STATUS_POWER_LIMIT;
	scope.interrupt();
	KT_EXPECT_EQ(scope.state().core_power_limit.count, 1u);
	snprintf(line, sizeof(line), "CPU%d: ", scope.cpu);
	KT_EXPECT_EQ(ktest_log_records_since(seq, line), 0);
	KT_EXPECT_EQ(therm_throt_process(true, POWER_LIMIT_EVENT, CORE_LEVEL), 0);
	// Levels and events outside the four pairs name no state.
	KT_EXPECT_EQ(therm_throt_process(true, 2, CORE_LEVEL), 0);
	KT_EXPECT_EQ(therm_throt_process(true, THERMAL_THROTTLING_EVENT, 2), 0);
}

namespace {

constinit int core_notified, package_notified;
int count_core(u64) { return ++core_notified; }
int count_package(u64) { return ++package_notified; }
bool limits_itself() { return true; }

} // namespace

KTEST(therm_throt, platform_hears_each_threshold_once_per_quiet_period)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	ThermalScope scope;
	set_up_handler(scope, false, true, false);
	core_notified = package_notified = 0;
	platform_thermal_notify = count_core;
	platform_thermal_package_notify = count_package;
	hw.therm_status = THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1;
	hw.pkg_status = THERM_LOG_THRESHOLD0;
	scope.interrupt();
	scope.interrupt();
	KT_EXPECT_EQ(core_notified, 2);
	KT_EXPECT_EQ(package_notified, 1);
	// A driver that limits its own rate hears of every crossing.
	platform_thermal_package_rate_control = limits_itself;
	scope.interrupt();
	scope.interrupt();
	KT_EXPECT_EQ(package_notified, 3);
	KT_EXPECT_EQ(core_notified, 2);
}

KTEST(therm_throt, sysfs_counters_follow_the_cpu_features)
{
	// The boot CPU stays online through the tests.
	const unsigned int cpu = 0;
	struct device *dev = get_cpu_device(cpu);
	if (!dev || !dev->kobj.sd)
		KT_SKIP("no CPU device in sysfs");
	if (ktest_sysfs_has(dev->kobj.sd, "thermal_throttle"))
		KT_SKIP("thermal monitoring runs on this machine");
	const bool pts = cpu_has(&cpu_data(cpu), X86_FEATURE_PTS);
	const bool pln = cpu_has(&cpu_data(cpu), X86_FEATURE_PLN) && int_pln_enable;
	void *hcpu = reinterpret_cast<void *>(static_cast<unsigned long>(cpu));
	KT_ASSERT_EQ(thermal_throttle_cpu_callback(nullptr, CPU_EV_UP_PREPARE, hcpu), NOTIFY_OK);
	struct kernfs_node *group = ktest_sysfs_child(dev->kobj.sd, "thermal_throttle");
	KT_EXPECT(group != nullptr);
	KT_EXPECT(ktest_sysfs_has(group, "core_throttle_count"));
	KT_EXPECT_EQ(ktest_sysfs_has(group, "core_power_limit_count"), pln);
	KT_EXPECT_EQ(ktest_sysfs_has(group, "package_throttle_count"), pts);
	KT_EXPECT_EQ(ktest_sysfs_has(group, "package_power_limit_count"), pts && pln);
	// The counter as "%lu\n", where sysfs is mounted.
	char text[32] = {}, want[32];
	const long n = ktest_read_file("/sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", text,
				       sizeof(text) - 1);
	if (n != -ENOENT) {
		snprintf(want, sizeof(want), "%lu\n", per_cpu(thermal_state, cpu).core_throttle.count);
		KT_EXPECT_STREQ(text, want);
	}
	KT_EXPECT_EQ(thermal_throttle_cpu_callback(nullptr, CPU_EV_DEAD, hcpu), NOTIFY_OK);
	KT_EXPECT(!ktest_sysfs_has(dev->kobj.sd, "thermal_throttle"));
}
