// System sleep of devices: every registered device goes through the
// phases of a transition (prepare, suspend, late, noirq, and back), each
// calling one callback of the device, and moves from one phase list to
// the next as it does.
//
// Lists: dpm_list (registered, parents before children) -> prepared ->
// suspended -> late_early -> noirq, and back on resume; complete returns
// devices to dpm_list in registration order. dpm_list_mtx guards all
// five and is never held across a callback: each phase takes a reference
// on the device, lets the mutex go, runs the device, and retakes it.
//
// Ordering: asynchronous devices run as async calls. A device's suspend
// waits for its children and its resume for its parent; a synchronous
// device waits only on asynchronous ones, since synchronous children (or
// a synchronous parent) ran before it in list order. The device lock is
// held around the prepare, suspend, resume and complete callbacks; the
// late, early and noirq callbacks run without it.
#include "power.h"

#include <trace/events/power.h>
#include <varno/async.h>
#include <varno/completion.h>
#include <varno/cpufreq.h>
#include <varno/cpuidle.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/spinlock.h>
#include <varno/suspend.h>
#include <varno/timekeeping.h>

extern "C" {
DEFINE_MUTEX(dpm_list_mtx);
LIST_HEAD(dpm_list);
}

namespace {

namespace rules = pm_sleep_rules;
using rules::CallbackSource;
using rules::PhaseKind;

constinit LIST_HEAD(dpm_prepared_list);
constinit LIST_HEAD(dpm_suspended_list);
constinit LIST_HEAD(dpm_late_early_list);
constinit LIST_HEAD(dpm_noirq_list);

constinit const dpm_phase_lists system_lists = {&dpm_list, &dpm_prepared_list, &dpm_suspended_list,
						&dpm_late_early_list, &dpm_noirq_list};
// The set the phases walk; dpm_list_mtx.
constinit const dpm_phase_lists *walked = &system_lists;

// The event of the phase being run, read by the asynchronous workers.
constinit pm_message_t pm_transition = {PMEV_ON};
// The first error of the current phase (-EBUSY: a wake-up event aborted
// it); set by any worker, read without a lock.
constinit int async_error;

// Guards the failure rings of suspend_stats against two failing
// asynchronous workers.
constinit DEFINE_SPINLOCK(stats_lock);

using pm_callback_t = int (*)(struct device *);
using legacy_suspend_t = int (*)(struct device *, pm_message_t);

struct device *to_device(struct list_head *entry) { return container_of(entry, struct device, power.entry); }

const char *bus_name(const struct device *dev) { return dev->bus ? dev->bus->name : "No Bus"; }

// pm_async_enabled as the current phase began: a device is handed to a
// worker, and waited for as one, by the same answer all through a phase.
constinit bool phase_async;

bool is_async(const struct device *dev) { return READ_ONCE(phase_async) && dev->power.async_suspend; }

void set_async_error(int error) { WRITE_ONCE(async_error, error); }

void dpm_save_failed_dev(const char *name)
{
	SpinLockIrqSaveGuard guard(stats_lock);
	rules::record_failed_dev(suspend_stats, name);
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
	SpinLockIrqSaveGuard guard(stats_lock);
	rules::record_failed_step(suspend_stats, step);
}

// A failure of one phase: its counter, its step and the device.
void count_failure(int suspend_stats::*counter, enum suspend_stat_step step)
{
	{
		SpinLockIrqSaveGuard guard(stats_lock);
		suspend_stats.*counter += 1;
	}
	dpm_save_failed_step(step);
}

void pm_dev_err(struct device *dev, pm_message_t state, const char *info, int error)
{
	printk(KERN_ERR "PM: Device %s failed to %s%s: error %d\n", dev_name(dev), rules::pm_verb(state.event), info,
	       error);
}

void dpm_show_time(ktime_t starttime, pm_message_t state, const char *info)
{
	const rules::PhaseTime t = rules::phase_time(ktime_to_ns(ktime_sub(ktime_get(), starttime)));
	printk(KERN_INFO "PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "", info ? " " : "",
	       rules::pm_verb(state.event), t.msecs, t.thousandths);
}

ktime_t initcall_debug_start(struct device *dev)
{
	if (!READ_ONCE(pm_print_times_enabled))
		return 0;
	printk(KERN_INFO "calling  %s+ @ %i, parent: %s\n", dev_name(dev), task_pid_nr(current),
	       dev->parent ? dev_name(dev->parent) : "none");
	return ktime_get();
}

void initcall_debug_report(struct device *dev, ktime_t calltime, int error)
{
	if (!READ_ONCE(pm_print_times_enabled))
		return;
	const s64 nsecs = ktime_to_ns(ktime_sub(ktime_get(), calltime));
	printk(KERN_INFO "call %s+ returned %d after %Ld usecs\n", dev_name(dev), error,
	       static_cast<long long>(nsecs >> 10));
}

void pm_dev_dbg(struct device *dev, [[maybe_unused]] pm_message_t state, [[maybe_unused]] const char *info)
{
	dev_dbg(dev, "%s%s%s\n", info, rules::pm_verb(state.event),
		((state.event & (PMEV_SUSPEND | PMEV_HIBERNATE)) && device_may_wakeup(dev)) ? ", may wakeup" : "");
}

// Runs callback on the device between the callback trace events; no
// callback is success.
template <typename Call>
int run_traced(struct device *dev, pm_message_t state, const char *info, const char *report_as, void *fn, Call call)
{
	const ktime_t calltime = initcall_debug_start(dev);
	pm_dev_dbg(dev, state, info);
	trace_device_pm_callback_start(dev, info, state.event);
	const int error = call();
	trace_device_pm_callback_end(dev, error);
	__suspend_report_result(report_as, fn, error);
	initcall_debug_report(dev, calltime, error);
	return error;
}

int dpm_run_callback(pm_callback_t cb, struct device *dev, pm_message_t state, const char *info)
{
	if (!cb)
		return 0;
	return run_traced(dev, state, info, "dpm_run_callback", reinterpret_cast<void *>(cb), [&] { return cb(dev); });
}

int legacy_suspend(struct device *dev, pm_message_t state, legacy_suspend_t cb, const char *info)
{
	return run_traced(dev, state, info, "legacy_suspend", reinterpret_cast<void *>(cb),
			  [&] { return cb(dev, state); });
}

// The callback of one phase and the label its messages print.
template <typename Fn>
struct Chosen {
	Fn callback;
	const char *info;
	CallbackSource source;
};

// The first existing table of the power domain, device type, class and
// bus supplies the callback `op` selects; when it lacks one, the driver
// is asked. In the suspend and resume phases a class or bus without a
// table may offer a legacy method instead (class_legacy, bus_legacy).
template <typename Fn>
Chosen<Fn> choose_callback(const struct device *dev, Fn dev_pm_ops::*op, PhaseKind phase, bool class_legacy = false,
			   bool bus_legacy = false)
{
	const dev_pm_ops *domain = dev->pm_domain ? &dev->pm_domain->ops : nullptr;
	const dev_pm_ops *type = dev->type ? dev->type->pm : nullptr;
	const dev_pm_ops *cls = dev->class_ ? dev->class_->pm : nullptr;
	const dev_pm_ops *bus = dev->bus ? dev->bus->pm : nullptr;
	const dev_pm_ops *drv = dev->driver ? dev->driver->pm : nullptr;
	auto has = [&](const dev_pm_ops *ops) { return ops && op && ops->*op; };
	const rules::CallbackOffer offer = {
		domain != nullptr, has(domain), type != nullptr, has(type),	     cls != nullptr, has(cls),
		bus != nullptr,	   has(bus),	has(drv),	 phase == PhaseKind::suspend_resume, class_legacy, bus_legacy,
	};
	const CallbackSource source = rules::choose_callback(offer);
	const dev_pm_ops *from = nullptr;
	switch (source) {
	case CallbackSource::domain:
		from = domain;
		break;
	case CallbackSource::type:
		from = type;
		break;
	case CallbackSource::class_:
		from = cls;
		break;
	case CallbackSource::bus:
		from = bus;
		break;
	case CallbackSource::driver:
		from = drv;
		break;
	default:
		break;
	}
	return {from ? from->*op : nullptr, rules::callback_label(phase, source), source};
}

// Waits for dev to finish the current phase when this call or dev is
// asynchronous.
void dpm_wait(struct device *dev, bool async)
{
	if (!dev)
		return;
	if (async || is_async(dev))
		wait_for_completion(&dev->power.completion);
}

int dpm_wait_fn(struct device *dev, void *async)
{
	dpm_wait(dev, *static_cast<bool *>(async));
	return 0;
}

void dpm_wait_for_children(struct device *dev, bool async) { (void)device_for_each_child(dev, &async, dpm_wait_fn); }

// Hands an asynchronous device, with a reference, to its worker. The
// worker may run here, before this returns, when the call cannot be
// queued: never call it with dpm_list_mtx held, nor before everything
// the device waits for was started or run.
void schedule_async(struct device *dev, async_func_t worker)
{
	get_device(dev);
	async_schedule(worker, dev);
}

// Queues an asynchronous device, with a reference, for its worker, which
// never runs here; false, with nothing held, when it cannot be queued.
bool queue_async(struct device *dev, async_func_t worker)
{
	get_device(dev);
	if (async_try_schedule(worker, dev))
		return true;
	put_device(dev);
	return false;
}

// --- suspend direction ---

int device_prepare(struct device *dev, pm_message_t state)
{
	if (dev->power.syscore)
		return 0;
	// Runtime suspend stays possible, but not a runtime suspend racing the
	// transition through the last usage reference going.
	pm_runtime_get_noresume(dev);
	pm_callback_t callback;
	int ret = 0;
	{
		MutexGuard lock(dev->mutex);
		{
			SpinLockIrqSaveGuard guard(dev->power.lock);
			dev->power.wakeup_path = device_may_wakeup(dev);
		}
		const auto chosen = choose_callback(dev, &dev_pm_ops::prepare, PhaseKind::prepare);
		callback = chosen.callback;
		if (callback) {
			trace_device_pm_callback_start(dev, chosen.info, state.event);
			ret = callback(dev);
			trace_device_pm_callback_end(dev, ret);
		}
	}
	if (ret < 0) {
		__suspend_report_result("device_prepare", reinterpret_cast<void *>(callback), ret);
		pm_runtime_put(dev);
		return ret;
	}
	// A positive answer to a suspend to RAM: the device may stay
	// runtime-suspended through the whole transition.
	SpinLockIrqSaveGuard guard(dev->power.lock);
	dev->power.direct_complete = ret > 0 && state.event == PMEV_SUSPEND;
	return 0;
}

int dpm_prepare_lists(const dpm_phase_lists &l, pm_message_t state)
{
	trace_suspend_resume("dpm_prepare", state.event, true);
	int error = 0;
	{
		MutexGuard guard(dpm_list_mtx);
		while (!list_empty(l.registered)) {
			struct device *dev = get_device(to_device(l.registered->next));
			guard.unlock();
			error = device_prepare(dev, state);
			if (!error) {
				// Under the device lock, which the "async" file holds to
				// read it beside its own flag.
				MutexGuard lock(dev->mutex);
				dev->power.is_prepared = true;
			}
			guard.relock();
			if (error) {
				if (error == -EAGAIN) {
					// Still first on the list: prepared again.
					put_device(dev);
					error = 0;
					continue;
				}
				printk(KERN_INFO "PM: Device %s not prepared for power transition: code %d\n",
				       dev_name(dev), error);
				put_device(dev);
				break;
			}
			if (!list_empty(&dev->power.entry))
				list_move_tail(&dev->power.entry, l.prepared);
			put_device(dev);
		}
	}
	trace_suspend_resume("dpm_prepare", state.event, false);
	return error;
}

// The skips every suspend-direction step makes before its callback: an
// earlier failure of the phase, or a wake-up event, which aborts it.
bool phase_aborted()
{
	if (READ_ONCE(async_error))
		return true;
	if (pm_wakeup_pending()) {
		set_async_error(-EBUSY);
		return true;
	}
	return false;
}

int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
	int error = 0;
	// The error is published before the completion, so that a parent
	// woken by it sees the phase failed.
	ScopeExit done([&] {
		if (error)
			set_async_error(error);
		complete_all(&dev->power.completion);
	});
	dpm_wait_for_children(dev, async);
	if (READ_ONCE(async_error)) {
		// Never disabled here: resume must not enable it again.
		SpinLockIrqSaveGuard guard(dev->power.lock);
		dev->power.direct_complete = false;
		return 0;
	}
	// A resume request that was pending means the device was busy just
	// now: a device that may wake the system counts that as a wake-up.
	if (pm_runtime_barrier(dev) && device_may_wakeup(dev))
		pm_wakeup_event(dev, 0);
	if (phase_aborted() || dev->power.syscore) {
		SpinLockIrqSaveGuard guard(dev->power.lock);
		dev->power.direct_complete = false;
		return 0;
	}
	if (dev->power.direct_complete) {
		if (pm_runtime_status_suspended(dev)) {
			pm_runtime_disable(dev);
			// Still suspended and disabled by us alone: it stays as it is
			// until complete.
			if (pm_runtime_status_suspended(dev) && dev->power.disable_depth == 1)
				return 0;
			pm_runtime_enable(dev);
		}
		SpinLockIrqSaveGuard guard(dev->power.lock);
		dev->power.direct_complete = false;
	}

