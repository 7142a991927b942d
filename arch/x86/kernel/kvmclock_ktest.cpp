// The paravirtual clock reader on test-owned time records, and the KVM
// clock against a stand-in KVM: the MSRs it picks, the registration of a
// processor's record, the hooks it installs and the wall clock. The
// running kernel's clocks are put back after each case.
#include <asm/cacheflush.h>
#include <asm/fixmap.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pvclock.h>
#include <asm/pvclock_rules.h>
#include <asm/uaccess.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/stop_machine.h>
#include <varno/time.h>

#include "cpu/hypervisor_ktest.h"

using namespace hypervisor_ktest;
using namespace pvclock_rules;

namespace {

// A record whose TSC timestamp is in the future reads as its system time
// plus a huge (wrapped) delta; one stamped now reads close to its system
// time. A multiplier of 0 makes the time exactly the system time.
struct pvclock_vcpu_time_info fixed_record(u64 system_time, u8 flags)
{
	struct pvclock_vcpu_time_info r{};
	r.version = 2;
	r.tsc_timestamp = native_read_tsc();
	r.system_time = system_time;
	r.tsc_to_system_mul = 0;
	r.flags = flags;
	return r;
}

// The reader's valid flags and its shared last value, as the case found
// them (none: no KVM clock runs here).
struct ReaderReset {
	ReaderReset() { pvclock_resume(); }
	~ReaderReset()
	{
		pvclock_set_flags(0);
		pvclock_resume();
	}
};

alignas(PAGE_SIZE) struct pvclock_vsyscall_time_info test_hv_clock[PVCLOCK_VSYSCALL_SIZE /
								     sizeof(pvclock_vsyscall_time_info)];
static_assert(sizeof(test_hv_clock) == PVCLOCK_VSYSCALL_SIZE);

} // namespace

KTEST(pvclock, reads_system_time_plus_the_scaled_delta)
{
	ReaderReset reset;
	struct pvclock_vcpu_time_info r{};
	r.version = 4;
	r.system_time = 1000000000000ull;
	r.tsc_to_system_mul = 0x80000000u;
	r.tsc_shift = 0;
	r.tsc_timestamp = native_read_tsc();
	const u64 t = pvclock_clocksource_read(&r);
	const u64 elapsed = (native_read_tsc() - r.tsc_timestamp) / 2;
	KT_EXPECT(t >= r.system_time);
	KT_EXPECT(t <= r.system_time + elapsed + 1);
	KT_EXPECT_EQ(pvclock_tsc_khz(&r), 2000000ul);
}

KTEST(pvclock, stopped_guest_flag_is_cleared_by_the_first_read)
{
	ReaderReset reset;
	struct pvclock_vcpu_time_info r = fixed_record(5000, PVCLOCK_GUEST_STOPPED);
	KT_EXPECT_EQ(pvclock_clocksource_read(&r), 5000ull);
	KT_EXPECT_EQ(r.flags & PVCLOCK_GUEST_STOPPED, 0);
}

KTEST(pvclock, later_smaller_time_is_clamped_unless_the_tsc_is_stable)
{
	ReaderReset reset;
	struct pvclock_vcpu_time_info first = fixed_record(9000000, PVCLOCK_TSC_STABLE_BIT);
	struct pvclock_vcpu_time_info second = fixed_record(4000000, PVCLOCK_TSC_STABLE_BIT);
	// The records of two processors, the second behind the first.
	KT_EXPECT_EQ(pvclock_clocksource_read(&first), 9000000ull);
	KT_EXPECT_EQ(pvclock_clocksource_read(&second), 9000000ull);
	// Honouring the stable flag, the record's own time is returned.
	pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
	KT_EXPECT_EQ(pvclock_clocksource_read(&second), 4000000ull);
	KT_EXPECT_EQ(pvclock_read_flags(&second), PVCLOCK_TSC_STABLE_BIT);
	pvclock_set_flags(0);
	KT_EXPECT_EQ(pvclock_read_flags(&second), 0);
	// After a resume the clock may start lower.
	pvclock_resume();
	KT_EXPECT_EQ(pvclock_clocksource_read(&second), 4000000ull);
}

