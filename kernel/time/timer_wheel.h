// The timer wheel's data and its bit arithmetic: slot choice, queueing,
// removal, cascading, the expiry walk, slack, rounding and the next-expiry
// search. Locking and the callers' context are timer.cpp's; everything here
// runs with the wheel's lock held and takes the current jiffies value as an
// argument, so that it can be exercised on its own.
#pragma once

#include <varno/compiler.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/types.h>

namespace timer_wheel {

constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1;
constexpr unsigned long TVR_MASK = TVR_SIZE - 1;
// The farthest a timer can be placed: 2^32 - 1 jiffies.
constexpr unsigned long MAX_TVAL = (1UL << (TVR_BITS + 4 * TVN_BITS)) - 1;
// The longest a processor may idle: 2^30 - 1 jiffies.
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;

// The lowest expiry bit that indexes level n (2 to 5: tv2 to tv5).
constexpr unsigned int level_shift(int n) { return TVR_BITS + (n - 2) * TVN_BITS; }
static_assert(level_shift(2) == 8 && level_shift(5) == 26);

} // namespace timer_wheel

struct tvec {
	struct list_head vec[timer_wheel::TVN_SIZE];
};

struct tvec_root {
	struct list_head vec[timer_wheel::TVR_SIZE];
};

struct tvec_base {
	spinlock_t lock; // taken with interrupts off; guards everything below
	struct timer_list *running_timer;
	unsigned long timer_jiffies;
	unsigned long next_timer;
	unsigned long active_timers;
	unsigned long all_timers;
	struct tvec_root tv1;
	struct tvec tv2;
	struct tvec tv3;
	struct tvec tv4;
	struct tvec tv5;
} __aligned(64);

// The flag bits travel in the low bits of timer->base.
static_assert(alignof(struct tvec_base) > TIMER_FLAG_MASK);

namespace timer_wheel {

static inline unsigned long base_bits(const struct timer_list *timer)
{
	return reinterpret_cast<unsigned long>(timer->base);
}
static inline bool is_deferrable(const struct timer_list *timer)
{
	return (base_bits(timer) & TIMER_DEFERRABLE) != 0;
}
static inline bool is_irqsafe(const struct timer_list *timer)
{
	return (base_bits(timer) & TIMER_IRQSAFE) != 0;
}
static inline struct tvec_base *base_of(const struct timer_list *timer)
{
	return reinterpret_cast<struct tvec_base *>(base_bits(timer) & ~TIMER_FLAG_MASK);
}
// Points the timer at `base`, keeping its flags.
static inline void set_base(struct timer_list *timer, struct tvec_base *base)
{
	timer->base = reinterpret_cast<struct tvec_base *>(reinterpret_cast<unsigned long>(base) |
							   (base_bits(timer) & TIMER_FLAG_MASK));
}

static inline struct tvec *level(struct tvec_base *base, int n)
{
	switch (n) {
	case 2:
		return &base->tv2;
	case 3:
		return &base->tv3;
	case 4:
		return &base->tv4;
	default:
		return &base->tv5;
	}
}

// The slot list for `expires` as seen from base->timer_jiffies.
static inline struct list_head *slot_for(struct tvec_base *base, unsigned long expires)
{
	unsigned long idx = expires - base->timer_jiffies;
	if (idx < TVR_SIZE)
		return base->tv1.vec + (expires & TVR_MASK);
	for (int n = 2; n <= 4; n++)
		if (idx < 1UL << level_shift(n + 1))
			return level(base, n)->vec + ((expires >> level_shift(n)) & TVN_MASK);
	if (static_cast<long>(idx) < 0)
		// Already due: the next jiffy processed runs it.
		return base->tv1.vec + (base->timer_jiffies & TVR_MASK);
	if (idx > MAX_TVAL)
		// Beyond the wheel: park it as far out as the wheel reaches; it
		// keeps its expiry and cascades down again until in range.
		expires = base->timer_jiffies + MAX_TVAL;
	return base->tv5.vec + ((expires >> level_shift(5)) & TVN_MASK);
}

static inline void enqueue(struct tvec_base *base, struct timer_list *timer)
{
	list_add_tail(&timer->entry, slot_for(base, timer->expires));
}

// Queues a timer and counts it; an empty wheel first catches up with now.
static inline void internal_add_timer(struct tvec_base *base, struct timer_list *timer, unsigned long now)
{
	if (base->all_timers == 0)
		base->timer_jiffies = now;
	enqueue(base, timer);
	if (!is_deferrable(timer)) {
		if (base->active_timers++ == 0 || time_before(timer->expires, base->next_timer))
			base->next_timer = timer->expires;
	}
	base->all_timers++;
}

static inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct list_head *entry = &timer->entry;
	__list_del(entry->prev, entry->next);
	if (clear_pending)
		entry->next = nullptr;
	entry->prev = LIST_POISON2;
}

