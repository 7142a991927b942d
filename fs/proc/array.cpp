// The per-task text files that process tools parse field by field: stat,
// status, statm and children.
#include <varno/delayacct.h>
#include <varno/cpuset.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/fdtable.h>
#include <varno/kdev_t.h>
#include <varno/mm.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>

#include <asm/syscall.h>
#include <uapi/varno/resource.h>

#include "internal.h"
#include "name_rules.h"

using proc_name_rules::task_state_array;

static const char *get_task_state(struct task_struct *tsk)
{
	return task_state_array[proc_name_rules::task_state_index(tsk->state, tsk->exit_state)];
}

static u64 sigset_word(const sigset_t *set) { return set->sig[0]; }

static void render_sigset_t(struct seq_file *m, const char *header, u64 set)
{
	char digits[17];
	proc_name_rules::render_sigset(set, digits);
	digits[16] = '\0';
	seq_printf(m, "%s%s\n", header, digits);
}

static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

// The ignored and caught signals of the task's handler table; siglock.
static void collect_sigign_sigcatch(struct task_struct *p, u64 *ign, u64 *catcher)
{
	const struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa.sa_handler == SIG_IGN)
			*ign |= 1ULL << (i - 1);
		else if (k->sa.sa_handler != SIG_DFL)
			*catcher |= 1ULL << (i - 1);
	}
}

static u64 clock_ticks(u64 jiffies_count) { return static_cast<u64>(jiffies_to_clock_t(jiffies_count)); }

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct task_struct *task, bool whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = ~0UL;
	int tty_pgrp = -1, tty_nr = 0;
	u64 sigign = 0, sigcatch = 0;
	pid_t ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0;
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	u64 cutime = 0, cstime = 0, utime, stime, cgtime = 0, gtime = 0;
	unsigned long rsslim = 0;
	char tcomm[TASK_COMM_LEN];
	char state = *get_task_state(task);

	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		if (permitted) {
			struct pt_regs *regs = task_pt_regs(task);
			eip = regs->ip;
			esp = regs->sp;
		}
	}
	get_task_comm(tcomm, task);

	unsigned long flags;
	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			dev_t dev = tty_devnum(sig->tty);
			unsigned int major = MAJOR(dev), minor = MINOR(dev);
			tty_nr = static_cast<int>((minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12));
		}
		num_threads = sig->nr_threads;
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		if (whole) {
			min_flt = sig->min_flt;
			maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			struct task_struct *t = task;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
			} while_each_thread(task, t);
		}
		sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
		unlock_task_sighand(task, &flags);
	}

	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);
	if (whole) {
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		gtime = task->gtime;
		task_cputime_adjusted(task, &utime, &stime);
	}

	int priority = task_prio(task);
	int nice = task->static_prio - 120;
	u64 start_time = nsec_to_clock_t(static_cast<u64>(task->real_start_time.tv_sec) * NSEC_PER_SEC +
					 static_cast<u64>(task->real_start_time.tv_nsec));

	seq_printf(m, "%d (%s) %c", pid_nr_ns(task->pids[PIDTYPE_PID].pid, ns), tcomm, state);
	seq_put_decimal_ll(m, ' ', ppid);
	seq_put_decimal_ll(m, ' ', pgid);
	seq_put_decimal_ll(m, ' ', sid);
	seq_put_decimal_ll(m, ' ', tty_nr);
	seq_put_decimal_ll(m, ' ', tty_pgrp);
	seq_put_decimal_ull(m, ' ', task->flags);
	seq_put_decimal_ull(m, ' ', min_flt);
	seq_put_decimal_ull(m, ' ', cmin_flt);
	seq_put_decimal_ull(m, ' ', maj_flt);
	seq_put_decimal_ull(m, ' ', cmaj_flt);
	seq_put_decimal_ull(m, ' ', clock_ticks(utime));
	seq_put_decimal_ull(m, ' ', clock_ticks(stime));
	seq_put_decimal_ll(m, ' ', static_cast<long long>(clock_ticks(cutime)));
	seq_put_decimal_ll(m, ' ', static_cast<long long>(clock_ticks(cstime)));
	seq_put_decimal_ll(m, ' ', priority);
	seq_put_decimal_ll(m, ' ', nice);
	seq_put_decimal_ll(m, ' ', num_threads);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', start_time);
	seq_put_decimal_ull(m, ' ', vsize);
	seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, ' ', rsslim);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, ' ', esp);
	seq_put_decimal_ull(m, ' ', eip);
	// The signal fields are obsolete: only their low 31 bits show.
	seq_put_decimal_ull(m, ' ', sigset_word(&task->pending.signal) & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', sigset_word(&task->blocked) & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', sigign & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', sigcatch & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', wchan);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ll(m, ' ', task->exit_signal);
	seq_put_decimal_ll(m, ' ', task_cpu(task));
	seq_put_decimal_ull(m, ' ', task->rt_priority);
	seq_put_decimal_ull(m, ' ', task->policy);
	seq_put_decimal_ull(m, ' ', delayacct_blkio_ticks(task));
	seq_put_decimal_ull(m, ' ', clock_ticks(gtime));
	seq_put_decimal_ll(m, ' ', static_cast<long long>(clock_ticks(cgtime)));
	if (mm && permitted) {
		seq_put_decimal_ull(m, ' ', mm->start_data);
		seq_put_decimal_ull(m, ' ', mm->end_data);
		seq_put_decimal_ull(m, ' ', mm->start_brk);
		seq_put_decimal_ull(m, ' ', mm->arg_start);
		seq_put_decimal_ull(m, ' ', mm->arg_end);
		seq_put_decimal_ull(m, ' ', mm->env_start);
		seq_put_decimal_ull(m, ' ', mm->env_end);
	} else {
		seq_printf(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

extern "C" int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *, struct task_struct *task)
{
	return do_task_stat(m, ns, task, false);
}

extern "C" int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *, struct task_struct *task)
{
	return do_task_stat(m, ns, task, true);
}