	MutexGuard lock(dev->mutex);
	const auto chosen = choose_callback(dev, rules::pm_op<dev_pm_ops>(state.event), PhaseKind::suspend_resume,
					    dev->class_ && dev->class_->suspend, dev->bus && dev->bus->suspend);
	if (chosen.source == CallbackSource::legacy_class)
		error = legacy_suspend(dev, state, dev->class_->suspend, chosen.info);
	else if (chosen.source == CallbackSource::legacy_bus)
		error = legacy_suspend(dev, state, dev->bus->suspend, chosen.info);
	else
		error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	if (!error) {
		dev->power.is_suspended = true;
		if (struct device *parent = dev->parent) {
			SpinLockIrqSaveGuard guard(parent->power.lock);
			parent->power.direct_complete = false;
			if (dev->power.wakeup_path && !parent->power.ignore_children)
				parent->power.wakeup_path = true;
		}
	}
	return error;
}

int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
	int error = 0;
	// The error is published before the completion, so that a parent
	// woken by it sees the phase failed.
	ScopeExit done([&] {
		if (error)
			set_async_error(error);
		complete_all(&dev->power.completion);
	});
	// Always, even for a device skipped below: the early resume enables
	// every device this phase handled.
	__pm_runtime_disable(dev, false);
	if (phase_aborted() || dev->power.syscore || dev->power.direct_complete)
		return 0;
	dpm_wait_for_children(dev, async);
	const auto chosen = choose_callback(dev, rules::pm_late_early_op<dev_pm_ops>(state.event), PhaseKind::late);
	error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	if (!error)
		dev->power.is_late_suspended = true;
	return error;
}

