// The poll table every file's poll operation receives, and the event bits.
//
// A poll operation registers the wait queues on which its readiness changes
// through poll_wait, then returns the current event mask without sleeping.
#pragma once

#include <varno/wait.h>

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
