// Lock-up detectors. Each processor has a thread "watchdog/%u" at the
// highest real-time priority that stamps the time whenever it runs, and a
// pinned timer that wakes it and checks the stamp: a stamp older than
// twice watchdog_thresh means that nothing has been scheduled there for
// that long (a soft lock-up). The hard half asks for a performance counter
// that overflows into an NMI and checks that the timer still fires; where
// no counter can be had, soft detection goes on alone.
#include <asm/irq_regs.h>
#include <asm/kdebug.h>
#include <asm/kvmclock.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <asm/apic.h>
#include <asm/tsc.h>

#include "watchdog_internal.h"

extern "C" {
int watchdog_user_enabled = 1;
int watchdog_thresh = 10;
int sysctl_softlockup_all_cpu_backtrace;
int softlockup_panic;

DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
DEFINE_PER_CPU(bool, soft_watchdog_warn);
}

namespace {

int hardlockup_panic;
bool watchdog_running;
u64 sample_period;
// Bit 0: one processor is printing every processor's back-trace.
unsigned long soft_lockup_nmi_warn;
// The error of processor 0's counter, not to repeat it for the others.
long cpu0_err;

// The stamp of the last sign of life (local_clock() >> 30, about
// seconds); 0: touched, start measuring again.
DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
DEFINE_PER_CPU(bool, softlockup_touch_sync);
DEFINE_PER_CPU(struct task_struct *, softlockup_watchdog);
DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
DEFINE_PER_CPU(unsigned long, soft_lockup_hrtimer_cnt);
DEFINE_PER_CPU(bool, hard_watchdog_warn);
DEFINE_PER_CPU(bool, watchdog_nmi_touch);
DEFINE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
DEFINE_PER_CPU(struct perf_event *, watchdog_ev);

// The hardware counter: processor cycles, created off and pinned.
struct perf_event_attr wd_hw_attr;

unsigned long get_timestamp()
{
	return static_cast<unsigned long>(local_clock() >> 30);
}

void set_sample_period()
{
	sample_period = watchdog_sample_period(watchdog_thresh);
}

void __touch_watchdog()
{
	__this_cpu_write(watchdog_touch_ts, get_timestamp());
}

// ------------------------------------------------------------ hard lock-ups

void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *, struct pt_regs *)
{
	// Never throttled.
	event->hw.interrupts = 0;
	auto verdict = hardlockup_check(this_cpu_ptr(&watchdog_nmi_touch), __this_cpu_read(hrtimer_interrupts),
					this_cpu_ptr(&hrtimer_interrupts_saved), this_cpu_ptr(&hard_watchdog_warn));
	if (verdict != hardlockup_verdict::lockup)
		return;
	int this_cpu = smp_processor_id();
	if (hardlockup_panic)
		panic("Watchdog detected hard LOCKUP on cpu %d", this_cpu);
	WARN(1, "Watchdog detected hard LOCKUP on cpu %d", this_cpu);
}

// The counter's period for watchdog_thresh seconds: processor cycles.
u64 hw_nmi_get_sample_period(int thresh)
{
	return static_cast<u64>(cpu_khz) * 1000 * static_cast<u64>(thresh);
}

int watchdog_nmi_enable(unsigned int cpu)
{
	struct perf_event *event = per_cpu(watchdog_ev, cpu);
	if (event && event->state > PERF_EVENT_STATE_OFF)
		return 0;
	if (event) {
		perf_event_enable(event);
		return 0;
	}

	wd_hw_attr.type = PERF_TYPE_HARDWARE;
	wd_hw_attr.size = sizeof(wd_hw_attr);
	wd_hw_attr.config = PERF_COUNT_HW_CPU_CYCLES;
	wd_hw_attr.pinned = 1;
	wd_hw_attr.disabled = 1;
	wd_hw_attr.sample_period = hw_nmi_get_sample_period(watchdog_thresh);
	event = perf_event_create_kernel_counter(&wd_hw_attr, static_cast<int>(cpu), nullptr,
						 watchdog_overflow_callback, nullptr);
	if (!IS_ERR(event)) {
		if (cpu == 0 || cpu0_err)
			pr_info("NMI watchdog: enabled on all CPUs, permanently consumes one hw-PMU counter.\n");
		per_cpu(watchdog_ev, cpu) = event;
		perf_event_enable(event);
		return 0;
	}

	long err = PTR_ERR(event);
	if (cpu == 0)
		cpu0_err = err;
	else if (err == cpu0_err)
		return static_cast<int>(err);
	if (err == -EOPNOTSUPP)
		pr_info("NMI watchdog: disabled (cpu%i): not supported (no LAPIC?)\n", cpu);
	else if (err == -ENOENT)
		pr_warn("NMI watchdog: disabled (cpu%i): hardware events not enabled\n", cpu);
	else
		pr_err("NMI watchdog: disabled (cpu%i): unable to create perf event: %ld\n", cpu, err);
	return static_cast<int>(err);
}