KTEST(pvclock, wall_clock_is_boot_time_plus_time_since_boot)
{
	ReaderReset reset;
	struct pvclock_wall_clock wall = {2, 1000, 999999999};
	struct pvclock_vcpu_time_info r = fixed_record(5000000001ull, 0);
	struct timespec ts{};
	pvclock_read_wallclock(&wall, &r, &ts);
	KT_EXPECT_EQ(ts.tv_sec, 1006);
	KT_EXPECT_EQ(ts.tv_nsec, 0);
}

namespace {

void kvm_clock_stand_in(StandIn &s, u32 features)
{
	static constexpr char kvm_sig[13] = "KVMKVMKVM\0\0\0";
	s.signature(KVM_CPUID_SIGNATURE, KVM_CPUID_SIGNATURE + 1, kvm_sig);
	s.leaf(KVM_CPUID_SIGNATURE | KVM_CPUID_FEATURES_OFFSET, features, 0, 0, 0);
	s.msr(MSR_KVM_SYSTEM_TIME_NEW, 0);
	s.msr(MSR_KVM_WALL_CLOCK_NEW, 0);
	s.msr(MSR_KVM_SYSTEM_TIME, 0);
	s.msr(MSR_KVM_WALL_CLOCK, 0);
}

// The host's side of a wall-clock registration: it fills the record at
// the physical address written.
void host_fills_wall_clock(u32 msr, u64 value)
{
	if (msr != MSR_KVM_WALL_CLOCK_NEW)
		return;
	auto *w = static_cast<struct pvclock_wall_clock *>(__va(value));
	w->version = 2;
	w->sec = 1700000000;
	w->nsec = 500000000;
}

} // namespace

namespace {

// Installs the clock with every other processor stopped, and gives the
// scheduler clock it set while putting the one before back.
int install_keeping_the_scheduler_clock(void *arg)
{
	auto *installed = static_cast<unsigned long long (**)(void)>(arg);
	const auto before = pv_time_ops.sched_clock;
	kvmclock_install();
	*installed = pv_time_ops.sched_clock;
	pv_time_ops.sched_clock = before;
	return 0;
}

} // namespace

KTEST(kvmclock, msrs_follow_the_clock_features_and_no_kvmclock)
{
	struct {
		u32 features;
		int enabled;
		bool used;
		u32 system_msr, wall_msr;
	} cases[] = {
		{1u << KVM_FEATURE_CLOCKSOURCE2, 1, true, MSR_KVM_SYSTEM_TIME_NEW, MSR_KVM_WALL_CLOCK_NEW},
		{(1u << KVM_FEATURE_CLOCKSOURCE2) | 1u, 1, true, MSR_KVM_SYSTEM_TIME_NEW, MSR_KVM_WALL_CLOCK_NEW},
		{1u << KVM_FEATURE_CLOCKSOURCE, 1, true, MSR_KVM_SYSTEM_TIME, MSR_KVM_WALL_CLOCK},
		{0, 1, false, MSR_KVM_SYSTEM_TIME, MSR_KVM_WALL_CLOCK},
		// "no-kvmclock": not set up although the host offers it.
		{(1u << KVM_FEATURE_CLOCKSOURCE2) | 1u, 0, false, MSR_KVM_SYSTEM_TIME, MSR_KVM_WALL_CLOCK},
	};
	for (const auto &c : cases) {
		StandIn s;
		kvm_clock_stand_in(s, c.features);
		StandInGuard guard(s, true);
		kvmclock = c.enabled;
		msr_kvm_system_time = MSR_KVM_SYSTEM_TIME;
		msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK;
		KT_EXPECT(kvmclock_choose_msrs() == c.used);
		KT_EXPECT_EQ(msr_kvm_system_time, c.system_msr);
		KT_EXPECT_EQ(msr_kvm_wall_clock, c.wall_msr);
		// Not set up at all when not chosen: nothing allocated.
		if (!c.used) {
			kvmclock_init();
			KT_EXPECT(hv_clock == nullptr);
		}
	}
}