int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
	int error = 0;
	// The error is published before the completion, so that a parent
	// woken by it sees the phase failed.
	ScopeExit done([&] {
		if (error)
			set_async_error(error);
		complete_all(&dev->power.completion);
	});
	if (phase_aborted() || dev->power.syscore || dev->power.direct_complete)
		return 0;
	dpm_wait_for_children(dev, async);
	const auto chosen = choose_callback(dev, rules::pm_noirq_op<dev_pm_ops>(state.event), PhaseKind::noirq);
	error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	if (!error)
		dev->power.is_noirq_suspended = true;
	return error;
}

using device_step_t = int (*)(struct device *dev, pm_message_t state, bool async);

// An asynchronous worker: the step for the device and the phase's event.
template <device_step_t Step, bool RecordDevice>
void async_worker(void *data, async_cookie_t)
{
	struct device *dev = static_cast<struct device *>(data);
	const pm_message_t state = {READ_ONCE(pm_transition.event)};
	const int error = Step(dev, state, true);
	if (error) {
		if (RecordDevice)
			dpm_save_failed_dev(dev_name(dev));
		pm_dev_err(dev, state, " async", error);
	}
	put_device(dev);
}

// One suspend-direction phase over `from`, children before parents (from
// its tail), each handled device going to the head of `to`.
struct SuspendPhase {
	const char *trace_name;
	struct list_head *dpm_phase_lists::*from;
	struct list_head *dpm_phase_lists::*to;
	device_step_t step;
	async_func_t worker;
	const char *label; // for the per-device error
	const char *time_label;
	int suspend_stats::*counter;
	enum suspend_stat_step stat_step;
};

