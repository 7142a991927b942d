// Resource usage: getrusage of the caller, its children or its thread, and
// times.
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/posix-timers.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/times.h>

static void ticks_to_timeval(u64 ticks, struct timeval *tv)
{
	jiffies_to_timeval(static_cast<unsigned long>(ticks), tv);
}

extern "C" void k_getrusage(struct task_struct *p, int who, struct rusage *r)
{
	memset(r, 0, sizeof(*r));
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;

	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		r->ru_nvcsw = static_cast<long>(p->nvcsw);
		r->ru_nivcsw = static_cast<long>(p->nivcsw);
		r->ru_minflt = static_cast<long>(p->min_flt);
		r->ru_majflt = static_cast<long>(p->maj_flt);
		r->ru_inblock = static_cast<long>(io_inblock(&p->ioac));
		r->ru_oublock = static_cast<long>(io_oublock(&p->ioac));
		maxrss = p->signal->maxrss;
	} else {
		unsigned long flags;
		if (!lock_task_sighand(p, &flags))
			return;
		struct signal_struct *sig = p->signal;
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			utime = sig->cutime;
			stime = sig->cstime;
			r->ru_nvcsw = static_cast<long>(sig->cnvcsw);
			r->ru_nivcsw = static_cast<long>(sig->cnivcsw);
			r->ru_minflt = static_cast<long>(sig->cmin_flt);
			r->ru_majflt = static_cast<long>(sig->cmaj_flt);
			r->ru_inblock = static_cast<long>(sig->cinblock);
			r->ru_oublock = static_cast<long>(sig->coublock);
			maxrss = sig->cmaxrss;
		}
		if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
			// The group's time: its dead threads' and each live one's.
			u64 tgutime, tgstime;
			thread_group_cputime_adjusted(p, &tgutime, &tgstime);
			utime += tgutime;
			stime += tgstime;
			r->ru_nvcsw += static_cast<long>(sig->nvcsw);
			r->ru_nivcsw += static_cast<long>(sig->nivcsw);
			r->ru_minflt += static_cast<long>(sig->min_flt);
			r->ru_majflt += static_cast<long>(sig->maj_flt);
			r->ru_inblock += static_cast<long>(sig->inblock);
			r->ru_oublock += static_cast<long>(sig->oublock);
			if (maxrss < sig->maxrss)
				maxrss = sig->maxrss;
			struct task_struct *t;
			for_each_thread(p, t) {
				r->ru_nvcsw += static_cast<long>(t->nvcsw);
				r->ru_nivcsw += static_cast<long>(t->nivcsw);
				r->ru_minflt += static_cast<long>(t->min_flt);
				r->ru_majflt += static_cast<long>(t->maj_flt);
				r->ru_inblock += static_cast<long>(io_inblock(&t->ioac));
				r->ru_oublock += static_cast<long>(io_oublock(&t->ioac));
			}
		}
		unlock_task_sighand(p, &flags);
	}
	ticks_to_timeval(utime, &r->ru_utime);
	ticks_to_timeval(stime, &r->ru_stime);
	if (who != RUSAGE_CHILDREN) {
		if (struct mm_struct *mm = p->mm) {
			unsigned long hiwater = mm->hiwater_rss;
			if (maxrss < hiwater)
				maxrss = hiwater;
		}
	}
	r->ru_maxrss = static_cast<long>(maxrss * (PAGE_SIZE / 1024));
}

extern "C" int getrusage(struct task_struct *p, int who, struct rusage __user *ru)
{
	struct rusage r;
	k_getrusage(p, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

extern "C" long sys_getrusage(int who, struct rusage __user *ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	return getrusage(current, who, ru);
}

// The group's CPU times and its waited-for children's, in clock ticks.
extern "C" void do_sys_times(struct tms *tms)
{
	u64 utime = 0, stime = 0, cutime = 0, cstime = 0;
	unsigned long flags;
	struct task_struct *p = current;
	if (lock_task_sighand(p, &flags)) {
		struct signal_struct *sig = p->signal;
		thread_group_cputime_adjusted(p, &utime, &stime);
		cutime = sig->cutime;
		cstime = sig->cstime;
		unlock_task_sighand(p, &flags);
	}
	tms->tms_utime = static_cast<long>(jiffies_64_to_clock_t(utime));
	tms->tms_stime = static_cast<long>(jiffies_64_to_clock_t(stime));
	tms->tms_cutime = static_cast<long>(jiffies_64_to_clock_t(cutime));
	tms->tms_cstime = static_cast<long>(jiffies_64_to_clock_t(cstime));
}

extern "C" long sys_times(struct tms __user *tbuf)
{
	if (tbuf) {
		struct tms tmp;
		do_sys_times(&tmp);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	// Never an error, whatever the value.
	return static_cast<long>(jiffies_64_to_clock_t(jiffies));
}