static inline void account_removal(struct tvec_base *base, struct timer_list *timer, unsigned long now)
{
	if (!is_deferrable(timer))
		base->active_timers--;
	base->all_timers--;
	if (base->all_timers == 0)
		base->timer_jiffies = now;
}

// Removes a pending timer; 0 when it was not pending.
static inline int detach_if_pending(struct timer_list *timer, struct tvec_base *base, bool clear_pending,
				    unsigned long now)
{
	if (!timer_pending(timer))
		return 0;
	detach_timer(timer, clear_pending);
	if (!is_deferrable(timer) && timer->expires == base->next_timer)
		base->next_timer = base->timer_jiffies;
	account_removal(base, timer, now);
	return 1;
}

// Re-sorts the timers of one slot of a higher level against the current
// timer_jiffies; returns the slot number. The counters do not change.
// `wrong_wheel` is called for a timer that does not belong to this wheel.
template <typename OnWrongWheel>
static inline int cascade(struct tvec_base *base, struct tvec *tv, int index, OnWrongWheel wrong_wheel)
{
	struct list_head moved;
	list_replace_init(tv->vec + index, &moved);
	while (!list_empty(&moved)) {
		struct timer_list *timer = list_entry(moved.next, struct timer_list, entry);
		__list_del(timer->entry.prev, timer->entry.next);
		if (base_of(timer) != base)
			wrong_wheel(timer);
		enqueue(base, timer);
	}
	return index;
}

static inline int level_index(unsigned long timer_jiffies, int n)
{
	return static_cast<int>((timer_jiffies >> level_shift(n)) & TVN_MASK);
}

// Runs the expired timers of a wheel up to jiffy `ops.now()`. The Ops type
// supplies the lock handling around each callback:
//   now()                 the current jiffies value
//   run(timer, fn, data, irqsafe)  called with the timer unlinked and
//                         running_timer set; drops and retakes the lock
//   wrong_wheel(timer)    a cascaded timer belongs elsewhere
template <typename Ops>
static inline void run_timers(struct tvec_base *base, Ops &ops)
{
	if (base->all_timers == 0) {
		// An idle wheel jumps to now instead of walking the gap.
		base->timer_jiffies = ops.now();
		return;
	}
	while (time_after_eq(ops.now(), base->timer_jiffies)) {
		int index = static_cast<int>(base->timer_jiffies & TVR_MASK);
		auto wrong = [&ops](struct timer_list *t) { ops.wrong_wheel(t); };
		if (!index && !cascade(base, &base->tv2, level_index(base->timer_jiffies, 2), wrong) &&
		    !cascade(base, &base->tv3, level_index(base->timer_jiffies, 3), wrong) &&
		    !cascade(base, &base->tv4, level_index(base->timer_jiffies, 4), wrong))
			cascade(base, &base->tv5, level_index(base->timer_jiffies, 5), wrong);

		++base->timer_jiffies;
		struct list_head work_list;
		list_replace_init(base->tv1.vec + index, &work_list);
		while (!list_empty(&work_list)) {
			struct timer_list *timer = list_entry(work_list.next, struct timer_list, entry);
			void (*fn)(unsigned long) = timer->function;
			unsigned long data = timer->data;
			bool irqsafe = is_irqsafe(timer);

			base->running_timer = timer;
			detach_timer(timer, true);
			account_removal(base, timer, ops.now());
			ops.run(timer, fn, data, irqsafe);
		}
	}
	base->running_timer = nullptr;
}