int run_suspend_phase(const dpm_phase_lists &l, const SuspendPhase &p, pm_message_t state)
{
	const ktime_t starttime = ktime_get();
	int error = 0;
	{
		MutexGuard guard(dpm_list_mtx);
		WRITE_ONCE(pm_transition.event, state.event);
		WRITE_ONCE(phase_async, READ_ONCE(pm_async_enabled) != 0);
		set_async_error(0);
		struct list_head *from = l.*p.from;
		while (!list_empty(from)) {
			struct device *dev = get_device(to_device(from->prev));
			guard.unlock();
			reinit_completion(&dev->power.completion);
			if (is_async(dev))
				schedule_async(dev, p.worker);
			else
				error = p.step(dev, state, false);
			guard.relock();
			if (error) {
				pm_dev_err(dev, state, p.label, error);
				dpm_save_failed_dev(dev_name(dev));
				if (p.stat_step == SUSPEND_SUSPEND_LATE)
					// Not moved, so the early resume will not enable what
					// the late step disabled: enable it now.
					pm_runtime_enable(dev);
				put_device(dev);
				break;
			}
			if (!list_empty(&dev->power.entry))
				list_move(&dev->power.entry, l.*p.to);
			put_device(dev);
			if (READ_ONCE(async_error))
				break;
		}
	}
	async_synchronize_full();
	if (!error)
		error = READ_ONCE(async_error);
	if (error)
		count_failure(p.counter, p.stat_step);
	else
		dpm_show_time(starttime, state, p.time_label);
	return error;
}

