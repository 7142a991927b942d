// Scheduler core.
//
// Present form: one processor, cooperative. A task runs until it sleeps or
// calls schedule(); the next task is the first runnable one after it in the
// list of all tasks, round robin, and the boot processor's idle task runs
// only when no other task can. Nothing preempts a task yet: there is no
// tick.
#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/wait.h>

// The boot processor's idle task; set by sched_init.
static struct task_struct *idle_task = &init_task;

// Nothing is ever due: a task gives up the processor only by sleeping or
// calling schedule(), since no tick asks it to.
extern "C" int _cond_resched(void)
{
	return 0;
}
EXPORT_SYMBOL(_cond_resched);

// The next task to run after prev; interrupts are off.
static struct task_struct *pick_next_task(struct task_struct *prev)
{
	for (struct list_head *pos = prev->tasks.next;; pos = pos->next) {
		if (pos == &prev->tasks)
			break;
		if (pos == &init_task.tasks)
			continue;
		auto *p = list_entry(pos, struct task_struct, tasks);
		if (p != idle_task && p->state == TASK_RUNNING)
			return p;
	}
	if (prev != idle_task && prev->state == TASK_RUNNING)
		return prev;
	return idle_task;
}

static void finish_task_switch(struct task_struct *)
{
	local_irq_enable();
}

// Runs on the new task's stack, with interrupts off, to finish the switch
// to a task that runs for the first time.
extern "C" void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
}

static void __schedule()
{
	local_irq_disable();
	struct task_struct *prev = current;
	rcu_note_context_switch(smp_processor_id());

	struct task_struct *next = pick_next_task(prev);
	if (next != prev) {
		prev = switch_to(prev, next);
		// Back on this task's stack, possibly much later.
	}
	finish_task_switch(prev);
}

extern "C" void schedule(void)
{
	__schedule();
}
EXPORT_SYMBOL(schedule);

// The kernel is built without preemption counting, so there is no count
// to drop around the switch.
extern "C" void schedule_preempt_disabled(void)
{
	schedule();
}

extern "C" int wake_up_state(struct task_struct *p, unsigned int state)
{
	IrqSaveGuard irqs_off;
	bool woken = (p->state & state) != 0;
	if (woken)
		p->state = TASK_RUNNING;
	return woken;
}
EXPORT_SYMBOL(wake_up_state);

extern "C" int wake_up_process(struct task_struct *p)
{
	return wake_up_state(p, TASK_NORMAL);
}
EXPORT_SYMBOL(wake_up_process);

extern "C" int default_wake_function(wait_queue_t *wait, unsigned mode, int, void *)
{
	return wake_up_state(static_cast<struct task_struct *>(wait->private_), mode);
}
EXPORT_SYMBOL(default_wake_function);

// A new task starts out not runnable, until wake_up_new_task.
extern "C" void sched_fork(unsigned long, struct task_struct *p)
{
	p->state = TASK_UNINTERRUPTIBLE;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
	p->state = TASK_RUNNING;
}

extern "C" void __init sched_init(void)
{
	// The boot task runs on the stack the entry code started on.
	struct thread_info *ti = task_thread_info(&init_task);
	ti->task = &init_task;
	cpumask_copy(&init_task.cpus_allowed, cpu_all_mask);
	idle_task = &init_task;
}

extern "C" void __init init_idle_bootup_task(struct task_struct *idle)
{
	// Picked only when no other task is runnable.
	idle_task = idle;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	if (!cpumask_intersects(new_mask, cpu_active_mask))
		return -EINVAL;
	cpumask_copy(&p->cpus_allowed, new_mask);
	return 0;
}
EXPORT_SYMBOL_GPL(set_cpus_allowed_ptr);

// Scheduling domains span more than one processor; with only the boot
// processor online there is none to build.
extern "C" void __init sched_init_smp(void)
{
}

// Present form of the per-tick work: only the scheduler clock is kept.
extern "C" void scheduler_tick(void) { sched_clock_tick(); }
