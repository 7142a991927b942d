// select, pselect6, poll and ppoll, the poll table's wait entries, and the
// timeout routines epoll shares: absolute end times, the timer slack and
// the remaining-time copy-back.
#include <asm/page.h>
#include <asm/thread_info.h>
#include <varno/busy_poll.h>
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <uapi/varno/personality.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/time.h>

#include "select_rules.h"

// ---- Timeouts ----

extern "C" long select_estimate_accuracy(struct timespec *tv)
{
	if (rt_task(current))
		return 0;
	struct timespec now;
	ktime_get_ts(&now);
	struct timespec left = timespec_sub(*tv, now);
	const long estimate = select_rules::slack_estimate(left.tv_sec, left.tv_nsec, task_nice(current) > 0);
	return select_rules::task_slack(false, estimate, current->timer_slack_ns);
}

extern "C" int poll_select_set_timeout(struct timespec *to, long sec, long nsec)
{
	struct timespec ts = {sec, nsec};
	if (!timespec_valid(&ts))
		return -EINVAL;
	// A zero timeout stays zero: such a call never waits.
	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts(to);
		*to = timespec_add_safe(*to, ts);
	}
	return 0;
}

// The record a caller's timeout was given in: native or 32-bit, seconds
// with microseconds or with nanoseconds.
enum class TimeoutForm { timeval, timespec, compat_timeval, compat_timespec };

// Writes the time left back to the user's timeout, when one was given.
static int poll_select_copy_remaining(struct timespec *end_time, void __user *p, TimeoutForm form, int ret)
{
	if (!p)
		return ret;
	if (current->personality & STICKY_TIMEOUTS)
		goto sticky;
	// A zero timeout is not updated.
	if (!end_time->tv_sec && !end_time->tv_nsec)
		return ret;
	{
		struct timespec rts;
		ktime_get_ts(&rts);
		rts = timespec_sub(*end_time, rts);
		if (rts.tv_sec < 0)
			rts.tv_sec = rts.tv_nsec = 0;
		const struct timeval rtv = {rts.tv_sec, rts.tv_nsec / NSEC_PER_USEC};
		bool copied = false;
		switch (form) {
		case TimeoutForm::timeval:
			copied = !copy_to_user(p, &rtv, sizeof(rtv));
			break;
		case TimeoutForm::timespec:
			copied = !copy_to_user(p, &rts, sizeof(rts));
			break;
		case TimeoutForm::compat_timeval:
			copied = !compat_put_timeval(&rtv, p);
			break;
		case TimeoutForm::compat_timespec:
			copied = !compat_put_timespec(&rts, p);
			break;
		}
		if (copied)
			return ret;
	}
	// The time left cannot be given back: restarting would wait the whole
	// timeout again.
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

// ---- The poll table's wait entries ----

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[];
};

namespace {
constexpr size_t POLL_TABLE_ENTRIES = (PAGE_SIZE - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry);
static_assert(POLL_TABLE_ENTRIES == 63);

bool poll_table_page_full(const struct poll_table_page *p)
{
	return p->entry == p->entries + POLL_TABLE_ENTRIES;
}
} // namespace

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;

	struct poll_table_page *table = p->table;
	if (!table || poll_table_page_full(table)) {
		auto *new_table = reinterpret_cast<struct poll_table_page *>(__get_free_page(GFP_KERNEL));
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

static int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	// A wake-up for events nobody here asked for.
	if (key && !(reinterpret_cast<unsigned long>(key) & entry->key))
		return 0;
	auto *pwq = static_cast<struct poll_wqueues *>(wait->private_);
	DECLARE_WAITQUEUE(dummy_wait, pwq->polling_task);
	// The flag is seen before the task runs: a wake-up between a pass and
	// the sleep is never lost.
	smp_wmb();
	pwq->triggered = 1;
	return default_wake_function(&dummy_wait, mode, sync, key);
}

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_ = pwq;
	add_wait_queue(wait_address, &entry->wait);
}

extern "C" void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_initwait);

static void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

