// Handler registration, softirqs and tasklets: what drivers and the rest of
// the kernel use of the interrupt core.
#pragma once

#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bottom_half.h>
#include <varno/compiler.h>
#include <varno/hardirq.h>
#include <varno/hrtimer.h>
#include <varno/irqreturn.h>
#include <varno/kref.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct task_struct;
struct proc_dir_entry;
struct cpumask;
struct seq_file;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags (irqaction.flags).
enum : unsigned int {
	IRQH_TRIGGER_NONE = 0x0,
	IRQH_TRIGGER_RISING = 0x1,
	IRQH_TRIGGER_FALLING = 0x2,
	IRQH_TRIGGER_HIGH = 0x4,
	IRQH_TRIGGER_LOW = 0x8,
	IRQH_TRIGGER_MASK = 0xf,
	IRQH_SHARED = 0x80,
	IRQH_PROBE_SHARED = 0x100,
	IRQH_TIMER = 0x200,
	IRQH_PERCPU = 0x400,
	IRQH_NOBALANCING = 0x800,
	IRQH_IRQPOLL = 0x1000,
	IRQH_ONESHOT = 0x2000,
	IRQH_NO_SUSPEND = 0x4000,
	IRQH_FORCE_RESUME = 0x8000,
	IRQH_NO_THREAD = 0x10000,
	IRQH_EARLY_RESUME = 0x20000,
};

// Bit numbers of irqaction.thread_flags.
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
};

// One handler registration on a line.
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	// This registration's bit in the line's threads_oneshot; 0 when the
	// line is not one-shot.
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

// Results of request_any_context_irq.
enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED = 1,
};

// Notification of affinity changes: the interrupt subsystem calls notify
// with the new affinity from work, and release when the last reference
// goes.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *, const struct cpumask *mask);
	void (*release)(struct kref *ref);
};

extern "C" {
// Set by "threadirqs": hard handlers are moved into their threads.
extern bool force_irqthreads;

irqreturn_t no_action(int cpl, void *dev_id);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *dev);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id);
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
void free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
int can_request_irq(unsigned int irq, unsigned long irqflags);

// Auto-probing of a legacy device's line: probe_irq_on starts every free
// line that may be probed, the driver makes its device interrupt, and
// probe_irq_off (the line, 0 for none, minus the first when several fired)
// or probe_irq_mask (the legacy lines that fired) ends the sequence.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long mask);
unsigned int probe_irq_mask(unsigned long mask);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
void synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);
int irq_set_irq_wake(unsigned int irq, unsigned int on);

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_can_set_affinity(unsigned int irq);
// Set by platform quirks: writes of /proc/irq/N/smp_affinity are refused.
extern int no_irq_affinity;
// Turns off the detection of unhandled interrupts; the text is ignored.
int noirqdebug_setup(char *str);
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

// Registrations tied to a device: freed when its driver detaches.
struct device;
[[nodiscard]] int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					    irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
					    void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
				 const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

// System sleep: device lines disabled before suspend and enabled after;
// check_wakeup_irqs is -EBUSY when a wake-up line fired meanwhile.
void suspend_device_irqs(void);
void resume_device_irqs(void);
int check_wakeup_irqs(void);
}

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

// Softirqs: fixed per-CPU deferred actions, run in number order.
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	BLOCK_IOPOLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};
static_assert(RCU_SOFTIRQ == 9 && NR_SOFTIRQS == 10);

struct softirq_action {
	void (*action)(struct softirq_action *);
};

extern "C" {
extern const char *const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
// Runs __do_softirq on the interrupt stack; the entry code provides it.
void do_softirq_own_stack(void);
void _local_bh_enable(void);
void __local_bh_enable(unsigned int cnt);
void softirq_init(void);
// Wakes this processor's ksoftirqd; a hand-over point until the thread
// exists.
void wakeup_softirqd(void);
}

// Tasklets: callbacks run by HI_SOFTIRQ and TASKLET_SOFTIRQ, never on two
// processors at once.
enum {
	TASKLET_STATE_SCHED = 0, // queued and not yet started
	TASKLET_STATE_RUN = 1,   // running now
};

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count; // nonzero: disabled
	void (*func)(unsigned long);
	unsigned long data;
};

#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data)                                 \
	struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), func, data}

extern "C" {
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
// Moves a dead processor's queued tasklets to this one.
void takeover_tasklets(unsigned int cpu);
// A line of /proc/interrupts (kernel/irq/proc.cpp).
int show_interrupts(struct seq_file *p, void *v);
}

// A high-resolution timer whose expiry function runs in a (high-priority)
// tasklet rather than in the timer interrupt; an expiry function that
// answers HRTIMER_RESTART is started again for the time it set.
struct tasklet_hrtimer {
	struct hrtimer timer;
	struct tasklet_struct tasklet;
	enum hrtimer_restart (*function)(struct hrtimer *);
};

extern "C" void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
				     enum hrtimer_restart (*function)(struct hrtimer *), clockid_t which_clock,
				     enum hrtimer_mode mode);

static inline int tasklet_hrtimer_start(struct tasklet_hrtimer *ttimer, ktime_t time, const enum hrtimer_mode mode)
{
	return hrtimer_start(&ttimer->timer, time, mode);
}

// Stops the timer and waits for an expiry function already queued.
static inline void tasklet_hrtimer_cancel(struct tasklet_hrtimer *ttimer)
{
	hrtimer_cancel(&ttimer->timer);
	tasklet_kill(&ttimer->tasklet);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule_first(t);
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}
static inline void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		barrier();
}
static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}
static inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
