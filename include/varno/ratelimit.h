// Message rate limiting: at most `burst` messages per `interval` jiffies.
#pragma once

#include <varno/compiler.h>
#include <varno/jiffies.h>
#include <varno/spinlock_types.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	raw_spinlock_t lock; // guards the fields below
	int interval;        // jiffies; 0 disables limiting
	int burst;           // messages allowed per interval
	int printed;
	int missed;
	unsigned long begin; // jiffies at the start of the interval, 0 for none
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                      \
	{__RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                    \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

extern "C" {
// 1 when the caller may print, 0 when it should stay silent. Never waits:
// callable from any context.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	rs->lock.raw_lock.head_tail = 0;
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
}

#define __ratelimit(state) ___ratelimit(state, __func__)

// printk through the shared printk rate-limit state.
extern "C" struct ratelimit_state printk_ratelimit_state;
extern "C" int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)

// printk limited per call site, with the default interval and burst.
#define printk_ratelimited(fmt, ...)                                               \
	({                                                                         \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,     \
					      DEFAULT_RATELIMIT_BURST);            \
		if (__ratelimit(&_rs))                                             \
			printk(fmt, ##__VA_ARGS__);                                \
	})

#define pr_emerg_ratelimited(fmt, ...) printk_ratelimited(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert_ratelimited(fmt, ...) printk_ratelimited(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit_ratelimited(fmt, ...) printk_ratelimited(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