extern "C" void poll_freewait(struct poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	struct poll_table_page *p = pwq->table;
	while (p) {
		struct poll_table_entry *entry = p->entry;
		while (entry > p->entries) {
			entry--;
			free_poll_entry(entry);
		}
		struct poll_table_page *old = p;
		p = p->next;
		free_page(reinterpret_cast<unsigned long>(old));
	}
}
EXPORT_SYMBOL(poll_freewait);

extern "C" int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// Cleared after the sleep, with a full barrier so that the next pass
	// reads the state the waker left.
	__atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
	return rc;
}
EXPORT_SYMBOL(poll_schedule_timeout);

// ---- select ----

namespace {

constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned int POLLEX_SET = POLLPRI;
static_assert(POLLIN_SET == 0x0d9 && POLLOUT_SET == 0x30c && POLLEX_SET == 0x002);

constexpr int BITS_PER_WORD = 64;

// The six bitmaps of one select call.
struct fd_set_bits {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

// Bytes of one bitmap for n descriptors.
constexpr size_t fds_bytes(int n)
{
	return static_cast<size_t>((n + BITS_PER_WORD - 1) / BITS_PER_WORD) * sizeof(unsigned long);
}

// The highest requested descriptor plus one (0 when none is asked for), or
// -EBADF when one of them is not open.
int max_select_fd(unsigned long n, const fd_set_bits *fds)
{
	const unsigned long *open_fds = files_fdtable(current->files)->open_fds;
	unsigned long word = n / BITS_PER_WORD;
	const unsigned long rest = n % BITS_PER_WORD;
	int max = 0;
	auto check = [&](unsigned long w, unsigned long set) {
		if (set & ~open_fds[w])
			return false;
		if (!max && set)
			max = static_cast<int>(w * BITS_PER_WORD + BITS_PER_WORD - __builtin_clzl(set));
		return true;
	};
	// The last, partial word first: only its low bits count.
	if (rest && !check(word, (fds->in[word] | fds->out[word] | fds->ex[word]) & ((1UL << rest) - 1)))
		return -EBADF;
	while (word) {
		word--;
		if (!check(word, fds->in[word] | fds->out[word] | fds->ex[word]))
			return -EBADF;
	}
	return max;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit, unsigned int busy_flag)
{
	wait->_key = POLLEX_SET | busy_flag;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
}

// The spin of select and poll over sockets that can busy-poll, between
// passes that found nothing ready: it lasts "busy_poll" microseconds from
// the first such pass, ends early when a reschedule is due, and once over
// the passes stop asking for busy polls (busy_flag 0) and the call sleeps.
class BusyPollSpin {
public:
	BusyPollSpin() : flag_(net_busy_loop_on() ? POLL_BUSY_FLAG : 0) {}
	// What _key carries on this pass.
	unsigned int flag() const { return flag_; }
	// A pass found something ready: no more spinning.
	void ready() { flag_ = 0; }
	// Whether to pass again at once rather than sleep; can_busy_loop says
	// a socket answered the busy-poll bit on the pass just made.
	bool spin_again(bool can_busy_loop)
	{
		if (flag_ && can_busy_loop && !need_resched()) {
			if (!end_) {
				end_ = busy_loop_end_time();
				return true;
			}
			if (!busy_loop_timeout(end_))
				return true;
		}
		flag_ = 0;
		return false;
	}

private:
	unsigned int flag_;
	u64 end_ = 0; // 0 until the spin starts
};

// The time side of a select or poll loop. A zero timeout samples once
// without registering anywhere; otherwise the first sleep fixes the expiry
// and each sleep that reaches it ends the loop.
class PollDeadline {
public:
	PollDeadline(poll_table *pt, struct timespec *end_time) : end_time_(end_time)
	{
		if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
			pt->_qproc = nullptr;
			timed_out_ = true;
		} else if (end_time) {
			slack_ = static_cast<unsigned long>(select_estimate_accuracy(end_time));
		}
	}
	bool timed_out() const { return timed_out_; }
	void sleep(struct poll_wqueues *pwq)
	{
		if (end_time_ && !to_) {
			expire_ = timespec_to_ktime(*end_time_);
			to_ = &expire_;
		}
		if (!poll_schedule_timeout(pwq, TASK_INTERRUPTIBLE, to_, slack_))
			timed_out_ = true;
	}

private:
	struct timespec *end_time_;
	bool timed_out_ = false;
	unsigned long slack_ = 0;
	ktime_t expire_{};
	ktime_t *to_ = nullptr;
};

int do_select(int n, fd_set_bits *fds, struct timespec *end_time)
{
	int retval;
	{
		RcuReadGuard rcu;
		retval = max_select_fd(static_cast<unsigned long>(n), fds);
	}
	if (retval < 0)
		return retval;
	n = retval;

	struct poll_wqueues table;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	PollDeadline deadline(wait, end_time);
	BusyPollSpin busy;
	retval = 0;
	for (;;) {
		bool can_busy_loop = false;
		unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
		unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;

		for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
			const unsigned long in = *inp++, out = *outp++, ex = *exp++;
			const unsigned long all_bits = in | out | ex;
			if (!all_bits) {
				i += BITS_PER_WORD;
				continue;
			}
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			unsigned long bit = 1;
			for (int j = 0; j < BITS_PER_WORD; ++j, ++i, bit <<= 1) {
				if (i >= n)
					break;
				if (!(bit & all_bits))
					continue;
				struct fd f = fdget(static_cast<unsigned int>(i));
				// A descriptor closed meanwhile is skipped.
				if (!f.file)
					continue;
				unsigned int mask = DEFAULT_POLLMASK;
				if (f.file->f_op->poll) {
					wait_key_set(wait, in, out, bit, busy.flag());
					mask = f.file->f_op->poll(f.file, wait);
				}
				fdput(f);
				// Only an answer to a busy poll asked for counts.
				if (mask & busy.flag())
					can_busy_loop = true;
				// Once something is ready no more registrations
				// are made.
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				// Once something is ready the later files are
				// not busy-polled either.
				if (retval)
					busy.ready();
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		wait->_qproc = nullptr;
		if (retval || deadline.timed_out() || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (busy.spin_again(can_busy_loop))
			continue;
		deadline.sleep(&table);
	}
	poll_freewait(&table);
	return retval;
}

int get_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset)
{
	if (ufdset)
		return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
	memset(fdset, 0, nr);
	return 0;
}

int set_fd_set(unsigned long nr, void __user *ufdset, unsigned long *fdset)
{
	if (ufdset)
		return copy_to_user(ufdset, fdset, nr) ? -EFAULT : 0;
	return 0;
}

// A 32-bit program's set: 32-bit words, two to a native word with the
// lower-numbered one in the low half, which on this little-endian machine
// is the native layout cut to ceil(n / 32) words.
size_t compat_fds_bytes(unsigned long n)
{
	return compat_rules::bitmap_compat_words(n) * sizeof(u32);
}

// Six bitmaps of up to 42 bytes (320 descriptors) stay on the stack.
constexpr size_t SELECT_STACK_ALLOC = 256;

} // namespace

extern "C" int compat_get_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, unsigned long *fdset)
{
	const size_t bytes = compat_fds_bytes(nr);
	memset(fdset, 0, fds_bytes(static_cast<int>(nr)));
	if (!ufdset)
		return 0;
	if (!access_ok(ufdset, bytes))
		return -EFAULT;
	return copy_from_user(fdset, ufdset, bytes) ? -EFAULT : 0;
}