// --- resume direction ---

int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
	ScopeExit done([&] { complete_all(&dev->power.completion); });
	if (dev->power.syscore || dev->power.direct_complete || !dev->power.is_noirq_suspended)
		return 0;
	dpm_wait(dev->parent, async);
	const auto chosen = choose_callback(dev, rules::pm_noirq_op<dev_pm_ops>(state.event), PhaseKind::noirq);
	const int error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	dev->power.is_noirq_suspended = false;
	return error;
}

int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
	ScopeExit done([&] {
		// Matches the late suspend's disable, whatever happened here.
		pm_runtime_enable(dev);
		complete_all(&dev->power.completion);
	});
	if (dev->power.syscore || dev->power.direct_complete || !dev->power.is_late_suspended)
		return 0;
	dpm_wait(dev->parent, async);
	const auto chosen = choose_callback(dev, rules::pm_late_early_op<dev_pm_ops>(state.event), PhaseKind::early);
	const int error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	dev->power.is_late_suspended = false;
	return error;
}

int device_resume(struct device *dev, pm_message_t state, bool async)
{
	ScopeExit done([&] { complete_all(&dev->power.completion); });
	if (dev->power.syscore)
		return 0;
	if (dev->power.direct_complete) {
		// Matches the suspend phase's disable of a device left suspended.
		pm_runtime_enable(dev);
		return 0;
	}
	dpm_wait(dev->parent, async);
	MutexGuard lock(dev->mutex);
	// Children may be added below it from now on.
	dev->power.is_prepared = false;
	if (!dev->power.is_suspended)
		return 0;
	const auto chosen = choose_callback(dev, rules::pm_op<dev_pm_ops>(state.event), PhaseKind::suspend_resume,
					    dev->class_ && dev->class_->resume, dev->bus && dev->bus->resume);
	int error;
	if (chosen.source == CallbackSource::legacy_class)
		error = dpm_run_callback(dev->class_->resume, dev, state, chosen.info);
	else if (chosen.source == CallbackSource::legacy_bus)
		error = dpm_run_callback(dev->bus->resume, dev, state, chosen.info);
	else
		error = dpm_run_callback(chosen.callback, dev, state, chosen.info);
	dev->power.is_suspended = false;
	return error;
}

// One resume-direction phase over `from`, parents before children (from
// its head), each device going to the tail of `to`: before it runs, or
// after (move_after_run).
struct ResumePhase {
	const char *trace_name;
	struct list_head *dpm_phase_lists::*from;
	struct list_head *dpm_phase_lists::*to;
	bool move_after_run;
	bool clears_async_error;
	device_step_t step;
	async_func_t worker;
	const char *label;
	const char *time_label;
	int suspend_stats::*counter;
	enum suspend_stat_step stat_step;
};

