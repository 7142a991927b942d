// The "timer_list" text: every online processor's high-resolution timer
// bases with their pending timers and per-processor state, then the
// broadcast device and every tick device. The same text goes to the kernel
// log on request (SysRq).
#include <varno/stdarg.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>

#include "tick-internal.h"
#include "timer_text.h"

extern "C" void timer_text_printf(struct timer_text_sink *m, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	m->write(m->ctx, buf, static_cast<size_t>(len));
}

extern "C" void timer_text_symbol(struct timer_text_sink *m, const void *addr)
{
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(reinterpret_cast<unsigned long>(addr), symname) < 0)
		timer_text_printf(m, "<%pK>", addr);
	else
		timer_text_printf(m, "%s", symname);
}

static void print_timer(struct timer_text_sink *m, const struct hrtimer *taddr, const struct hrtimer *timer, int idx,
			u64 now)
{
	char tmp[16 + 1];
	timer_text_printf(m, " #%d: ", idx);
	timer_text_symbol(m, taddr);
	timer_text_printf(m, ", ");
	timer_text_symbol(m, reinterpret_cast<const void *>(timer->function));
	timer_text_printf(m, ", S:%02lx", timer->state);
	timer_text_printf(m, ", ");
	timer_text_symbol(m, timer->start_site);
	memcpy(tmp, timer->start_comm, 16);
	tmp[16] = '\0';
	timer_text_printf(m, ", %s/%d", tmp, timer->start_pid);
	timer_text_printf(m, "\n");
	ktime_t soft = hrtimer_get_softexpires(timer);
	ktime_t hard = hrtimer_get_expires(timer);
	timer_text_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
			  static_cast<unsigned long long>(soft), static_cast<unsigned long long>(hard),
			  static_cast<long long>(soft - static_cast<s64>(now)),
			  static_cast<long long>(hard - static_cast<s64>(now)));
}

// The i-th timer is found afresh under the lock for each i and printed
// from a copy without it: quadratic, but printing under the lock would
// hold up the processor's timers.
static void print_active_timers(struct timer_text_sink *m, struct hrtimer_clock_base *base, u64 now)
{
	for (int next = 0;; next++) {
		struct hrtimer tmp;
		struct hrtimer *timer;
		{
			RawSpinLockIrqSaveGuard guard(base->cpu_base->lock);
			struct timerqueue_node *curr = timerqueue_getnext(&base->active);
			for (int i = 0; curr && i < next; i++)
				curr = timerqueue_iterate_next(curr);
			if (!curr)
				return;
			timer = container_of(curr, struct hrtimer, node);
			tmp = *timer;
		}
		print_timer(m, timer, &tmp, next, now);
	}
}

static void print_base(struct timer_text_sink *m, struct hrtimer_clock_base *base, u64 now)
{
	timer_text_printf(m, "  .base:       %pK\n", base);
	timer_text_printf(m, "  .index:      %d\n", base->index);
	timer_text_printf(m, "  .resolution: %llu nsecs\n", static_cast<unsigned long long>(base->resolution));
	timer_text_printf(m, "  .get_time:   ");
	timer_text_symbol(m, reinterpret_cast<const void *>(base->get_time));
	timer_text_printf(m, "\n");
	timer_text_printf(m, "  .offset:     %llu nsecs\n", static_cast<unsigned long long>(base->offset));
	timer_text_printf(m, "active timers:\n");
	print_active_timers(m, base, now);
}

static void print_field_ns(struct timer_text_sink *m, const char *name, ktime_t v)
{
	timer_text_printf(m, "  .%-15s: %llu nsecs\n", name, static_cast<unsigned long long>(v));
}

static void print_field(struct timer_text_sink *m, const char *name, unsigned long long v)
{
	timer_text_printf(m, "  .%-15s: %llu\n", name, v);
}

static void print_cpu(struct timer_text_sink *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	timer_text_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		timer_text_printf(m, " clock %d:\n", i);
		print_base(m, &cpu_base->clock_base[i], now);
	}
	print_field_ns(m, "expires_next", cpu_base->expires_next);
	print_field(m, "hres_active", static_cast<unsigned long long>(cpu_base->hres_active));
	print_field(m, "nr_events", cpu_base->nr_events);
	print_field(m, "nr_retries", cpu_base->nr_retries);
	print_field(m, "nr_hangs", cpu_base->nr_hangs);
	print_field_ns(m, "max_hang_time", cpu_base->max_hang_time);

	const struct tick_sched *ts = tick_get_tick_sched(cpu);
	print_field(m, "nohz_mode", ts->nohz_mode);
	print_field_ns(m, "last_tick", ts->last_tick);
	print_field(m, "tick_stopped", static_cast<unsigned long long>(ts->tick_stopped));
	print_field(m, "idle_jiffies", ts->idle_jiffies);
	print_field(m, "idle_calls", ts->idle_calls);
	print_field(m, "idle_sleeps", ts->idle_sleeps);
	print_field_ns(m, "idle_entrytime", ts->idle_entrytime);
	print_field_ns(m, "idle_waketime", ts->idle_waketime);
	print_field_ns(m, "idle_exittime", ts->idle_exittime);
	print_field_ns(m, "idle_sleeptime", ts->idle_sleeptime);
	print_field_ns(m, "iowait_sleeptime", ts->iowait_sleeptime);
	print_field(m, "last_jiffies", ts->last_jiffies);
	print_field(m, "next_jiffies", ts->next_jiffies);
	print_field_ns(m, "idle_expires", ts->idle_expires);
	timer_text_printf(m, "jiffies: %llu\n", static_cast<unsigned long long>(jiffies));
	timer_text_printf(m, "\n");
}