extern "C" int compat_set_fd_set(unsigned long nr, compat_ulong_t __user *ufdset, unsigned long *fdset)
{
	if (!ufdset)
		return 0;
	return copy_to_user(ufdset, fdset, compat_fds_bytes(nr)) ? -EFAULT : 0;
}

// The select core for either layout of the sets.
template <bool Compat>
static int select_core(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec *end_time)
{
	if (n < 0)
		return -EINVAL;

	unsigned int max_fds;
	{
		RcuReadGuard rcu;
		max_fds = files_fdtable(current->files)->max_fds;
	}
	if (static_cast<unsigned int>(n) > max_fds)
		n = static_cast<int>(max_fds);

	long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];
	void *bits = stack_fds;
	// Sets too large for the stack are allocated, and freed on every way
	// out.
	struct FreeLargeSets {
		void *&bits;
		const void *stack;
		~FreeLargeSets()
		{
			if (bits != stack)
				kfree(bits);
		}
	} free_large{bits, stack_fds};
	const size_t size = fds_bytes(n);
	if (size > sizeof(stack_fds) / 6) {
		bits = kmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	auto *words = static_cast<unsigned long *>(bits);
	const size_t nwords = size / sizeof(unsigned long);
	fd_set_bits fds = {words, words + nwords, words + 2 * nwords, words + 3 * nwords, words + 4 * nwords,
			   words + 5 * nwords};

	auto get = [&](void __user *u, unsigned long *set) {
		if constexpr (Compat)
			return compat_get_fd_set(static_cast<unsigned long>(n), static_cast<compat_ulong_t __user *>(u), set);
		else
			return get_fd_set(size, u, set);
	};
	auto put = [&](void __user *u, unsigned long *set) {
		if constexpr (Compat)
			return compat_set_fd_set(static_cast<unsigned long>(n), static_cast<compat_ulong_t __user *>(u), set);
		else
			return set_fd_set(size, u, set);
	};
	int ret;
	if ((ret = get(inp, fds.in)) || (ret = get(outp, fds.out)) || (ret = get(exp, fds.ex)))
		return ret;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		return ret;
	if (!ret && signal_pending(current))
		return -ERESTARTNOHAND;
	if (put(inp, fds.res_in) || put(outp, fds.res_out) || put(exp, fds.res_ex))
		return -EFAULT;
	return ret;
}