void run_resume_phase(const dpm_phase_lists &l, const ResumePhase &p, pm_message_t state)
{
	const ktime_t starttime = ktime_get();
	{
		MutexGuard guard(dpm_list_mtx);
		WRITE_ONCE(pm_transition.event, state.event);
		WRITE_ONCE(phase_async, READ_ONCE(pm_async_enabled) != 0);
		if (p.clears_async_error)
			set_async_error(0);
		struct list_head *from = l.*p.from;
		// Asynchronous devices start first, so that in-line devices do
		// not hold them up. They are only queued here, never run in this
		// thread: run here, a device would wait for a synchronous parent
		// that this thread resumes only later, and its callback would run
		// under dpm_list_mtx. From the first one that cannot be queued on,
		// the walk below starts them, each once the devices before it were
		// run or started; `unstarted` stands in the list where that
		// begins, and goes when the walk reaches it.
		LIST_HEAD(unstarted);
		struct list_head *pos;
		list_for_each(pos, from) {
			struct device *dev = to_device(pos);
			reinit_completion(&dev->power.completion);
			if (list_empty(&unstarted) && is_async(dev) && !queue_async(dev, p.worker))
				list_add_tail(&unstarted, pos);
		}
		bool started_above = true;
		while (!list_empty(from)) {
			if (from->next == &unstarted) {
				list_del_init(&unstarted);
				started_above = false;
				continue;
			}
			struct device *dev = get_device(to_device(from->next));
			if (!p.move_after_run)
				list_move_tail(&dev->power.entry, l.*p.to);
			if (!is_async(dev)) {
				guard.unlock();
				if (const int error = p.step(dev, state, false)) {
					count_failure(p.counter, p.stat_step);
					dpm_save_failed_dev(dev_name(dev));
					pm_dev_err(dev, state, p.label, error);
				}
				guard.relock();
			} else if (!started_above) {
				guard.unlock();
				schedule_async(dev, p.worker);
				guard.relock();
			}
			if (p.move_after_run && !list_empty(&dev->power.entry))
				list_move_tail(&dev->power.entry, l.*p.to);
			put_device(dev);
		}
	}
	async_synchronize_full();
	dpm_show_time(starttime, state, p.time_label);
}

const dpm_phase_lists &current_lists()
{
	MutexGuard guard(dpm_list_mtx);
	return *walked;
}

template <device_step_t Step>
constexpr async_func_t resume_worker = async_worker<Step, false>;
template <device_step_t Step>
constexpr async_func_t suspend_worker = async_worker<Step, true>;

constexpr SuspendPhase suspend_phase = {"dpm_suspend",
					&dpm_phase_lists::prepared,
					&dpm_phase_lists::suspended,
					__device_suspend,
					suspend_worker<__device_suspend>,
					"",
					nullptr,
					&suspend_stats::failed_suspend,
					SUSPEND_SUSPEND};
constexpr SuspendPhase late_phase = {"dpm_suspend_late",
				     &dpm_phase_lists::suspended,
				     &dpm_phase_lists::late_early,
				     __device_suspend_late,
				     suspend_worker<__device_suspend_late>,
				     " late",
				     "late",
				     &suspend_stats::failed_suspend_late,
				     SUSPEND_SUSPEND_LATE};
constexpr SuspendPhase noirq_phase = {"dpm_suspend_noirq",
				      &dpm_phase_lists::late_early,
				      &dpm_phase_lists::noirq,
				      __device_suspend_noirq,
				      suspend_worker<__device_suspend_noirq>,
				      " noirq",
				      "noirq",
				      &suspend_stats::failed_suspend_noirq,
				      SUSPEND_SUSPEND_NOIRQ};

constexpr ResumePhase resume_noirq_phase = {"dpm_resume_noirq",
					    &dpm_phase_lists::noirq,
					    &dpm_phase_lists::late_early,
					    false,
					    false,
					    device_resume_noirq,
					    resume_worker<device_resume_noirq>,
					    " noirq",
					    "noirq",
					    &suspend_stats::failed_resume_noirq,
					    SUSPEND_RESUME_NOIRQ};