static void print_tickdevice(struct timer_text_sink *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev;
	timer_text_printf(m, "Tick Device: mode:     %d\n", td->mode);
	if (cpu < 0)
		timer_text_printf(m, "Broadcast device\n");
	else
		timer_text_printf(m, "Per CPU device: %d\n", cpu);
	timer_text_printf(m, "Clock Event Device: ");
	if (!dev) {
		timer_text_printf(m, "<NULL>\n");
		return;
	}
	timer_text_printf(m, "%s\n", dev->name);
	timer_text_printf(m, " max_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->max_delta_ns));
	timer_text_printf(m, " min_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->min_delta_ns));
	timer_text_printf(m, " mult:           %u\n", dev->mult);
	timer_text_printf(m, " shift:          %u\n", dev->shift);
	timer_text_printf(m, " mode:           %d\n", dev->mode);
	timer_text_printf(m, " next_event:     %lld nsecs\n", static_cast<long long>(dev->next_event));
	timer_text_printf(m, " set_next_event: ");
	timer_text_symbol(m, reinterpret_cast<const void *>(dev->set_next_event));
	timer_text_printf(m, "\n");
	timer_text_printf(m, " set_mode:       ");
	timer_text_symbol(m, reinterpret_cast<const void *>(dev->set_mode));
	timer_text_printf(m, "\n");
	timer_text_printf(m, " event_handler:  ");
	timer_text_symbol(m, reinterpret_cast<const void *>(dev->event_handler));
	timer_text_printf(m, "\n");
	timer_text_printf(m, " retries:        %lu\n", dev->retries);
	timer_text_printf(m, "\n");
}

// One record of the file: a header (cpu -1) or a processor's section, of
// the timer pass or the tick-device pass.
static void timer_list_show_record(struct timer_text_sink *m, int cpu, bool second_pass, u64 now)
{
	if (!second_pass) {
		if (cpu < 0) {
			timer_text_printf(m, "Timer List Version: v0.7\n");
			timer_text_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
			timer_text_printf(m, "now at %lld nsecs\n", static_cast<long long>(now));
			timer_text_printf(m, "\n");
		} else {
			print_cpu(m, cpu, now);
		}
		return;
	}
	if (cpu < 0) {
		print_tickdevice(m, tick_get_broadcast_device(), -1);
		timer_text_printf(m, "tick_broadcast_mask: %08lx\n", cpumask_bits(tick_get_broadcast_mask())[0]);
		timer_text_printf(m, "tick_broadcast_oneshot_mask: %08lx\n",
				  cpumask_bits(tick_get_broadcast_oneshot_mask())[0]);
		timer_text_printf(m, "\n");
	} else {
		print_tickdevice(m, tick_get_device(cpu), cpu);
	}
}

// Moves the iterator offset records on: to the next online processor,
// past the last one from the timer pass to the tick-device pass's header,
// and past the last one of that pass to the end (false).
static bool timer_list_move_iter(struct timer_list_iter *iter, long offset)
{
	for (; offset > 0; offset--) {
		unsigned int next = cpumask_next(iter->cpu, cpu_online_mask);
		if (next < static_cast<unsigned int>(nr_cpu_ids)) {
			iter->cpu = static_cast<int>(next);
			continue;
		}
		if (iter->second_pass)
			return false;
		iter->cpu = -1;
		iter->second_pass = true;
	}
	return true;
}

extern "C" bool timer_list_start_iter(struct timer_list_iter *iter, long pos)
{
	// One time for the whole text, taken when reading starts from the top,
	// so that every relative time of one read is measured from the same
	// instant.
	if (pos == 0)
		iter->now = static_cast<u64>(ktime_get());
	iter->cpu = -1;
	iter->second_pass = false;
	return timer_list_move_iter(iter, pos);
}

extern "C" bool timer_list_next_iter(struct timer_list_iter *iter)
{
	return timer_list_move_iter(iter, 1);
}

extern "C" void timer_list_show_iter(struct timer_text_sink *m, const struct timer_list_iter *iter)
{
	timer_list_show_record(m, iter->cpu, iter->second_pass, iter->now);
}

extern "C" void timer_list_show_all(struct timer_text_sink *m)
{
	struct timer_list_iter iter;
	for (bool more = timer_list_start_iter(&iter, 0); more; more = timer_list_next_iter(&iter))
		timer_list_show_iter(m, &iter);
}

static void printk_sink(void *, const char *text, size_t len)
{
	printk("%.*s", static_cast<int>(len), text);
}

extern "C" void sysrq_timer_list_show(void)
{
	struct timer_text_sink m = {printk_sink, nullptr};
	timer_list_show_all(&m);
}