KTEST(kvmclock, registered_record_drives_the_installed_clock)
{
	StandIn s;
	kvm_clock_stand_in(s, (1u << KVM_FEATURE_CLOCKSOURCE2) | (1u << KVM_FEATURE_CLOCKSOURCE_STABLE_BIT));
	s.on_write = host_fills_wall_clock;
	StandInGuard guard(s, true);
	ReaderReset reset;
	KT_ASSERT(kvmclock_choose_msrs());
	memset(test_hv_clock, 0, sizeof(test_hv_clock));
	hv_clock = test_hv_clock;

	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const unsigned int cpu = here.cpu();
	struct pvclock_vcpu_time_info &rec = test_hv_clock[cpu].pvti;
	rec = fixed_record(7000000000ull, 0);
	rec.tsc_to_system_mul = 0;
	rec.tsc_shift = 0;

	preempt_disable();
	KT_EXPECT_EQ(kvm_register_clock("test clock"), 0);
	preempt_enable();
	u64 written = 0;
	KT_ASSERT(stand_in_read_msr(MSR_KVM_SYSTEM_TIME_NEW, &written) == 0);
	KT_EXPECT_EQ(written, slow_virt_to_phys(&rec) | KVM_MSR_ENABLED);
	KT_EXPECT_EQ(kvm_clock_read(), 7000000000ull);

	// Frequency 2 GHz: multiplier one half, no shift.
	rec.tsc_to_system_mul = 0x80000000u;
	KT_EXPECT_EQ(kvm_get_tsc_khz(), 2000000ul);

	const auto shutdown = machine_ops.shutdown;
	const auto crash_shutdown = machine_ops.crash_shutdown;
	// The scheduler clock the install sets is put back before any other
	// processor may read it: it would read the test's records.
	unsigned long long (*installed)(void) = nullptr;
	KT_ASSERT_EQ(stop_machine(install_keeping_the_scheduler_clock, &installed, cpumask_of(cpu)), 0);
	rec.tsc_to_system_mul = 0;
	KT_EXPECT(installed == kvm_clock_read);
	KT_EXPECT(x86_platform.calibrate_tsc == kvm_get_tsc_khz);
	KT_EXPECT(x86_platform.get_wallclock == kvm_get_wallclock);
	KT_EXPECT(x86_platform.set_wallclock == kvm_set_wallclock);
	KT_EXPECT(x86_cpuinit.early_percpu_clock_init != nullptr);
	KT_EXPECT(machine_ops.shutdown != shutdown);
	KT_EXPECT(machine_ops.crash_shutdown != crash_shutdown);
	KT_ASSERT(s.registered == &kvm_clock);
	KT_EXPECT_EQ(s.registered_hz, 1000000000u);
	KT_EXPECT_STREQ(kvm_clock.name, "kvm-clock");
	KT_EXPECT_EQ(kvm_clock.rating, 400);
	KT_EXPECT_STREQ(pv_info.name, "KVM");
	// The delay loop is preset from the record's frequency.
	KT_EXPECT_EQ(preset_lpj, 2000000ul * 1000 / HZ);
	// The stable bit is honoured once the host says it may be.
	rec.flags = PVCLOCK_TSC_STABLE_BIT;
	KT_EXPECT_EQ(pvclock_read_flags(&rec), PVCLOCK_TSC_STABLE_BIT);

	// The wall clock: the host fills the record when asked.
	struct timespec ts{};
	kvm_get_wallclock(&ts);
	KT_EXPECT_EQ(ts.tv_sec, 1700000007);
	KT_EXPECT_EQ(ts.tv_nsec, 500000000);
	KT_EXPECT_EQ(kvm_set_wallclock(&ts), -1);

	// A paused guest is reported once, and the flag cleared. Interrupts
	// stay off: the soft-lockup check of this processor's tick clears it
	// too.
	{
		IrqSaveGuard irqs;
		rec.flags = PVCLOCK_GUEST_STOPPED;
		KT_EXPECT(kvm_check_and_clear_guest_paused());
		KT_EXPECT(!kvm_check_and_clear_guest_paused());
	}

	// Without the stable flag the vDSO is not offered the records.
	rec.flags = 0;
	KT_EXPECT_EQ(kvm_setup_vsyscall_timeinfo(), 1);
	KT_EXPECT_EQ(kvm_clock.archdata.vclock_mode, 0);
}