extern "C" int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp,
			       unsigned long __user *exp, struct timespec *end_time)
{
	return select_core<false>(n, inp, outp, exp, end_time);
}

extern "C" int compat_core_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
				      compat_ulong_t __user *exp, struct timespec *end_time)
{
	return select_core<true>(n, inp, outp, exp, end_time);
}

// A timeval timeout of select, native or 32-bit, as an end time:
// microseconds folded into the seconds; -EINVAL when invalid.
static int timeval_end_time(struct timespec *end_time, const struct timeval &tv)
{
	long sec;
	// A count of seconds that does not fit is no valid timeout.
	if (__builtin_add_overflow(tv.tv_sec, tv.tv_usec / USEC_PER_SEC, &sec))
		return -EINVAL;
	if (poll_select_set_timeout(end_time, sec, (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
		return -EINVAL;
	return 0;
}

extern "C" long sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
			   struct timeval __user *tvp)
{
	struct timespec end_time, *to = nullptr;
	if (tvp) {
		struct timeval tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		if (int err = timeval_end_time(&end_time, tv))
			return err;
		to = &end_time;
	}
	int ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, TimeoutForm::timeval, ret);
}

extern "C" int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t mask;
	if (copy_from_user(&mask, umask, sizeof(mask)))
		return -EFAULT;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	sigprocmask(SIG_SETMASK, &mask, saved);
	return 0;
}

extern "C" void restore_user_sigmask(bool interrupted, sigset_t *saved)
{
	if (interrupted) {
		// Restored on the way out, once the signal has been delivered
		// under the temporary mask.
		current->saved_sigmask = *saved;
		set_restore_sigmask();
	} else {
		sigprocmask(SIG_SETMASK, saved, nullptr);
	}
}

// ---- poll ----

struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};

