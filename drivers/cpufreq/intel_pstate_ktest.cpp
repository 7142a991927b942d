// The Intel P-state driver. On the emulated processors it must refuse to
// load. The manual case makes the driver load over a stand-in for the
// processor's P-state registers: the paravirtual register operations are
// pointed at a small model of the ratio, counter, turbo and request
// registers, and the boot processor's identity at a supported model,
// while the driver starts; the controller, the limits and the files are
// then watched through what it writes to the request register.
//
// The driver stays registered for good once it has started, so the
// manual case runs alone in a boot of its own.
#include "cpufreq_ktest_files.h"

#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <trace/events/power.h>
#include <varno/compiler.h>
#include <varno/cpu.h>
#include <varno/cpufreq.h>
#include <varno/ktest.h>
#include <varno/ktest_debugfs.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_wait.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>

extern "C" int intel_pstate_init(void);

namespace {

// The stand-in processor: ratios 8 to 30, turbo to 34, 100 MHz steps.
constexpr int min_ratio = 8, max_ratio = 30, turbo_ratio = 34;
constexpr u64 mperf_step = 100000ull << 8; // per read

constinit u64 stand_in_aperf[64];
constinit u64 stand_in_mperf[64];
constinit u64 stand_in_perf_ctl[64];
constinit bool stand_in_turbo_off = false;
// Busy share of every sample period, in percent.
constinit unsigned int stand_in_busy_pct = 50;

u64 (*native_read)(u32, int *);
int (*native_write)(u32, u32, u32);

u64 stand_in_read_msr(u32 msr, int *err)
{
	const int cpu = raw_smp_processor_id();
	*err = 0;
	switch (msr) {
	case 0xCE:
		return (u64{min_ratio} << 40) | (u64{max_ratio} << 8);
	case 0x1AD:
		return turbo_ratio;
	case MSR_IA32_MISC_ENABLE:
		return READ_ONCE(stand_in_turbo_off) ? u64{1} << 38 : 0;
	case 0xE7:
		return stand_in_mperf[cpu] += mperf_step;
	case 0xE8:
		return stand_in_aperf[cpu] += mperf_step / 100 * READ_ONCE(stand_in_busy_pct);
	case 0x199:
		return READ_ONCE(stand_in_perf_ctl[cpu]);
	default:
		return native_read(msr, err);
	}
}

int stand_in_write_msr(u32 msr, u32 low, u32 high)
{
	if (msr != 0x199)
		return native_write(msr, low, high);
	WRITE_ONCE(stand_in_perf_ctl[raw_smp_processor_id()], (u64{high} << 32) | low);
	return 0;
}

// The boot processor shown as a supported model (0x2A, the core
// parameters) with the counters, and the P-state registers served by the
// stand-in, for a scope. The driver keeps sampling afterwards: it then
// reads the emulated processor's registers, whose counters stand still,
// and its requests are ignored.
class StandInProcessor {
public:
	[[nodiscard]] StandInProcessor() : saved_(boot_cpu_data), had_counters_(boot_cpu_has(X86_FEATURE_APERFMPERF))
	{
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		boot_cpu_data.x86 = 6;
		boot_cpu_data.x86_model = 0x2A;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
		native_read = pv_cpu_ops.read_msr;
		native_write = pv_cpu_ops.write_msr;
		pv_cpu_ops.read_msr = stand_in_read_msr;
		pv_cpu_ops.write_msr = stand_in_write_msr;
	}
	~StandInProcessor()
	{
		pv_cpu_ops.read_msr = native_read;
		pv_cpu_ops.write_msr = native_write;
		boot_cpu_data.x86_vendor = saved_.x86_vendor;
		boot_cpu_data.x86 = saved_.x86;
		boot_cpu_data.x86_model = saved_.x86_model;
		if (!had_counters_)
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
	}
	StandInProcessor(const StandInProcessor &) = delete;
	StandInProcessor &operator=(const StandInProcessor &) = delete;

private:
	const struct cpuinfo_x86 saved_;
	const bool had_counters_;
};

int requested_ratio(int cpu) { return static_cast<int>((READ_ONCE(stand_in_perf_ctl[cpu]) >> 8) & 0xFF); }
bool turbo_disengaged(int cpu) { return (READ_ONCE(stand_in_perf_ctl[cpu]) >> 32) & 1; }

constexpr char pstate_dir[] = "/kps_sys/devices/system/cpu/intel_pstate/";
constexpr char policy0_dir[] = "/kps_sys/devices/system/cpu/cpu0/cpufreq/";

using cpufreq_ktest::path_of;
using cpufreq_ktest::read_number;
using cpufreq_ktest::write_file;

// Waits until processor 0's controller has asked for a ratio that cond
// accepts (the samples run every 10 ms).
template <typename Cond>
bool wait_ratio(Cond cond)
{
	return ktest_wait_bounded([&] { return cond(requested_ratio(0)); });
}

struct sample_seen {
	atomic_t count;
	atomic_t cpu0_count; // the samples of processor 0's controller
	u32 state;
};

void count_sample(void *data, u32, u32, u32 state, u64, u64, u32)
{
	auto *seen = static_cast<sample_seen *>(data);
	WRITE_ONCE(seen->state, state);
	atomic_inc(&seen->count);
	// Each controller samples on its own processor.
	if (raw_smp_processor_id() == 0)
		atomic_inc(&seen->cpu0_count);
}

} // namespace

