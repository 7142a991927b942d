// The generic reader of a hypervisor's per-processor time records: the
// version protocol, the scaled TSC delta, the stopped-guest flag and the
// cross-processor monotonic guard, and the records' offer to the vDSO.
#include <asm/fixmap.h>
#include <asm/kvm_para_rules.h>
#include <asm/msr.h>
#include <asm/pgtable_types.h>
#include <asm/pvclock.h>
#include <asm/pvclock_rules.h>
#include <asm/tsc.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/clocksource.h>
#include <varno/compiler.h>
#include <varno/hung_task.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/time.h>

using namespace pvclock_rules;

namespace {

// Which record flags the reader honours; set once.
u8 valid_flags;
// The largest time any reader has returned; reset only by resume.
atomic64_t last_value = ATOMIC64_INIT(0);
struct pvclock_reading {
	u64 time;
	u8 flags;
};

// One consistent reading of the record: the time it gives now and its
// flags, retried while the host updates it.
notrace pvclock_reading read_record(const struct pvclock_vcpu_time_info *src)
{
	return kvm_para_rules::read_versioned(
		[src] { return READ_ONCE(src->version); },
		[src] {
			rdtsc_ordering_fence();
			const u64 tsc = native_read_tsc();
			return pvclock_reading{pvclock_time(tsc, READ_ONCE(src->tsc_timestamp), READ_ONCE(src->system_time),
							    READ_ONCE(src->tsc_to_system_mul), READ_ONCE(src->tsc_shift)),
					       READ_ONCE(src->flags)};
		},
		[] { smp_rmb(); });
}

int pvclock_task_migrate(struct notifier_block *, unsigned long, void *data)
{
	const auto *mn = static_cast<const struct task_migration_notifier *>(data);
	if (pvclock_vdso_info)
		__atomic_fetch_add(&pvclock_vdso_info[mn->from_cpu].migrate_count, 1u, __ATOMIC_RELAXED);
	return NOTIFY_DONE;
}

} // namespace

extern "C" {

struct pvclock_vsyscall_time_info *pvclock_vdso_info;
struct notifier_block pvclock_migrate = {pvclock_task_migrate, nullptr, 0};

void pvclock_set_flags(u8 flags) { valid_flags = flags; }

void pvclock_resume(void) { atomic64_set(&last_value, 0); }

unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src)
{
	return pvclock_rules::pvclock_tsc_khz(READ_ONCE(src->tsc_to_system_mul), READ_ONCE(src->tsc_shift));
}

void pvclock_touch_watchdogs(void)
{
	touch_softlockup_watchdog_sync();
	clocksource_touch_watchdog();
	rcu_cpu_stall_reset();
	reset_hung_task_detector();
}

u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src) { return read_record(src).flags & valid_flags; }

// Under the scheduler clock, so not traced.
notrace u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src)
{
	const pvclock_reading r = read_record(src);
	if (r.flags & PVCLOCK_GUEST_STOPPED) {
		__atomic_fetch_and(&src->flags, static_cast<u8>(~PVCLOCK_GUEST_STOPPED), __ATOMIC_RELAXED);
		pvclock_touch_watchdogs();
	}
	// A host that declares the TSC stable keeps the records monotonic
	// itself, and the shared value would be written on every read.
	if ((valid_flags & PVCLOCK_TSC_STABLE_BIT) && (r.flags & PVCLOCK_TSC_STABLE_BIT))
		return r.time;
	return pvclock_monotonic(
		r.time, [] { return static_cast<u64>(atomic64_read(&last_value)); },
		[](u64 old, u64 now) {
			return static_cast<u64>(atomic64_cmpxchg(&last_value, static_cast<long>(old), static_cast<long>(now)));
		});
}

void pvclock_read_wallclock(struct pvclock_wall_clock *wall_clock, struct pvclock_vcpu_time_info *vcpu_time,
			    struct timespec *ts)
{
	struct boot_time {
		u32 sec, nsec;
	};
	const boot_time boot = kvm_para_rules::read_versioned(
		[wall_clock] { return READ_ONCE(wall_clock->version); },
		[wall_clock] { return boot_time{READ_ONCE(wall_clock->sec), READ_ONCE(wall_clock->nsec)}; },
		[] { smp_rmb(); });
	const wall_time w = pvclock_wall_time(boot.sec, boot.nsec, pvclock_clocksource_read(vcpu_time));
	set_normalized_timespec(ts, static_cast<time64_t>(w.sec), w.nsec);
}

// Maps the array's pages at the paravirtual-clock fixmap slots, readable
// from user mode, for the vDSO's clock.
int pvclock_init_vsyscall(struct pvclock_vsyscall_time_info *i, int size)
{
	WARN_ON(size != static_cast<int>(PVCLOCK_VSYSCALL_SIZE));
	pvclock_vdso_info = i;
	const pgprot_t prot = __pgprot((_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_GLOBAL | _PAGE_NX) &
				       __supported_pte_mask);
	for (unsigned int idx = 0; idx < PVCLOCK_VSYSCALL_NR_PAGES; idx++)
		__set_fixmap(static_cast<enum fixed_addresses>(PVCLOCK_FIXMAP_BEGIN + idx),
			     __pa(i) + static_cast<phys_addr_t>(idx) * PAGE_SIZE, prot);
	register_task_migration_notifier(&pvclock_migrate);
	return 0;
}

struct pvclock_vsyscall_time_info *pvclock_get_vsyscall_time_info(int cpu)
{
	BUG_ON(!pvclock_vdso_info);
	return &pvclock_vdso_info[cpu];
}

} // extern "C"
