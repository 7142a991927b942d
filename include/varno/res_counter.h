// Resource counters: the usage of one resource by a group against a limit,
// charged hierarchically (a charge also charges every ancestor and fails if
// any of them would go over its limit). Controllers embed them in their
// per-cgroup state and expose the members as control files.
#pragma once

#include <varno/spinlock.h>
#include <varno/types.h>

// The limit that means "unlimited".
inline constexpr u64 RES_COUNTER_MAX = ~0ULL;

struct res_counter {
	u64 usage; // under lock
	u64 max_usage; // under lock
	u64 limit; // under lock
	u64 soft_limit; // under lock
	u64 failcnt; // under lock: charges that hit the limit
	spinlock_t lock;
	struct res_counter *parent; // null at the top; fixed after init
};

// The members, named for reading.
enum {
	RES_USAGE = 0,
	RES_MAX_USAGE = 1,
	RES_LIMIT = 2,
	RES_FAILCNT = 3,
	RES_SOFT_LIMIT = 4,
};

extern "C" {
// The other fields are expected zeroed by the caller's allocation.
void res_counter_init(struct res_counter *counter, struct res_counter *parent);
// Charges val from the counter up to the top. On a limit: -ENOMEM, the
// failing counter in *limit_fail_at, and nothing charged anywhere.
int res_counter_charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at);
// Charges every level even past its limit; -ENOMEM (and the first failing
// counter) if any level went over.
int res_counter_charge_nofail(struct res_counter *counter, unsigned long val,
			      struct res_counter **limit_fail_at);
// Uncharges from the counter up to, not including, top (null: the end).
// Returns the starting counter's new usage.
u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top, unsigned long val);
u64 res_counter_uncharge(struct res_counter *counter, unsigned long val);
u64 res_counter_read_u64(struct res_counter *counter, int member);
ssize_t res_counter_read(struct res_counter *counter, int member, const char __user *userbuf, size_t nbytes,
			 loff_t *pos, int (*read_strategy)(unsigned long long val, char *buf));
// A limit as a user writes it: "-1" for unlimited, else a size with an
// optional K/M/G suffix, rounded up to whole pages.
int res_counter_memparse_write_strategy(const char *buf, unsigned long long *res);
// Each under the counter's lock with interrupts saved: the limit is set
// only when usage fits under it (else -EBUSY); max_usage goes back to
// usage; excess is usage above the soft limit and margin room below the
// limit, 0 when there is none.
int res_counter_set_limit(struct res_counter *counter, unsigned long long limit);
int res_counter_set_soft_limit(struct res_counter *counter, unsigned long long soft_limit);
void res_counter_reset_max(struct res_counter *counter);
void res_counter_reset_failcnt(struct res_counter *counter);
unsigned long long res_counter_soft_limit_excess(struct res_counter *counter);
unsigned long long res_counter_margin(struct res_counter *counter);
}