namespace {

constexpr size_t POLL_STACK_ALLOC = 256;
constexpr int N_STACK_PPS = static_cast<int>((POLL_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd));
constexpr int POLLFD_PER_PAGE = static_cast<int>((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd));
static_assert(N_STACK_PPS == 30 && POLLFD_PER_PAGE == 510);

// Polls one record: its revents, which is also the answer. The busy-poll
// bit asked for goes into _key; *can_busy_loop is set when the file
// answers it.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait, unsigned int busy_flag, bool *can_busy_loop)
{
	unsigned int mask = 0;
	const int fd = pollfd->fd;
	if (fd >= 0) {
		struct fd f = fdget(static_cast<unsigned int>(fd));
		mask = POLLNVAL;
		if (f.file) {
			// Errors and hang-ups are always reported.
			const unsigned int interest = static_cast<unsigned short>(pollfd->events) | POLLERR | POLLHUP;
			mask = DEFAULT_POLLMASK;
			if (f.file->f_op->poll) {
				pwait->_key = interest | busy_flag;
				mask = f.file->f_op->poll(f.file, pwait);
				if (mask & busy_flag)
					*can_busy_loop = true;
			}
			mask &= interest;
			fdput(f);
		}
	}
	pollfd->revents = static_cast<short>(mask);
	return mask;
}

int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec *end_time)
{
	poll_table *pt = &wait->pt;
	PollDeadline deadline(pt, end_time);
	BusyPollSpin busy;
	int count = 0;
	for (;;) {
		bool can_busy_loop = false;
		for (struct poll_list *walk = list; walk; walk = walk->next) {
			struct pollfd *pfd = walk->entries;
			struct pollfd *pfd_end = pfd + walk->len;
			for (; pfd != pfd_end; pfd++) {
				if (do_pollfd(pfd, pt, busy.flag(), &can_busy_loop)) {
					count++;
					pt->_qproc = nullptr;
					busy.ready();
				}
			}
		}
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || deadline.timed_out())
			break;
		if (busy.spin_again(can_busy_loop))
			continue;
		deadline.sleep(wait);
	}
	return count;
}

} // namespace

extern "C" int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec *end_time)
{
	if (nfds > rlimit(RLIMIT_NOFILE))
		return -EINVAL;

	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	auto *const head = reinterpret_cast<struct poll_list *>(stack_pps);
	struct poll_list *walk = head;
	unsigned long todo = nfds;
	int len = static_cast<int>(nfds < static_cast<unsigned int>(N_STACK_PPS) ? nfds : N_STACK_PPS);
	// The parts of the list after the one on the stack are freed on every
	// way out.
	head->next = nullptr;
	struct FreePollList {
		struct poll_list *head;
		~FreePollList()
		{
			struct poll_list *walk = head->next;
			while (walk) {
				struct poll_list *pos = walk;
				walk = walk->next;
				kfree(pos);
			}
		}
	} free_list{head};

	for (;;) {
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
			return -EFAULT;
		todo -= static_cast<unsigned long>(walk->len);
		if (!todo)
			break;
		len = static_cast<int>(todo < static_cast<unsigned long>(POLLFD_PER_PAGE) ? todo : POLLFD_PER_PAGE);
		walk = walk->next = static_cast<struct poll_list *>(
			kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL));
		if (!walk)
			return -ENOMEM;
	}

	{
		struct poll_wqueues table;
		poll_initwait(&table);
		const int fdcount = do_poll(head, &table, end_time);
		poll_freewait(&table);

		for (walk = head; walk; walk = walk->next) {
			struct pollfd *fds = walk->entries;
			for (int j = 0; j < walk->len; j++, ufds++)
				if (put_user(fds[j].revents, &ufds->revents))
					return -EFAULT;
		}
		return fdcount;
	}
}

