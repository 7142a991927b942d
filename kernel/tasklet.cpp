// Tasklets: callbacks run by the HI and TASKLET softirqs from per-CPU
// lists, never on two processors at once (their RUN bit sees to that).
#include <asm/irqflags.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>

namespace {

struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

} // namespace

// Each processor's lists, touched only by it with interrupts off (and by
// the hand-over of a dead processor's lists).
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

namespace {

void tasklet_append_locked(struct tasklet_head *list, struct tasklet_struct *t)
{
	lockdep_assert_irqs_disabled();
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

void tasklet_schedule_on(struct tasklet_head *list, struct tasklet_struct *t, unsigned int nr)
{
	IrqSaveGuard irqs_off;
	tasklet_append_locked(list, t);
	raise_softirq_irqoff(nr);
}

// A disabled tasklet, or one running on another processor, goes back on
// the list and is retried at the next run of the softirq.
void tasklet_run_list(struct tasklet_head *list, unsigned int nr)
{
	struct tasklet_struct *t;
	{
		IrqSaveGuard irqs_off;
		t = list->head;
		list->head = nullptr;
		list->tail = &list->head;
	}

	while (t) {
		struct tasklet_struct *next = t->next;
		if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
			if (!atomic_read(&t->count)) {
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				t->func(t->data);
				clear_bit(TASKLET_STATE_RUN, &t->state);
				t = next;
				continue;
			}
			clear_bit(TASKLET_STATE_RUN, &t->state);
		}
		{
			IrqSaveGuard irqs_off;
			tasklet_append_locked(list, t);
			__raise_softirq_irqoff(nr);
		}
		t = next;
	}
}

void tasklet_action(struct softirq_action *)
{
	tasklet_run_list(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

void tasklet_hi_action(struct softirq_action *)
{
	tasklet_run_list(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

} // namespace

extern "C" {

void __tasklet_schedule(struct tasklet_struct *t)
{
	tasklet_schedule_on(this_cpu_ptr(&tasklet_vec), t, TASKLET_SOFTIRQ);
}
EXPORT_SYMBOL(__tasklet_schedule);

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	tasklet_schedule_on(this_cpu_ptr(&tasklet_hi_vec), t, HI_SOFTIRQ);
}
EXPORT_SYMBOL(__tasklet_hi_schedule);

void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	BUG_ON(!irqs_disabled());
	struct tasklet_head *list = this_cpu_ptr(&tasklet_hi_vec);
	t->next = list->head;
	if (!list->head)
		list->tail = &t->next;
	list->head = t;
	__raise_softirq_irqoff(HI_SOFTIRQ);
}
EXPORT_SYMBOL(__tasklet_hi_schedule_first);

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}
EXPORT_SYMBOL(tasklet_init);

namespace {

enum hrtimer_restart tasklet_hrtimer_expired(struct hrtimer *timer)
{
	struct tasklet_hrtimer *ttimer = container_of(timer, struct tasklet_hrtimer, timer);
	tasklet_hi_schedule(&ttimer->tasklet);
	return HRTIMER_NORESTART;
}

void tasklet_hrtimer_run(unsigned long data)
{
	auto *ttimer = reinterpret_cast<struct tasklet_hrtimer *>(data);
	if (ttimer->function(&ttimer->timer) == HRTIMER_RESTART)
		hrtimer_restart(&ttimer->timer);
}

} // namespace

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
			  clockid_t which_clock, enum hrtimer_mode mode)
{
	hrtimer_init(&ttimer->timer, which_clock, mode);
	ttimer->timer.function = tasklet_hrtimer_expired;
	tasklet_init(&ttimer->tasklet, tasklet_hrtimer_run, reinterpret_cast<unsigned long>(ttimer));
	ttimer->function = function;
}
EXPORT_SYMBOL(tasklet_hrtimer_init);

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do
			yield();
		while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}
EXPORT_SYMBOL(tasklet_kill);

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	struct tasklet_head *list = &per_cpu(tasklet_vec, cpu);
	for (struct tasklet_struct **i = &list->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (!*i)
				list->tail = i;
			return;
		}
	}
	BUG();
}

// Moves a dead processor's tasklets to this one's lists.
void takeover_tasklets(unsigned int cpu)
{
	IrqSaveGuard irqs_off;
	struct tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
	if (dead->head) {
		struct tasklet_head *mine = this_cpu_ptr(&tasklet_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);

	dead = &per_cpu(tasklet_hi_vec, cpu);
	if (dead->head) {
		struct tasklet_head *mine = this_cpu_ptr(&tasklet_hi_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);
}

void __init softirq_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"