void watchdog_nmi_disable(unsigned int cpu)
{
	struct perf_event *event = per_cpu(watchdog_ev, cpu);
	if (event) {
		perf_event_disable(event);
		per_cpu(watchdog_ev, cpu) = nullptr;
		perf_event_release_kernel(event);
	}
}

// ------------------------------------------------------------ soft lock-ups

enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	struct pt_regs *regs = get_irq_regs();
	int all_backtrace = sysctl_softlockup_all_cpu_backtrace;

	// Proof for the hard lock-up check that the timer still fires.
	__this_cpu_write(hrtimer_interrupts, __this_cpu_read(hrtimer_interrupts) + 1);
	wake_up_process(__this_cpu_read(softlockup_watchdog));
	hrtimer_forward_now(hrtimer, ns_to_ktime(sample_period));

	if (touch_ts == 0) {
		if (__this_cpu_read(softlockup_touch_sync)) {
			// The touch came from a path that may have left the
			// scheduler clock stale.
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		// A pause by the hypervisor before the touch is no lock-up.
		kvm_check_and_clear_guest_paused();
		__touch_watchdog();
		return HRTIMER_RESTART;
	}

	unsigned int duration = softlockup_duration(touch_ts, get_timestamp(), watchdog_thresh);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return HRTIMER_RESTART;
	}
	// The hypervisor stopped this guest: the time was not spent here.
	if (kvm_check_and_clear_guest_paused())
		return HRTIMER_RESTART;
	// Reported already: once per lock-up.
	if (__this_cpu_read(soft_watchdog_warn))
		return HRTIMER_RESTART;
	if (all_backtrace && __atomic_fetch_or(&soft_lockup_nmi_warn, 1UL, __ATOMIC_ACQ_REL) & 1) {
		// Another processor is printing everybody's back-trace.
		__this_cpu_write(soft_watchdog_warn, true);
		return HRTIMER_RESTART;
	}

	printk(KERN_EMERG "BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(), duration,
	       current->comm, task_pid_nr(current));
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	if (all_backtrace) {
		arch_trigger_all_cpu_backtrace(false);
		__atomic_fetch_and(&soft_lockup_nmi_warn, ~1UL, __ATOMIC_ACQ_REL);
	}
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	__this_cpu_write(soft_watchdog_warn, true);
	return HRTIMER_RESTART;
}

void watchdog_set_prio(int policy, int prio)
{
	struct sched_param param = {prio};
	sched_setscheduler(current, policy, &param);
}

void watchdog_enable(unsigned int cpu)
{
	struct hrtimer *hrtimer = per_cpu_ptr(&watchdog_hrtimer, cpu);
	hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer->function = watchdog_timer_fn;
	// Soft detection goes on without the counter.
	watchdog_nmi_enable(cpu);
	hrtimer_start(hrtimer, ns_to_ktime(sample_period), HRTIMER_MODE_REL_PINNED);
	watchdog_set_prio(SCHED_FIFO, MAX_RT_PRIO - 1);
	__touch_watchdog();
}

void watchdog_disable(unsigned int cpu)
{
	watchdog_set_prio(SCHED_NORMAL, 0);
	hrtimer_cancel(per_cpu_ptr(&watchdog_hrtimer, cpu));
	watchdog_nmi_disable(cpu);
}

void watchdog_cleanup(unsigned int cpu, bool)
{
	watchdog_disable(cpu);
}

