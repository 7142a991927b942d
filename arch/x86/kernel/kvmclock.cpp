// The KVM clock: each processor registers its time record with the host,
// and the records become the scheduler clock, a clock source, the TSC
// frequency and the boot wall clock; with a stable TSC they are offered
// to the vDSO as well.
#include <asm/cacheflush.h>
#include <asm/hypervisor.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pvclock.h>
#include <asm/pvclock_rules.h>
#include <asm/reboot.h>
#include <asm/vvar.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/memblock.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>

using namespace pvclock_rules;

extern "C" {
struct pvclock_vsyscall_time_info *hv_clock;
struct pvclock_wall_clock wall_clock;
u32 msr_kvm_system_time = MSR_KVM_SYSTEM_TIME;
u32 msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK;
int kvmclock = 1;
}

namespace {

int __init parse_no_kvmclock(char *)
{
	kvmclock = 0;
	return 0;
}
early_param("no-kvmclock", parse_no_kvmclock);

// This processor's record; the caller keeps preemption off.
struct pvclock_vcpu_time_info *this_cpu_record() { return &hv_clock[smp_processor_id()].pvti; }

notrace cycle_t kvm_clock_get_cycles(struct clocksource *) { return kvm_clock_read(); }

void kvm_setup_secondary_clock()
{
	// A secondary processor that cannot register runs on without it.
	WARN_ON(kvm_register_clock("secondary cpu clock"));
}

void kvm_save_sched_clock_state() {}

void kvm_restore_sched_clock_state() { kvm_register_clock("primary cpu clock, resume"); }

void kvm_shutdown()
{
	hypervisor_access.write_msr(msr_kvm_system_time, 0);
	kvm_disable_steal_time();
	native_machine_shutdown();
}

void kvm_crash_shutdown(struct pt_regs *regs)
{
	hypervisor_access.write_msr(msr_kvm_system_time, 0);
	kvm_disable_steal_time();
	native_machine_crash_shutdown(regs);
}

} // namespace

extern "C" {

struct clocksource kvm_clock = {
	.read = kvm_clock_get_cycles,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "kvm-clock",
	.rating = 400,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

int kvm_register_clock(const char *txt)
{
	if (!hv_clock)
		return 0;
	const int cpu = smp_processor_id();
	const u64 value = slow_virt_to_phys(&hv_clock[cpu].pvti) | KVM_MSR_ENABLED;
	const int ret = hypervisor_access.write_msr(msr_kvm_system_time, value);
	printk(KERN_INFO "kvm-clock: cpu %d, msr %x:%x, %s\n", cpu, static_cast<u32>(value >> 32),
	       static_cast<u32>(value), txt);
	return ret;
}

// The scheduler clock: not traced, since the tracer reads it.
notrace unsigned long long kvm_clock_read(void)
{
	preempt_disable();
	const u64 ns = pvclock_clocksource_read(this_cpu_record());
	preempt_enable();
	return ns;
}

void kvm_get_wallclock(struct timespec *now)
{
	hypervisor_access.write_msr(msr_kvm_wall_clock, slow_virt_to_phys(&wall_clock));
	preempt_disable();
	pvclock_read_wallclock(&wall_clock, this_cpu_record(), now);
	preempt_enable();
}

int kvm_set_wallclock(const struct timespec *) { return -1; }

unsigned long kvm_get_tsc_khz(void)
{
	preempt_disable();
	const unsigned long khz = pvclock_tsc_khz(this_cpu_record());
	preempt_enable();
	return khz;
}

bool kvm_check_and_clear_guest_paused(void)
{
	if (!hv_clock)
		return false;
	preempt_disable();
	struct pvclock_vcpu_time_info *src = this_cpu_record();
	const bool paused = READ_ONCE(src->flags) & PVCLOCK_GUEST_STOPPED;
	if (paused) {
		__atomic_fetch_and(&src->flags, static_cast<u8>(~PVCLOCK_GUEST_STOPPED), __ATOMIC_RELAXED);
		pvclock_touch_watchdogs();
	}
	preempt_enable();
	return paused;
}

// The hooks through which the rest of the kernel uses the clock, once the
// boot processor's record is registered.
void kvmclock_install(void)
{
	pv_time_ops.sched_clock = kvm_clock_read;
	x86_platform.calibrate_tsc = kvm_get_tsc_khz;
	x86_platform.get_wallclock = kvm_get_wallclock;
	x86_platform.set_wallclock = kvm_set_wallclock;
	x86_platform.save_sched_clock_state = kvm_save_sched_clock_state;
	x86_platform.restore_sched_clock_state = kvm_restore_sched_clock_state;
	x86_cpuinit.early_percpu_clock_init = kvm_setup_secondary_clock;
	machine_ops.shutdown = kvm_shutdown;
	machine_ops.crash_shutdown = kvm_crash_shutdown;
	preset_lpj = kvm_get_tsc_khz() * 1000 / HZ;
	hypervisor_access.register_clocksource(&kvm_clock, static_cast<u32>(NSEC_PER_SEC_U64));
	pv_info.name = "KVM";
	if (kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE_STABLE_BIT))
		pvclock_set_flags(PVCLOCK_TSC_STABLE_BIT);
}

// Whether the clock is to be used and through which MSRs.
bool kvmclock_choose_msrs(void)
{
	if (!kvm_para_available())
		return false;
	if (kvmclock && kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE2)) {
		msr_kvm_system_time = MSR_KVM_SYSTEM_TIME_NEW;
		msr_kvm_wall_clock = MSR_KVM_WALL_CLOCK_NEW;
	} else if (!(kvmclock && kvm_para_has_feature(KVM_FEATURE_CLOCKSOURCE))) {
		return false;
	}
	return true;
}

void __init kvmclock_init(void)
{
	if (!kvmclock_choose_msrs())
		return;
	printk(KERN_INFO "kvm-clock: Using msrs %x and %x", msr_kvm_system_time, msr_kvm_wall_clock);

	// The boot memory allocator stops the system when it has no room.
	const phys_addr_t mem = memblock_alloc(PVCLOCK_VSYSCALL_SIZE, PAGE_SIZE);
	hv_clock = static_cast<struct pvclock_vsyscall_time_info *>(__va(mem));
	memset(hv_clock, 0, PVCLOCK_VSYSCALL_SIZE);
	if (kvm_register_clock("primary cpu clock")) {
		hv_clock = nullptr;
		WARN_ON(memblock_free(mem, PVCLOCK_VSYSCALL_SIZE));
		return;
	}
	kvmclock_install();
}

int __init kvm_setup_vsyscall_timeinfo(void)
{
	if (!hv_clock)
		return 0;
	preempt_disable();
	const u8 flags = pvclock_read_flags(this_cpu_record());
	preempt_enable();
	if (!(flags & PVCLOCK_TSC_STABLE_BIT))
		return 1;
	if (!pvclock_init_vsyscall(hv_clock, PVCLOCK_VSYSCALL_SIZE))
		kvm_clock.archdata.vclock_mode = VCLOCK_MODE_PVCLOCK;
	return 0;
}

} // extern "C"