KTEST(kvmclock, no_records_no_registration)
{
	StandIn s;
	kvm_clock_stand_in(s, 1u << KVM_FEATURE_CLOCKSOURCE2);
	StandInGuard guard(s, true);
	hv_clock = nullptr;
	KT_EXPECT_EQ(kvm_register_clock("none"), 0);
	KT_EXPECT(!kvm_check_and_clear_guest_paused());
	KT_EXPECT_EQ(kvm_setup_vsyscall_timeinfo(), 0);
	u64 written = 1;
	KT_EXPECT(stand_in_read_msr(MSR_KVM_SYSTEM_TIME_NEW, &written) == 0 && written == 0);
}

KTEST(kvmclock, qemu_runs_its_native_clocks)
{
	KT_EXPECT(hv_clock == nullptr);
	KT_EXPECT(pv_time_ops.sched_clock != kvm_clock_read);
	KT_EXPECT(x86_platform.calibrate_tsc != kvm_get_tsc_khz);
}

// Run by its own boot, whose command line switches each KVM feature off.
KTEST_MANUAL(kvm_options, switch_features_off)
{
	KT_EXPECT_EQ(kvmapf, 0);
	KT_EXPECT_EQ(steal_acc, 0);
	KT_EXPECT_EQ(kvmclock_vsyscall, 0);
	KT_EXPECT_EQ(kvmclock, 0);
	// With "no-kvmclock" the clock is not chosen even where offered.
	StandIn s;
	kvm_clock_stand_in(s, (1u << KVM_FEATURE_CLOCKSOURCE2) | 1u);
	StandInGuard guard(s, true);
	KT_EXPECT(!kvmclock_choose_msrs());
}

KTEST(pvclock, records_are_offered_to_user_space_and_moves_counted)
{
	memset(test_hv_clock, 0, sizeof(test_hv_clock));
	test_hv_clock[0].pvti.system_time = 0x1122334455667788ull;
	test_hv_clock[448].pvti.system_time = 0x8877665544332211ull; // first entry of the last page
	KT_ASSERT_EQ(pvclock_init_vsyscall(test_hv_clock, PVCLOCK_VSYSCALL_SIZE), 0);
	KT_EXPECT(pvclock_vdso_info == test_hv_clock);
	KT_EXPECT(pvclock_get_vsyscall_time_info(1) == &test_hv_clock[1]);
	const auto *first = reinterpret_cast<const struct pvclock_vsyscall_time_info *>(__fix_to_virt(PVCLOCK_FIXMAP_BEGIN));
	const auto *last = reinterpret_cast<const struct pvclock_vsyscall_time_info *>(__fix_to_virt(PVCLOCK_FIXMAP_END));
	// The pages are mapped for user space: with supervisor-mode access
	// prevention the kernel reads them only with user access allowed.
	stac();
	const u64 first_time = first->pvti.system_time;
	const u64 last_time = last->pvti.system_time;
	clac();
	KT_EXPECT_EQ(first_time, 0x1122334455667788ull);
	KT_EXPECT_EQ(last_time, 0x8877665544332211ull);

	const int other = ktest_other_online_cpu();
	if (other >= 0) {
		KtestStayOnProcessor here;
		const unsigned int from = here.cpu();
		const u32 before = __atomic_load_n(&test_hv_clock[from].migrate_count, __ATOMIC_RELAXED);
		{
			KtestStayOnProcessor moved(static_cast<unsigned int>(other));
			KT_EXPECT(moved.pinned());
		}
		KT_EXPECT(__atomic_load_n(&test_hv_clock[from].migrate_count, __ATOMIC_RELAXED) > before);
	}

	unregister_task_migration_notifier(&pvclock_migrate);
	for (unsigned int idx = PVCLOCK_FIXMAP_BEGIN; idx <= PVCLOCK_FIXMAP_END; idx++)
		clear_fixmap(static_cast<enum fixed_addresses>(idx));
	pvclock_vdso_info = nullptr;
}