static long do_restart_poll(struct restart_block *restart_block)
{
	struct pollfd __user *ufds = restart_block->poll.ufds;
	const int nfds = restart_block->poll.nfds;
	struct timespec end_time, *to = nullptr;
	if (restart_block->poll.has_timeout) {
		end_time.tv_sec = static_cast<long>(restart_block->poll.tv_sec);
		end_time.tv_nsec = static_cast<long>(restart_block->poll.tv_nsec);
		to = &end_time;
	}
	long ret = do_sys_poll(ufds, static_cast<unsigned int>(nfds), to);
	if (ret == -EINTR) {
		// Interrupted again: the first deadline still holds.
		restart_block->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

extern "C" long sys_poll(struct pollfd __user *ufds, unsigned int nfds, int timeout_msecs)
{
	struct timespec end_time, *to = nullptr;
	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		struct restart_block *restart_block = &current_thread_info()->restart_block;
		restart_block->fn = do_restart_poll;
		restart_block->poll.ufds = ufds;
		restart_block->poll.nfds = static_cast<int>(nfds);
		if (timeout_msecs >= 0) {
			restart_block->poll.tv_sec = static_cast<unsigned long>(end_time.tv_sec);
			restart_block->poll.tv_nsec = static_cast<unsigned long>(end_time.tv_nsec);
			restart_block->poll.has_timeout = 1;
		} else {
			restart_block->poll.has_timeout = 0;
		}
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}


// Installs a 32-bit program's temporary signal mask: 0, -EINVAL for a size
// other than 8, or -EFAULT.
static int set_compat_user_sigmask(const compat_sigset_t __user *umask, compat_size_t sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t c;
	if (copy_from_user(&c, umask, sizeof(c)))
		return -EFAULT;
	sigset_t mask;
	compat_rules::sigset_from_compat(&mask, &c);
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	sigprocmask(SIG_SETMASK, &mask, saved);
	return 0;
}

namespace {

// What the native and the 32-bit forms of pselect6 and ppoll read each
// their own way: the timeout, the signal mask and the descriptor sets.
template <bool Compat>
struct WaitForm;

template <>
struct WaitForm<false> {
	using user_timespec = struct timespec;
	using user_sigset = sigset_t;
	using user_fds = unsigned long;
	static constexpr TimeoutForm timespec_form = TimeoutForm::timespec;
	static bool read_timespec(struct timespec *ts, const user_timespec __user *u)
	{
		return !copy_from_user(ts, u, sizeof(*ts));
	}
	static int set_sigmask(const user_sigset __user *u, size_t size, sigset_t *saved)
	{
		return set_user_sigmask(u, size, saved);
	}
	static int select(int n, user_fds __user *inp, user_fds __user *outp, user_fds __user *exp,
			  struct timespec *end_time)
	{
		return core_sys_select(n, inp, outp, exp, end_time);
	}
};

template <>
struct WaitForm<true> {
	using user_timespec = struct compat_timespec;
	using user_sigset = compat_sigset_t;
	using user_fds = compat_ulong_t;
	static constexpr TimeoutForm timespec_form = TimeoutForm::compat_timespec;
	static bool read_timespec(struct timespec *ts, const user_timespec __user *u)
	{
		return !compat_get_timespec(ts, u);
	}
	static int set_sigmask(const user_sigset __user *u, size_t size, sigset_t *saved)
	{
		return set_compat_user_sigmask(u, static_cast<compat_size_t>(size), saved);
	}
	static int select(int n, user_fds __user *inp, user_fds __user *outp, user_fds __user *exp,
			  struct timespec *end_time)
	{
		return compat_core_sys_select(n, inp, outp, exp, end_time);
	}
};

// A timespec timeout as an end time: -EFAULT, -EINVAL or 0.
template <bool Compat>
int timespec_end_time(struct timespec *end_time, const typename WaitForm<Compat>::user_timespec __user *tsp)
{
	struct timespec ts;
	if (!WaitForm<Compat>::read_timespec(&ts, tsp))
		return -EFAULT;
	if (poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec))
		return -EINVAL;
	return 0;
}

// What pselect6 and ppoll do first: the end time from the caller's
// timeout (none: wait for ever) and the caller's signal mask put in place.
template <bool Compat, typename Form>
int wait_prologue(typename Form::user_timespec __user *tsp, const typename Form::user_sigset __user *sigmask,
		  size_t sigsetsize, struct timespec *end_time, struct timespec **to, sigset_t *sigsaved)
{
	if (tsp) {
		if (int err = timespec_end_time<Compat>(end_time, tsp))
			return err;
		*to = end_time;
	}
	if (sigmask)
		return Form::set_sigmask(sigmask, sigsetsize, sigsaved);
	return 0;
}

// pselect6 once its sixth argument is read: the timeout, then the mask,
// then the select core, then the time left; an interrupted call keeps the
// temporary mask until the signal is delivered.
template <bool Compat, typename Form = WaitForm<Compat>>
long pselect_with(int n, typename Form::user_fds __user *inp, typename Form::user_fds __user *outp,
		  typename Form::user_fds __user *exp, typename Form::user_timespec __user *tsp,
		  const typename Form::user_sigset __user *sigmask, size_t sigsetsize)
{
	struct timespec end_time, *to = nullptr;
	sigset_t sigsaved;
	if (int err = wait_prologue<Compat, Form>(tsp, sigmask, sigsetsize, &end_time, &to, &sigsaved))
		return err;
	int ret = Form::select(n, inp, outp, exp, to);
	// Judged before the time left is written back: a sticky timeout, or
	// a fault on the write, turns the restart into -EINTR, and the signal
	// that interrupted the call must still be delivered under the
	// caller's temporary mask (as ppoll does).
	const bool interrupted = ret == -ERESTARTNOHAND;
	ret = poll_select_copy_remaining(&end_time, tsp, Form::timespec_form, ret);
	if (sigmask)
		restore_user_sigmask(interrupted, &sigsaved);
	return ret;
}

// ppoll: as pselect6 over the poll core, whose -EINTR becomes
// -ERESTARTNOHAND.
template <bool Compat, typename Form = WaitForm<Compat>>
long ppoll_with(struct pollfd __user *ufds, unsigned int nfds, typename Form::user_timespec __user *tsp,
		const typename Form::user_sigset __user *sigmask, size_t sigsetsize)
{
	struct timespec end_time, *to = nullptr;
	sigset_t sigsaved;
	if (int err = wait_prologue<Compat, Form>(tsp, sigmask, sigsetsize, &end_time, &to, &sigsaved))
		return err;
	int ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	if (sigmask)
		restore_user_sigmask(ret == -ERESTARTNOHAND, &sigsaved);
	return poll_select_copy_remaining(&end_time, tsp, Form::timespec_form, ret);
}

} // namespace

extern "C" long sys_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp,
			     unsigned long __user *exp, struct timespec __user *tsp, void __user *sig)
{
	sigset_t __user *up = nullptr;
	size_t sigsetsize = 0;
	if (sig) {
		// The sixth argument points at the pair (set, size).
		struct {
			sigset_t __user *set;
			size_t size;
		} pair;
		if (copy_from_user(&pair, sig, sizeof(pair)))
			return -EFAULT;
		up = pair.set;
		sigsetsize = pair.size;
	}
	return pselect_with<false>(n, inp, outp, exp, tsp, up, sigsetsize);
}