KTEST(intel_pstate, an_unsupported_processor_is_refused)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_has(X86_FEATURE_APERFMPERF))
		KT_SKIP("this processor may be one the driver supports");
	KT_EXPECT_EQ(intel_pstate_init(), -ENODEV);
	const char *driver = cpufreq_get_current_driver();
	KT_EXPECT(!driver || strcmp(driver, "intel_pstate") != 0);
}

// Booted with "intel_pstate=disable": a supported processor is left to
// the firmware.
KTEST_MANUAL(intel_pstate, the_boot_option_keeps_the_driver_from_loading)
{
	StandInProcessor stand_in;
	KT_EXPECT_EQ(intel_pstate_init(), -ENODEV);
	KT_EXPECT(!cpufreq_get_current_driver());
}

KTEST_MANUAL(intel_pstate, runs_its_controller_over_stand_in_registers)
{
	if (cpufreq_get_current_driver())
		KT_SKIP("a frequency driver is registered already");

	StandInProcessor stand_in;

	sample_seen seen = {ATOMIC_INIT(0), ATOMIC_INIT(0), 0};
	KtestProbe probe(trace_pstate_sample, count_sample, &seen);
	KT_ASSERT_EQ(probe.result(), 0);

	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(intel_pstate_init(), 0);
	KT_EXPECT_STREQ(cpufreq_get_current_driver(), "intel_pstate");
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Intel P-state driver initializing."), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Intel pstate controlling: cpu 0"), 1);

	struct cpufreq_policy *policy = cpufreq_cpu_get_raw(0);
	KT_ASSERT(policy);
	KT_EXPECT_EQ(policy->cpuinfo.min_freq, 800000u);
	KT_EXPECT_EQ(policy->cpuinfo.max_freq, 3400000u);
	KT_EXPECT_EQ(policy->cpuinfo.transition_latency, 0xFFFFFFFFu);
	KT_EXPECT_EQ(policy->policy, SETPOLICY_POWERSAVE);

	// Full load: the controller climbs until the load it would see at the
	// highest non-turbo state nears the 97 % set point (about ratio 31).
	WRITE_ONCE(stand_in_busy_pct, 100);
	KT_EXPECT(wait_ratio([](int r) { return r >= max_ratio; }));
	KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&seen.count) >= 3; }));
	// A tenth of that: down to the lowest ratio.
	WRITE_ONCE(stand_in_busy_pct, 10);
	KT_EXPECT(wait_ratio([](int r) { return r == min_ratio; }));

	KtestSysfsMount sysfs("/kps_sys");
	KT_ASSERT(sysfs.mounted());
	KernelAddrLimitGuard kds;
	WRITE_ONCE(stand_in_busy_pct, 100);

	// The frequency the counters show at the highest non-turbo state.
	KT_EXPECT(ktest_wait_bounded([] { return read_number(policy0_dir, "scaling_cur_freq") == 3000000; }));

	// The files: clamped, parsed, and limiting the ratio.
	KT_EXPECT_EQ(write_file(pstate_dir, "max_perf_pct", "150"), 3);
	KT_EXPECT_EQ(read_number(pstate_dir, "max_perf_pct"), 100u);
	KT_EXPECT_EQ(write_file(pstate_dir, "max_perf_pct", "lots"), -EINVAL);
	KT_EXPECT_EQ(write_file(pstate_dir, "max_perf_pct", "50"), 2);
	KT_EXPECT_EQ(read_number(pstate_dir, "max_perf_pct"), 50u);
	// Half of the turbo ratio 34.
	KT_EXPECT(wait_ratio([](int r) { return r == 17; }));
	// A minimum above that maximum: the maximum still caps every sample.
	KT_EXPECT_EQ(write_file(pstate_dir, "min_perf_pct", "100"), 3);
	const int samples = atomic_read(&seen.cpu0_count);
	KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&seen.cpu0_count) >= samples + 3; }));
	KT_EXPECT_EQ(requested_ratio(0), 17);
	KT_EXPECT_EQ(write_file(pstate_dir, "min_perf_pct", "0"), 1);
	KT_EXPECT_EQ(write_file(pstate_dir, "max_perf_pct", "100"), 3);

	KT_EXPECT_EQ(read_number(pstate_dir, "no_turbo"), 0u);
	KT_EXPECT_EQ(write_file(pstate_dir, "no_turbo", "1"), 1);
	KT_EXPECT_EQ(read_number(pstate_dir, "no_turbo"), 1u);
	KT_EXPECT(ktest_wait_bounded([] { return turbo_disengaged(0) && requested_ratio(0) <= max_ratio; }));
	KT_EXPECT_EQ(write_file(pstate_dir, "no_turbo", "0"), 1);

	// Turbo switched off by the firmware: the file reads 1 and refuses.
	WRITE_ONCE(stand_in_turbo_off, true);
	KT_EXPECT_EQ(read_number(pstate_dir, "no_turbo"), 1u);
	const unsigned long long warn_seq = ktest_log_seq();
	KT_EXPECT_EQ(write_file(pstate_dir, "no_turbo", "0"), -EPERM);
	KT_EXPECT_EQ(ktest_log_records_since(warn_seq, "Turbo disabled by BIOS or unavailable on processor"), 1);
	WRITE_ONCE(stand_in_turbo_off, false);

	// Policy limits: half the top frequency caps the percentage; the top
	// frequency as both limits runs every processor at the top ratio.
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "1700000") > 0);
	KT_EXPECT_EQ(read_number(pstate_dir, "max_perf_pct"), 50u);
	KT_EXPECT_EQ(write_file(pstate_dir, "max_perf_pct", "80"), 2);
	KT_EXPECT_EQ(read_number(pstate_dir, "max_perf_pct"), 50u);
	KT_ASSERT(write_file(policy0_dir, "scaling_max_freq", "3400000") > 0);
	KT_ASSERT(write_file(policy0_dir, "scaling_min_freq", "3400000") > 0);
	KT_EXPECT_EQ(read_number(pstate_dir, "min_perf_pct"), 100u);
	KT_EXPECT_EQ(read_number(pstate_dir, "max_perf_pct"), 80u);
	KT_ASSERT(write_file(pstate_dir, "max_perf_pct", "100") > 0);
	WRITE_ONCE(stand_in_busy_pct, 1);
	KT_EXPECT(wait_ratio([](int r) { return r == turbo_ratio; }));
	KT_ASSERT(write_file(policy0_dir, "scaling_min_freq", "800000") > 0);

	// The performance kind allows everything.
	KT_ASSERT(write_file(policy0_dir, "scaling_governor", "performance") > 0);
	KT_EXPECT_EQ(policy->policy, SETPOLICY_PERFORMANCE);
	KT_EXPECT_EQ(read_number(pstate_dir, "min_perf_pct"), 100u);
	KT_EXPECT(wait_ratio([](int r) { return r == turbo_ratio; }));
	KT_ASSERT(write_file(policy0_dir, "scaling_governor", "powersave") > 0);
	KT_EXPECT_EQ(policy->policy, SETPOLICY_POWERSAVE);
	KT_EXPECT(wait_ratio([](int r) { return r == min_ratio; }));

	// The controller's parameters in debugfs: a new set point takes hold
	// at once (every controller is reset).
	KtestDebugfs debugfs("/kps_dbg");
	KT_ASSERT(debugfs.ok());
	constexpr char dbg_dir[] = "/kps_dbg/pstate_snb/";
	struct Param {
		const char *file;
		unsigned int value;
	} params[] = {{"sample_rate_ms", 10}, {"d_gain_pct", 0}, {"i_gain_pct", 0},
		      {"deadband", 0},	     {"setpoint", 97},	 {"p_gain_pct", 20}};
	for (const Param &p : params)
		KT_EXPECT_EQ(read_number(dbg_dir, p.file), p.value);
	WRITE_ONCE(stand_in_busy_pct, 100);
	KT_EXPECT(wait_ratio([](int r) { return r >= max_ratio && r < turbo_ratio; }));
	KT_EXPECT_EQ(write_file(dbg_dir, "setpoint", "60"), 2);
	KT_EXPECT_EQ(read_number(dbg_dir, "setpoint"), 60u);
	KT_EXPECT(wait_ratio([](int r) { return r == turbo_ratio; }));
	KT_EXPECT_EQ(write_file(dbg_dir, "setpoint", "97"), 2);
	KT_EXPECT(wait_ratio([](int r) { return r < turbo_ratio; }));

	// A processor going down stops its controller at the lowest ratio;
	// coming back it is controlled again.
	const unsigned int other = cpumask_next(0, cpu_online_mask);
	if (other < static_cast<unsigned int>(nr_cpu_ids)) {
		WRITE_ONCE(stand_in_busy_pct, 100);
		KT_EXPECT(ktest_wait_bounded([&] {
			return ((READ_ONCE(stand_in_perf_ctl[other]) >> 8) & 0xFF) > min_ratio;
		}));
		const unsigned long long down_seq = ktest_log_seq();
		if (cpu_down(other) == 0) {
			KT_EXPECT_EQ(ktest_log_records_since(down_seq, "intel_pstate CPU "), 1);
			KT_EXPECT_EQ((READ_ONCE(stand_in_perf_ctl[other]) >> 8) & 0xFF, static_cast<u64>(min_ratio));
			KT_ASSERT_EQ(cpu_up(other), 0);
			KT_EXPECT_EQ(ktest_log_records_since(down_seq, "Intel pstate controlling: cpu "), 1);
			KT_EXPECT(ktest_wait_bounded([&] {
				return ((READ_ONCE(stand_in_perf_ctl[other]) >> 8) & 0xFF) > min_ratio;
			}));
		}
	}
	WRITE_ONCE(stand_in_busy_pct, 50);
}