// The expiry after slack: no earlier than asked, no later than the limit,
// with as many low zero bits as the window allows.
static inline unsigned long apply_slack(const struct timer_list *timer, unsigned long expires, unsigned long now)
{
	unsigned long expires_limit;
	if (timer->slack >= 0) {
		expires_limit = expires + static_cast<unsigned long>(timer->slack);
	} else {
		long delta = static_cast<long>(expires - now);
		if (delta < 256)
			return expires;
		expires_limit = expires + static_cast<unsigned long>(delta / 256);
	}
	unsigned long mask = expires ^ expires_limit;
	if (mask == 0)
		return expires;
	int bit = 63 - __builtin_clzl(mask);
	mask = (1UL << bit) - 1;
	return expires_limit & ~mask;
}

// Rounds j to a whole second, skewed by 3 jiffies per processor; j itself
// when the result would not lie in the future.
static inline unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up, unsigned long now)
{
	unsigned long original = j;
	j += static_cast<unsigned long>(cpu) * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= static_cast<unsigned long>(cpu) * 3;
	return time_after(j, now) ? j : original;
}

// The earliest expiry of a non-deferrable timer, searched level by level;
// timer_jiffies + NEXT_TIMER_MAX_DELTA when there is none.
static inline unsigned long next_timer_interrupt(struct tvec_base *base)
{
	unsigned long timer_jiffies = base->timer_jiffies;
	unsigned long expires = timer_jiffies + NEXT_TIMER_MAX_DELTA;
	bool found = false;

	int index = static_cast<int>(timer_jiffies & TVR_MASK);
	int slot = index;
	do {
		struct timer_list *nte;
		list_for_each_entry(nte, base->tv1.vec + slot, entry) {
			if (is_deferrable(nte))
				continue;
			found = true;
			expires = nte->expires;
			// Past a cascade point an earlier timer may still come down.
			if (!index || slot < index)
				goto cascade;
			return expires;
		}
		slot = (slot + 1) & static_cast<int>(TVR_MASK);
	} while (slot != index);

cascade:
	if (index)
		timer_jiffies += TVR_SIZE - index;
	timer_jiffies >>= TVR_BITS;

	for (int n = 2; n <= 5; n++) {
		struct tvec *varp = level(base, n);
		index = slot = static_cast<int>(timer_jiffies & TVN_MASK);
		do {
			struct timer_list *nte;
			list_for_each_entry(nte, varp->vec + slot, entry) {
				if (is_deferrable(nte))
					continue;
				found = true;
				if (time_before(nte->expires, expires))
					expires = nte->expires;
			}
			if (found) {
				if (!index || slot < index)
					break;
				return expires;
			}
			slot = (slot + 1) & static_cast<int>(TVN_MASK);
		} while (slot != index);

		if (index)
			timer_jiffies += TVN_SIZE - index;
		timer_jiffies >>= TVN_BITS;
	}
	return expires;
}

// Empties every list and restarts the counters at `now`.
static inline void init_wheel(struct tvec_base *base, unsigned long now)
{
	for (auto &l : base->tv1.vec)
		INIT_LIST_HEAD(&l);
	for (int n = 2; n <= 5; n++)
		for (auto &l : level(base, n)->vec)
			INIT_LIST_HEAD(&l);
	base->running_timer = nullptr;
	base->timer_jiffies = now;
	base->next_timer = now;
	base->active_timers = 0;
	base->all_timers = 0;
}

} // namespace timer_wheel
