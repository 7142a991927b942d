// Basic and extended task accounting for taskstats records, and the
// memory integrals that grow with the CPU time a task is given.
#include <varno/acct.h>
#include <varno/cred.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/minmax.h>
#include <varno/mm.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/taskstats_rules.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/tsacct_kern.h>
#include <varno/user_namespace.h>

using namespace taskstats_rules;

namespace {

constexpr u64 USEC_PER_TICK = static_cast<u64>(USEC_PER_SEC) / HZ;
static_assert(USEC_PER_SEC % HZ == 0);

constexpr u64 pages_to_kib(u64 pages) { return pages * PAGE_SIZE / 1024; }

} // namespace

extern "C" {

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk)
{
	struct timespec now;
	ktime_get_ts(&now);
	const struct timespec elapsed = timespec_sub(now, tsk->start_time);
	stats->ac_etime = static_cast<u64>(timespec_to_ns(&elapsed)) / NSEC_PER_USEC;
	stats->ac_btime = static_cast<u32>(get_seconds() - static_cast<unsigned long>(elapsed.tv_sec));

	if (thread_group_leader(tsk)) {
		stats->ac_exitcode = static_cast<u32>(tsk->exit_code);
		if (tsk->flags & PF_FORKNOEXEC)
			stats->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = static_cast<u8>(tsk->static_prio - 120);
	stats->ac_sched = static_cast<u8>(tsk->policy);
	stats->ac_pid = static_cast<u32>(task_pid_nr_ns(tsk, pid_ns));
	{
		RcuReadGuard rcu;
		const struct cred *tcred = __task_cred(tsk);
		stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
		stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
		stats->ac_ppid = pid_alive(tsk)
			? static_cast<u32>(task_tgid_nr_ns(rcu_dereference(tsk->real_parent), pid_ns)) : 0;
	}
	stats->ac_utime = tsk->utime * USEC_PER_TICK;
	stats->ac_stime = tsk->stime * USEC_PER_TICK;
	stats->ac_utimescaled = tsk->utimescaled * USEC_PER_TICK;
	stats->ac_stimescaled = tsk->stimescaled * USEC_PER_TICK;
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;
	memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
	static_assert(sizeof(tsk->comm) <= sizeof(stats->ac_comm));
	strlcpy(stats->ac_comm, tsk->comm, sizeof(tsk->comm));
}

void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
	stats->coremem = page_usecs_to_mib_usecs<PAGE_SIZE>(tsk->acct_rss_mem1);
	stats->virtmem = page_usecs_to_mib_usecs<PAGE_SIZE>(tsk->acct_vm_mem1);
	if (struct mm_struct *mm = get_task_mm(tsk)) {
		stats->hiwater_rss = pages_to_kib(max(mm->hiwater_rss, get_mm_rss(mm)));
		stats->hiwater_vm = pages_to_kib(max(mm->hiwater_vm, mm->total_vm));
		mmput(mm);
	}
	stats->read_char = round_down_kib(tsk->ioac.rchar);
	stats->write_char = round_down_kib(tsk->ioac.wchar);
	stats->read_syscalls = round_down_kib(tsk->ioac.syscr);
	stats->write_syscalls = round_down_kib(tsk->ioac.syscw);
	stats->read_bytes = round_down_kib(tsk->ioac.read_bytes);
	stats->write_bytes = round_down_kib(tsk->ioac.write_bytes);
	stats->cancelled_write_bytes = round_down_kib(tsk->ioac.cancelled_write_bytes);
}

// Interrupts are off so that the tick's update and the task's own at exec
// or exit do not interleave.
void acct_account_cputime(struct task_struct *tsk)
{
	IrqSaveGuard irqs;
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return;
	const u64 time = tsk->utime + tsk->stime;
	const u64 usecs = (time - tsk->acct_timexpd) * USEC_PER_TICK;
	if (!usecs)
		return;
	tsk->acct_timexpd = time;
	tsk->acct_rss_mem1 += usecs * get_mm_rss(mm);
	tsk->acct_vm_mem1 += usecs * mm->total_vm;
}

void acct_update_integrals(struct task_struct *tsk)
{
	acct_account_cputime(tsk);
}

void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}

} // extern "C"
