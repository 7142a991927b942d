// Timer statistics: who armed the timers that expired, collected while
// switched on through the "timer_stats" file. Armed timers remember their
// starting site, task name and pid only while collection is on.
#pragma once

#include <asm/current.h>
#include <varno/compiler.h>
#include <varno/hrtimer.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/timer.h>

extern "C" {
extern int timer_stats_active;
}

// Start info of either kind of timer (both carry the same three fields).
template <typename Timer>
static inline void timer_stats_set_start_info(Timer *timer, void *site)
{
	if (likely(!READ_ONCE(timer_stats_active)) || timer->start_site)
		return;
	timer->start_site = site;
	memcpy(timer->start_comm, current->comm, sizeof(timer->start_comm));
	timer->start_pid = current->pid;
}

template <typename Timer>
static inline void timer_stats_clear_start_info(Timer *timer)
{
	timer->start_site = nullptr;
}

// The initial state: no start info.
template <typename Timer>
static inline void timer_stats_init_start_info(Timer *timer)
{
	timer->start_site = nullptr;
	timer->start_pid = -1;
	memset(timer->start_comm, 0, sizeof(timer->start_comm));
}

#define timer_stats_timer_set_start_info(timer) timer_stats_set_start_info((timer), __builtin_return_address(0))
#define timer_stats_hrtimer_set_start_info(timer) timer_stats_set_start_info((timer), __builtin_return_address(0))
#define timer_stats_timer_clear_start_info(timer) timer_stats_clear_start_info(timer)
#define timer_stats_hrtimer_clear_start_info(timer) timer_stats_clear_start_info(timer)

// Records an expiry of a timer-wheel timer with start info.
static inline void timer_stats_account_timer(struct timer_list *timer, void (*fn)(unsigned long))
{
	if (likely(!timer->start_site))
		return;
	timer_stats_update_stats(timer, timer->start_pid, timer->start_site, reinterpret_cast<void *>(fn),
				 timer->start_comm, (reinterpret_cast<unsigned long>(timer->base) & TIMER_DEFERRABLE) ? 1 : 0);
}

static inline void timer_stats_account_hrtimer(struct hrtimer *timer)
{
	if (likely(!timer->start_site))
		return;
	timer_stats_update_stats(timer, timer->start_pid, timer->start_site, reinterpret_cast<void *>(timer->function),
				 timer->start_comm, 0);
}