constexpr ResumePhase resume_early_phase = {"dpm_resume_early",
					    &dpm_phase_lists::late_early,
					    &dpm_phase_lists::suspended,
					    false,
					    false,
					    device_resume_early,
					    resume_worker<device_resume_early>,
					    " early",
					    "early",
					    &suspend_stats::failed_resume_early,
					    SUSPEND_RESUME_EARLY};
constexpr ResumePhase resume_phase = {"dpm_resume",
				      &dpm_phase_lists::suspended,
				      &dpm_phase_lists::prepared,
				      true,
				      true,
				      device_resume,
				      resume_worker<device_resume>,
				      "",
				      nullptr,
				      &suspend_stats::failed_resume,
				      SUSPEND_RESUME};

void device_complete(struct device *dev, pm_message_t state)
{
	{
		MutexGuard lock(dev->mutex);
		dev->power.is_prepared = false;
		if (dev->power.syscore)
			return;
		const auto chosen = choose_callback(dev, &dev_pm_ops::complete, PhaseKind::complete);
		if (chosen.callback) {
			pm_dev_dbg(dev, state, chosen.info);
			trace_device_pm_callback_start(dev, chosen.info, state.event);
			chosen.callback(dev);
			trace_device_pm_callback_end(dev, 0);
		}
	}
	// The usage reference prepare took.
	pm_runtime_put(dev);
}

} // namespace

const struct dpm_phase_lists *dpm_walk_lists(const struct dpm_phase_lists *lists)
{
	MutexGuard guard(dpm_list_mtx);
	const dpm_phase_lists *before = walked;
	walked = lists ? lists : &system_lists;
	return before;
}

extern "C" {

void device_pm_sleep_init(struct device *dev)
{
	dev->power.is_prepared = false;
	dev->power.is_suspended = false;
	dev->power.is_noirq_suspended = false;
	dev->power.is_late_suspended = false;
	init_completion(&dev->power.completion);
	complete_all(&dev->power.completion);
	dev->power.wakeup = nullptr;
	INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_lock(void)
{
	mutex_lock(&dpm_list_mtx); // held across the caller's moves, released by device_pm_unlock
}

void device_pm_unlock(void)
{
	mutex_unlock(&dpm_list_mtx); // releases what device_pm_lock took
}

void device_pm_add(struct device *dev)
{
	pr_debug("PM: Adding info for %s:%s\n", bus_name(dev), dev_name(dev));
	MutexGuard guard(dpm_list_mtx);
	if (dev->parent && dev->parent->power.is_prepared)
		dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.entry, &dpm_list);
}

void device_pm_remove(struct device *dev)
{
	pr_debug("PM: Removing info for %s:%s\n", bus_name(dev), dev_name(dev));
	complete_all(&dev->power.completion);
	{
		MutexGuard guard(dpm_list_mtx);
		list_del_init(&dev->power.entry);
	}
	device_wakeup_disable(dev);
	pm_runtime_remove(dev);
}

void device_pm_move_before(struct device *deva, struct device *devb)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s before %s:%s\n", bus_name(deva), dev_name(deva), bus_name(devb), dev_name(devb));
	list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_after(struct device *deva, struct device *devb)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s after %s:%s\n", bus_name(deva), dev_name(deva), bus_name(devb), dev_name(devb));
	list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_last(struct device *dev)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s to end of list\n", bus_name(dev), dev_name(dev));
	list_move_tail(&dev->power.entry, &dpm_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *dev, void *data))
{
	if (!fn)
		return;
	MutexGuard guard(dpm_list_mtx);
	struct list_head *pos;
	list_for_each(pos, &dpm_list) fn(to_device(pos), data);
}
EXPORT_SYMBOL_GPL(dpm_for_each_dev);

int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
	// Only an asynchronous subordinate may wait: one run in line would
	// wait for a device that list order may put after it.
	dpm_wait(dev, is_async(subordinate));
	return READ_ONCE(async_error);
}
EXPORT_SYMBOL_GPL(device_pm_wait_for_dev);

void __suspend_report_result(const char *function, void *fn, int ret)
{
	if (ret)
		printk(KERN_ERR "%s(): %pF returns %d\n", function, fn, ret);
}
EXPORT_SYMBOL_GPL(__suspend_report_result);