int watchdog_should_run(unsigned int)
{
	return __this_cpu_read(hrtimer_interrupts) != __this_cpu_read(soft_lockup_hrtimer_cnt);
}

void watchdog(unsigned int)
{
	__this_cpu_write(soft_lockup_hrtimer_cnt, __this_cpu_read(hrtimer_interrupts));
	__touch_watchdog();
}

struct smp_hotplug_thread watchdog_threads = {
	.store = &softlockup_watchdog,
	.thread_should_run = watchdog_should_run,
	.thread_fn = watchdog,
	.setup = watchdog_enable,
	.cleanup = watchdog_cleanup,
	.park = watchdog_disable,
	.unpark = watchdog_enable,
	.thread_comm = "watchdog/%u",
};

// ------------------------------------------------------------ control

// On the processor whose timer it restarts: only an active timer is
// started again, with the new period.
void restart_watchdog_hrtimer(void *)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);
	if (hrtimer_try_to_cancel(hrtimer) == 1)
		hrtimer_start(hrtimer, ns_to_ktime(sample_period), HRTIMER_MODE_REL_PINNED);
}

void update_timers(unsigned int cpu)
{
	watchdog_nmi_disable(cpu);
	smp_call_function_single(static_cast<int>(cpu), restart_watchdog_hrtimer, nullptr, 1);
	watchdog_nmi_enable(cpu);
}

int watchdog_enable_all_cpus(bool sample_period_changed)
{
	if (!watchdog_running) {
		int err = smpboot_register_percpu_thread(&watchdog_threads);
		if (err) {
			pr_err("NMI watchdog: Failed to create watchdog threads, disabled\n");
			return err;
		}
		watchdog_running = true;
	} else if (sample_period_changed) {
		OnlineCpusGuard hotplug_held;
		unsigned int cpu;
		for_each_online_cpu(cpu)
			update_timers(cpu);
	}
	return 0;
}

void watchdog_disable_all_cpus()
{
	if (watchdog_running) {
		watchdog_running = false;
		smpboot_unregister_percpu_thread(&watchdog_threads);
	}
}

DEFINE_MUTEX(watchdog_proc_mutex);

int __init hardlockup_panic_setup(char *str)
{
	if (!strncmp(str, "panic", 5))
		hardlockup_panic = 1;
	else if (!strncmp(str, "nopanic", 7))
		hardlockup_panic = 0;
	else if (!strncmp(str, "0", 1))
		watchdog_user_enabled = 0;
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

int __init softlockup_panic_setup(char *str)
{
	int value;
	if (!kstrtoint(str, 0, &value))
		softlockup_panic = value;
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

int __init nowatchdog_setup(char *)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

int __init nosoftlockup_setup(char *)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

int __init softlockup_all_cpu_backtrace_setup(char *str)
{
	int value;
	if (!kstrtoint(str, 0, &value))
		sysctl_softlockup_all_cpu_backtrace = value != 0;
	return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

} // namespace

extern "C" {

void touch_softlockup_watchdog(void)
{
	__this_cpu_write(watchdog_touch_ts, 0UL);
}
EXPORT_SYMBOL(touch_softlockup_watchdog);

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, 0UL);
}

void touch_all_softlockup_watchdogs(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		per_cpu(watchdog_touch_ts, cpu) = 0;
}

void touch_nmi_watchdog(void)
{
	__this_cpu_write(watchdog_nmi_touch, true);
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

// "watchdog", "nmi_watchdog" and "watchdog_thresh": a threshold of 0 or
// the detector switched off stops it; a failed start restores both.
int proc_dowatchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(watchdog_proc_mutex);
	int old_thresh = watchdog_thresh;
	int old_enabled = watchdog_user_enabled;
	int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (err || !write)
		return err;

	set_sample_period();
	if (watchdog_user_enabled && watchdog_thresh)
		err = watchdog_enable_all_cpus(old_thresh != watchdog_thresh);
	else
		watchdog_disable_all_cpus();
	if (err) {
		watchdog_thresh = old_thresh;
		watchdog_user_enabled = old_enabled;
	}
	return err;
}

// Before the other processors start.
void __init lockup_detector_init(void)
{
	set_sample_period();
	if (watchdog_user_enabled)
		watchdog_enable_all_cpus(false);
}

} // extern "C"
