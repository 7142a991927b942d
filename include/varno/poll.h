// The poll table every file's poll operation receives, the event bits, and
// the waiting machinery of select and poll.
//
// A poll operation registers the wait queues on which its readiness changes
// through poll_wait, then returns the current event mask without sleeping.
#pragma once

#include <varno/compiler.h>
#include <varno/ktime.h>
#include <varno/wait.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/signal.h>

struct file;
struct poll_table_struct;

inline constexpr unsigned int POLLIN = 0x001;
inline constexpr unsigned int POLLPRI = 0x002;
inline constexpr unsigned int POLLOUT = 0x004;
inline constexpr unsigned int POLLERR = 0x008;
inline constexpr unsigned int POLLHUP = 0x010;
inline constexpr unsigned int POLLNVAL = 0x020;
inline constexpr unsigned int POLLRDNORM = 0x040;
inline constexpr unsigned int POLLRDBAND = 0x080;
inline constexpr unsigned int POLLWRNORM = 0x100;
inline constexpr unsigned int POLLWRBAND = 0x200;
// The peer closed its sending side.
inline constexpr unsigned int POLLRDHUP = 0x2000;
// Busy polling was asked for (in _key), or is possible (in a socket's
// answer).
inline constexpr unsigned int POLL_BUSY_FLAG = 0x8000;
// In a wake-up key: the queue is about to be freed; hooks on it must let go.
inline constexpr unsigned int POLL_WAITQ_FREED = 0x4000;

// The mask of a file that has no poll operation: always readable and
// writable.
inline constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

using poll_queue_proc = void (*)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
	// Null when the caller only samples the events.
	poll_queue_proc _qproc;
	// Events the caller wants; all ones when it did not say.
	unsigned long _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_table *p)
{
	return p == nullptr || p->_qproc == nullptr;
}

static inline unsigned long poll_requested_events(const poll_table *p)
{
	return p ? p->_key : ~0UL;
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~0UL;
}

// ---- select and poll ----

struct poll_wqueues;

// One registration of a select or poll call on a wait queue.
struct poll_table_entry {
	// Referenced until poll_freewait.
	struct file *filp;
	// The events asked for when it was registered.
	unsigned long key;
	wait_queue_t wait;
	wait_queue_head_t *wait_address;
};

// Entries kept inside the call's own record before pages are taken.
inline constexpr int N_INLINE_POLL_ENTRIES = 9;

// The waiting state of one select or poll call, on its stack.
struct poll_wqueues {
	poll_table pt;
	// Extra pages of entries, newest first.
	struct poll_table_page *table;
	struct task_struct *polling_task;
	// Set by a wake-up, cleared after each sleep.
	int triggered;
	// -ENOMEM after an entry could not be had.
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// Sleeps until a wake-up, the absolute monotonic end time (null: none)
// or a signal: 0 when the time ran out, -EINTR otherwise.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
// The slack allowed to a sleep until the absolute monotonic time end.
long select_estimate_accuracy(struct timespec *end);
// Sets *end_time to now plus (sec, nsec), saturating; 0 for a zero
// timeout; -EINVAL for a bad one.
int poll_select_set_timeout(struct timespec *end_time, long sec, long nsec);
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		    struct timespec *end_time);
int do_sys_poll(struct pollfd __user *ufds, unsigned int nfds, struct timespec *end_time);
// The temporary signal mask of pselect6, ppoll and epoll_pwait: installs
// the user's set (SIGKILL and SIGSTOP taken out), saving the old mask: 0,
// -EINVAL for a set size other than 8, -EFAULT.
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize, sigset_t *saved);
// Gives the old mask back: at once, or after the signal that interrupted
// the call has been delivered.
void restore_user_sigmask(bool interrupted, sigset_t *saved);
}
