// Delay accounting: how long each task waits for block I/O, for swap-in
// and for memory reclaim, with counts. The I/O and reclaim paths bracket
// their waits with the hooks below; taskstats and /proc/PID/stat read the
// totals. With "nodelayacct" on the command line no task gets a record and
// every hook does nothing.
#pragma once

#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/time.h>

struct taskstats;

// Bits of task_delay_info.flags, set and cleared by the task itself.
inline constexpr unsigned int DELAYACCT_PF_SWAPIN = 0x00000001; // performing a swap-in
inline constexpr unsigned int DELAYACCT_PF_BLKIO = 0x00000002; // waiting for block I/O

struct task_delay_info {
	// Guards the totals and counts; taken with interrupts saved, since
	// readers in other tasks may run anywhere. Start stamps and flags are
	// written only by the task itself.
	spinlock_t lock;
	unsigned int flags;

	struct timespec blkio_start, blkio_end;
	u64 blkio_delay;  // ns waited for block I/O; lock
	u64 swapin_delay; // ns waited for swap-in; lock
	u32 blkio_count;  // lock
	u32 swapin_count; // lock

	struct timespec freepages_start, freepages_end;
	u64 freepages_delay; // ns in direct reclaim; lock
	u32 freepages_count; // lock
};

extern "C" {
// 1 unless "nodelayacct" was given.
extern int delayacct_on;

void delayacct_init(void);
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
int __delayacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
void __delayacct_tsk_free(struct task_struct *tsk);
}

// At fork: the child's record is its own, never the parent's copied pointer.
static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = nullptr;
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}

static inline void delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		__delayacct_tsk_free(tsk);
}

static inline void delayacct_set_flag(unsigned int flag)
{
	if (current->delays)
		current->delays->flags |= flag;
}

static inline void delayacct_clear_flag(unsigned int flag)
{
	if (current->delays)
		current->delays->flags &= ~flag;
}

static inline bool delayacct_is_task_waiting_on_io(const struct task_struct *p)
{
	return p->delays && (p->delays->flags & DELAYACCT_PF_BLKIO);
}

// Around the scheduler's I/O waits.
static inline void delayacct_blkio_start(void)
{
	delayacct_set_flag(DELAYACCT_PF_BLKIO);
	if (current->delays)
		__delayacct_blkio_start();
}

static inline void delayacct_blkio_end(void)
{
	if (current->delays)
		__delayacct_blkio_end();
	delayacct_clear_flag(DELAYACCT_PF_BLKIO);
}

// Around direct reclaim.
static inline void delayacct_freepages_start(void)
{
	if (current->delays)
		__delayacct_freepages_start();
}

static inline void delayacct_freepages_end(void)
{
	if (current->delays)
		__delayacct_freepages_end();
}

static inline int delayacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
	if (!delayacct_on || !tsk->delays)
		return 0;
	return __delayacct_add_tsk(stats, tsk);
}

// Block-I/O and swap-in waits in clock ticks of 1/100 s.
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	if (tsk->delays)
		return __delayacct_blkio_ticks(tsk);
	return 0;
}

// Marks a swap-in for a scope: the block-I/O waits inside it count as
// swap-in waits.
class [[nodiscard]] DelayacctSwapinScope {
public:
	DelayacctSwapinScope() { delayacct_set_flag(DELAYACCT_PF_SWAPIN); }
	~DelayacctSwapinScope() { delayacct_clear_flag(DELAYACCT_PF_SWAPIN); }
	DelayacctSwapinScope(const DelayacctSwapinScope &) = delete;
	DelayacctSwapinScope &operator=(const DelayacctSwapinScope &) = delete;
};