int dpm_prepare(pm_message_t state) { return dpm_prepare_lists(current_lists(), state); }
EXPORT_SYMBOL_GPL(dpm_prepare);

int dpm_suspend(pm_message_t state)
{
	trace_suspend_resume(suspend_phase.trace_name, state.event, true);
	// The frequency governors stop before the devices they drive do.
	cpufreq_suspend();
	const int error = run_suspend_phase(current_lists(), suspend_phase, state);
	trace_suspend_resume(suspend_phase.trace_name, state.event, false);
	return error;
}
EXPORT_SYMBOL_GPL(dpm_suspend);

int dpm_suspend_start(pm_message_t state)
{
	if (const int error = dpm_prepare(state)) {
		count_failure(&suspend_stats::failed_prepare, SUSPEND_PREPARE);
		return error;
	}
	return dpm_suspend(state);
}
EXPORT_SYMBOL_GPL(dpm_suspend_start);

static void dpm_resume_noirq(pm_message_t state)
{
	trace_suspend_resume(resume_noirq_phase.trace_name, state.event, true);
	run_resume_phase(current_lists(), resume_noirq_phase, state);
	resume_device_irqs();
	cpuidle_resume();
	trace_suspend_resume(resume_noirq_phase.trace_name, state.event, false);
}

static void dpm_resume_early(pm_message_t state)
{
	trace_suspend_resume(resume_early_phase.trace_name, state.event, true);
	run_resume_phase(current_lists(), resume_early_phase, state);
	trace_suspend_resume(resume_early_phase.trace_name, state.event, false);
}

static int dpm_suspend_late(pm_message_t state)
{
	trace_suspend_resume(late_phase.trace_name, state.event, true);
	const int error = run_suspend_phase(current_lists(), late_phase, state);
	if (error)
		dpm_resume_early(pm_message_t{rules::resume_event(state.event)});
	trace_suspend_resume(late_phase.trace_name, state.event, false);
	return error;
}

static int dpm_suspend_noirq(pm_message_t state)
{
	trace_suspend_resume(noirq_phase.trace_name, state.event, true);
	// No processor may sit in an idle state chosen before the devices
	// went to sleep.
	cpuidle_pause();
	suspend_device_irqs();
	const int error = run_suspend_phase(current_lists(), noirq_phase, state);
	if (error)
		dpm_resume_noirq(pm_message_t{rules::resume_event(state.event)});
	trace_suspend_resume(noirq_phase.trace_name, state.event, false);
	return error;
}

int dpm_suspend_end(pm_message_t state)
{
	if (const int error = dpm_suspend_late(state))
		return error;
	if (const int error = dpm_suspend_noirq(state)) {
		dpm_resume_early(pm_message_t{rules::resume_event(state.event)});
		return error;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(dpm_suspend_end);

void dpm_resume_start(pm_message_t state)
{
	dpm_resume_noirq(state);
	dpm_resume_early(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_start);

void dpm_resume(pm_message_t state)
{
	trace_suspend_resume(resume_phase.trace_name, state.event, true);
	run_resume_phase(current_lists(), resume_phase, state);
	cpufreq_resume();
	trace_suspend_resume(resume_phase.trace_name, state.event, false);
}
EXPORT_SYMBOL_GPL(dpm_resume);

void dpm_complete(pm_message_t state)
{
	trace_suspend_resume("dpm_complete", state.event, true);
	const dpm_phase_lists &l = current_lists();
	{
		LIST_HEAD(done);
		MutexGuard guard(dpm_list_mtx);
		while (!list_empty(l.prepared)) {
			struct device *dev = get_device(to_device(l.prepared->prev));
			list_move(&dev->power.entry, &done);
			guard.unlock();
			device_complete(dev, state);
			guard.relock();
			put_device(dev);
		}
		// Back in registration order, in front of any device registered
		// meanwhile.
		list_splice(&done, l.registered);
	}
	trace_suspend_resume("dpm_complete", state.event, false);
}
EXPORT_SYMBOL_GPL(dpm_complete);

void dpm_resume_end(pm_message_t state)
{
	dpm_resume(state);
	dpm_complete(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_end);

} // extern "C"
