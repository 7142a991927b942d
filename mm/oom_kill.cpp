// The out-of-memory killer. Present form: the choice of a victim (the
// badness scan over the processes) is not built, so a global out-of-memory
// frees nothing beyond what the out-of-memory notifiers free; the
// zone-list lock that serialises it is always granted.
#include <varno/export.h>
#include <varno/capability.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/oom.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/sched/signal.h>
#include <varno/mm.h>

extern "C" {

bool oom_killer_disabled;

static constinit atomic_t oom_kills = ATOMIC_INIT(0);

void note_oom_kill(void)
{
	atomic_inc(&oom_kills);
}

int oom_kills_count(void)
{
	return atomic_read(&oom_kills);
}

// The badness of p out of totalpages: the memory it would free (resident
// pages, page tables and swap entries), moved by its oom_score_adj in
// thousandths of totalpages. 0 for a task that may not be chosen.
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *, const nodemask_t *, unsigned long totalpages)
{
	if (is_global_init(p) || (p->flags & PF_KTHREAD))
		return 0;
	task_lock(p);
	struct mm_struct *mm = p->mm;
	if (!mm) {
		task_unlock(p);
		return 0;
	}
	long adj = p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN) {
		task_unlock(p);
		return 0;
	}
	long points = static_cast<long>(get_mm_rss(mm)) + atomic_long_read(&mm->nr_ptes) +
		      get_mm_counter(mm, MM_SWAPENTS);
	task_unlock(p);
	// Privileged tasks get a 3% bonus.
	if (has_capability_noaudit(p, CAP_SYS_ADMIN))
		points -= (points * 3) / 100;
	points += adj * static_cast<long>(totalpages / 1000);
	// Never 0 for an eligible task.
	return points > 0 ? static_cast<unsigned long>(points) : 1;
}

int try_set_zonelist_oom(struct zonelist *, gfp_t)
{
	return 1;
}

void clear_zonelist_oom(struct zonelist *, gfp_t)
{
}

// Called first when memory runs out: each block may free memory and add
// the number of pages freed to the unsigned long the data points at.
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_oom_notifier);

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_oom_notifier);

void out_of_memory(struct zonelist *, gfp_t, int, nodemask_t *, bool)
{
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
}

// A user fault ran out of memory. Until the killer can choose a victim,
// the faulting task itself is the one killed: returning to retry the
// access would only fault again.
void pagefault_out_of_memory(void)
{
	note_oom_kill();
	force_sig(SIGKILL, current);
}

}