extern "C" long sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct timespec __user *tsp,
			  const sigset_t __user *sigmask, size_t sigsetsize)
{
	return ppoll_with<false>(ufds, nfds, tsp, sigmask, sigsetsize);
}

// ---- 32-bit programs ----

extern "C" long compat_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
				  compat_ulong_t __user *exp, struct compat_timeval __user *tvp)
{
	struct timespec end_time, *to = nullptr;
	if (tvp) {
		struct timeval tv;
		if (compat_get_timeval(&tv, tvp))
			return -EFAULT;
		if (int err = timeval_end_time(&end_time, tv))
			return err;
		to = &end_time;
	}
	int ret = compat_core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, TimeoutForm::compat_timeval, ret);
}

extern "C" long compat_sys_old_select(struct compat_sel_arg_struct __user *arg)
{
	struct compat_sel_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return compat_sys_select(static_cast<int>(a.n), static_cast<compat_ulong_t __user *>(compat_ptr(a.inp)),
				 static_cast<compat_ulong_t __user *>(compat_ptr(a.outp)),
				 static_cast<compat_ulong_t __user *>(compat_ptr(a.exp)),
				 static_cast<struct compat_timeval __user *>(compat_ptr(a.tvp)));
}

extern "C" long compat_sys_pselect6(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp,
				    compat_ulong_t __user *exp, struct compat_timespec __user *tsp, void __user *sig)
{
	compat_uptr_t up = 0;
	compat_size_t sigsetsize = 0;
	if (sig) {
		// The sixth argument points at the pair (set, size).
		struct {
			compat_uptr_t set;
			compat_size_t size;
		} pair;
		if (copy_from_user(&pair, sig, sizeof(pair)))
			return -EFAULT;
		up = pair.set;
		sigsetsize = pair.size;
	}
	return pselect_with<true>(n, inp, outp, exp, tsp, static_cast<compat_sigset_t __user *>(compat_ptr(up)),
				  sigsetsize);
}

extern "C" long compat_sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct compat_timespec __user *tsp,
				 const compat_sigset_t __user *sigmask, compat_size_t sigsetsize)
{
	return ppoll_with<true>(ufds, nfds, tsp, sigmask, sigsetsize);
}