static void task_name(struct seq_file *m, struct task_struct *p)
{
	char tcomm[TASK_COMM_LEN];
	get_task_comm(tcomm, p);
	seq_puts(m, "Name:\t");
	proc_name_rules::escape_comm(tcomm, sizeof(tcomm), [m](char c) { seq_putc(m, c); });
	seq_putc(m, '\n');
}

static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	struct user_namespace *user_ns = m->user_ns;
	pid_t ppid = 0, tpid = 0, ngid = 0;
	const struct cred *cred;
	{
		RcuReadGuard rcu;
		if (pid_alive(p)) {
			ppid = task_tgid_nr_ns(rcu_dereference(p->real_parent), ns);
			if (p->ptrace)
				if (struct task_struct *tracer = rcu_dereference(p->parent))
					tpid = task_pid_nr_ns(tracer, ns);
		}
		cred = get_cred(__task_cred(p));
		// The group is freed only after a grace period once the task
		// leaves it.
		ngid = task_numa_group_id(p);
	}
	seq_printf(m,
		   "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
		   "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
		   get_task_state(p), task_tgid_nr_ns(p, ns), ngid, pid_nr_ns(pid, ns), ppid, tpid,
		   from_kuid_munged(user_ns, cred->uid), from_kuid_munged(user_ns, cred->euid),
		   from_kuid_munged(user_ns, cred->suid), from_kuid_munged(user_ns, cred->fsuid),
		   from_kgid_munged(user_ns, cred->gid), from_kgid_munged(user_ns, cred->egid),
		   from_kgid_munged(user_ns, cred->sgid), from_kgid_munged(user_ns, cred->fsgid));

	unsigned int max_fds = 0;
	task_lock(p);
	if (p->files) {
		RcuReadGuard rcu;
		max_fds = files_fdtable(p->files)->max_fds;
	}
	task_unlock(p);
	seq_printf(m, "FDSize:\t%u\nGroups:\t", max_fds);
	const struct group_info *group_info = cred->group_info;
	for (int g = 0; g < group_info->ngroups; g++)
		seq_printf(m, "%d ", from_kgid_munged(user_ns, GROUP_AT(group_info, g)));
	put_cred(cred);
	seq_putc(m, '\n');
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
	u64 pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	if (lock_task_sighand(p, &flags)) {
		pending = sigset_word(&p->pending.signal);
		shpending = sigset_word(&p->signal->shared_pending.signal);
		blocked = sigset_word(&p->blocked);
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = p->signal->nr_threads;
		{
			RcuReadGuard rcu;
			qsize = static_cast<unsigned long>(atomic_read(&__task_cred(p)->user->sigpending));
		}
		qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		unlock_task_sighand(p, &flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	render_sigset_t(m, "SigPnd:\t", pending);
	render_sigset_t(m, "ShdPnd:\t", shpending);
	render_sigset_t(m, "SigBlk:\t", blocked);
	render_sigset_t(m, "SigIgn:\t", ignored);
	render_sigset_t(m, "SigCgt:\t", caught);
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
	RcuReadGuard rcu;
	const struct cred *cred = __task_cred(p);
	render_cap_t(m, "CapInh:\t", &cred->cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &cred->cap_permitted);
	render_cap_t(m, "CapEff:\t", &cred->cap_effective);
	render_cap_t(m, "CapBnd:\t", &cred->cap_bset);
}

extern "C" int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			       struct task_struct *task)
{
	task_name(m, task);
	task_state(m, ns, pid, task);
	if (struct mm_struct *mm = get_task_mm(task)) {
		task_mem(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	// Only the task itself changes its mode, and never back to 0: a racing
	// read sees the old mode or the new one.
	seq_printf(m, "Seccomp:\t%d\n", READ_ONCE(task->seccomp.mode));
	seq_puts(m, "Cpus_allowed:\t");
	seq_bitmap(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
	seq_puts(m, "\nCpus_allowed_list:\t");
	seq_bitmap_list(m, cpumask_bits(&task->cpus_allowed), nr_cpu_ids);
	seq_putc(m, '\n');
	cpuset_task_status_allowed(m, task);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw,
		   task->nivcsw);
	return 0;
}

extern "C" int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	if (struct mm_struct *mm = get_task_mm(task)) {
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	seq_put_decimal_ull(m, 0, size);
	seq_put_decimal_ull(m, ' ', resident);
	seq_put_decimal_ull(m, ' ', shared);
	seq_put_decimal_ull(m, ' ', text);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', data);
	seq_put_decimal_ull(m, ' ', 0);
	seq_putc(m, '\n');
	return 0;
}

// ------------------------------------------------------------ children

static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
	struct pid *pid = nullptr;
	ReadLockGuard guard(tasklist_lock);
	struct task_struct *start = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!start)
		return nullptr;
	if (pid_prev) {
		struct task_struct *task = pid_task(pid_prev, PIDTYPE_PID);
		if (task && task->real_parent == start && !list_empty(&task->sibling)) {
			if (!list_is_last(&task->sibling, &start->children)) {
				task = list_first_entry(&task->sibling, struct task_struct, sibling);
				return get_pid(task->pids[PIDTYPE_PID].pid);
			}
			return nullptr;
		}
	}
	struct task_struct *task;
	list_for_each_entry(task, &start->children, sibling) {
		if (pos-- == 0) {
			pid = get_pid(task->pids[PIDTYPE_PID].pid);
			break;
		}
	}
	return pid;
}

static int children_seq_show(struct seq_file *seq, void *v)
{
	struct inode *inode = static_cast<struct inode *>(seq->private_);
	pid_t pid = pid_nr_ns(static_cast<struct pid *>(v), proc_sb_ns(inode->i_sb));
	seq_printf(seq, "%d ", pid);
	return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
	return get_children_pid(static_cast<struct inode *>(seq->private_), nullptr, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct pid *pid = get_children_pid(static_cast<struct inode *>(seq->private_), static_cast<struct pid *>(v),
					   *pos + 1);
	put_pid(static_cast<struct pid *>(v));
	++*pos;
	return pid;
}

static void children_seq_stop(struct seq_file *, void *v) { put_pid(static_cast<struct pid *>(v)); }

static const struct seq_operations children_seq_ops = {
	.start = children_seq_start,
	.stop = children_seq_stop,
	.next = children_seq_next,
	.show = children_seq_show,
};

static int children_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &children_seq_ops);
	if (ret)
		return ret;
	static_cast<struct seq_file *>(file->private_data)->private_ = inode;
	return 0;
}

const struct file_operations proc_tid_children_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = children_seq_open,
	.release = seq_release,
};
