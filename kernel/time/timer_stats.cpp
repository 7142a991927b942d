// Timer statistics: how often each timer expired, keyed by timer, starting
// site, expiry function and starting pid, collected while switched on.
//
// Entries are written completely before they are linked into their hash
// chain and never unlinked during a collection, so readers walk the chains
// without a lock; inserters serialise on table_lock.
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

#include "timer_text.h"

namespace {

constexpr unsigned long MAX_ENTRIES = 1024;
constexpr unsigned long MAX_ENTRIES_BITS = 10;
static_assert(1UL << MAX_ENTRIES_BITS == MAX_ENTRIES);
constexpr unsigned long TSTAT_HASH_SIZE = MAX_ENTRIES / 2;
constexpr unsigned int TIMER_STATS_FLAG_DEFERRABLE = 0x1;

struct entry {
	struct entry *next; // hash chain
	void *timer;
	void *start_func;
	void *expire_func;
	pid_t pid;
	unsigned long count;
	unsigned int timer_flag;
	char comm[16 + 1];
};

// Guarded by table_lock for insertion; see the top of the file for readers.
constinit struct entry entries[MAX_ENTRIES];
constinit struct entry *tstat_hash_table[TSTAT_HASH_SIZE];
unsigned long nr_entries;
atomic_t overflow_count;
ktime_t time_start, time_stop;

DEFINE_RAW_SPINLOCK(table_lock);
// Serialises switching and reading.
DEFINE_MUTEX(show_mutex);

unsigned long tstat_hashentry(const struct entry *e)
{
	unsigned long h = reinterpret_cast<unsigned long>(e->timer) ^ reinterpret_cast<unsigned long>(e->start_func) ^
			  reinterpret_cast<unsigned long>(e->expire_func) ^ static_cast<unsigned long>(e->pid);
	return h & (TSTAT_HASH_SIZE - 1);
}

bool match_entries(const struct entry *a, const struct entry *b)
{
	return a->timer == b->timer && a->start_func == b->start_func && a->expire_func == b->expire_func &&
	       a->pid == b->pid;
}

void reset_entries()
{
	nr_entries = 0;
	memset(entries, 0, sizeof(entries));
	memset(tstat_hash_table, 0, sizeof(tstat_hash_table));
	atomic_set(&overflow_count, 0);
}

// The entry for the key, made if there is room; null when full.
struct entry *tstat_lookup(const struct entry *entry, const char *comm)
{
	struct entry **head = &tstat_hash_table[tstat_hashentry(entry)];
	for (struct entry *curr = *head; curr; curr = curr->next)
		if (match_entries(curr, entry))
			return curr;

	RawSpinLockGuard guard(table_lock);
	// Someone may have made it meanwhile.
	for (struct entry *curr = *head; curr; curr = curr->next)
		if (match_entries(curr, entry))
			return curr;
	if (nr_entries >= MAX_ENTRIES)
		return nullptr;
	struct entry *curr = &entries[nr_entries++];
	*curr = *entry;
	curr->count = 0;
	curr->next = nullptr;
	memcpy(curr->comm, comm, 16);
	curr->comm[16] = '\0';
	// Complete before it becomes visible to lock-free readers.
	smp_mb();
	while (*head)
		head = &(*head)->next;
	*head = curr;
	return curr;
}

} // namespace

DEFINE_PER_CPU(raw_spinlock_t, tstats_lookup_lock);

extern "C" {
int timer_stats_active;
}

extern "C" void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm,
					 unsigned int timer_flag)
{
	if (!READ_ONCE(timer_stats_active))
		return;
	raw_spinlock_t *lock = this_cpu_ptr(&tstats_lookup_lock);
	RawSpinLockIrqSaveGuard guard(*lock);
	if (!READ_ONCE(timer_stats_active))
		return;
	struct entry input = {};
	input.timer = timer;
	input.start_func = startf;
	input.expire_func = timerf;
	input.pid = pid;
	input.timer_flag = timer_flag;
	struct entry *e = tstat_lookup(&input, comm);
	if (e)
		e->count++;
	else
		atomic_inc(&overflow_count);
}

extern "C" void init_timer_stats(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		raw_spin_lock_init(&per_cpu(tstats_lookup_lock, cpu));
}

// Waits until no update that saw collection on is still running.
static void sync_access()
{
	int cpu;
	for_each_online_cpu(cpu) {
		RawSpinLockIrqSaveGuard guard(per_cpu(tstats_lookup_lock, cpu));
	}
}

extern "C" void timer_stats_show(struct timer_text_sink *m)
{
	MutexGuard guard(show_mutex);
	if (timer_stats_active)
		time_stop = ktime_get();

	ktime_t period = time_stop - time_start;
	long secs = static_cast<long>(period / NSEC_PER_SEC);
	long ms = static_cast<long>(period % NSEC_PER_SEC) / 1000000;

	timer_text_printf(m, "Timer Stats Version: v0.3\n");
	timer_text_printf(m, "Sample period: %ld.%03ld s\n", secs, ms);
	if (atomic_read(&overflow_count))
		timer_text_printf(m, "Overflow: %d entries\n", atomic_read(&overflow_count));
	timer_text_printf(m, "Collection: %s\n", timer_stats_active ? "active" : "inactive");

	long events = 0;
	for (unsigned long i = 0; i < nr_entries; i++) {
		struct entry *e = &entries[i];
		if (e->timer_flag & TIMER_STATS_FLAG_DEFERRABLE)
			timer_text_printf(m, "%4luD, %5d %-16s ", e->count, e->pid, e->comm);
		else
			timer_text_printf(m, " %4lu, %5d %-16s ", e->count, e->pid, e->comm);
		timer_text_symbol(m, e->start_func);
		timer_text_printf(m, " (");
		timer_text_symbol(m, e->expire_func);
		timer_text_printf(m, ")\n");
		events += static_cast<long>(e->count);
	}

	ms += secs * 1000;
	if (!ms)
		ms = 1;
	if (events && period >= NSEC_PER_SEC)
		timer_text_printf(m, "%ld total events, %ld.%03ld events/sec\n", events, events * 1000 / ms,
				  (events * 1000000 / ms) % 1000);
	else
		timer_text_printf(m, "%ld total events\n", events);
}

extern "C" ssize_t timer_stats_write(const char *buf, size_t count, long offset)
{
	if (!timer_stats_write_fits(count, offset))
		return -EINVAL;
	char ctl[TIMER_STATS_WRITE_LEN];
	memcpy(ctl, buf, sizeof(ctl));

	MutexGuard guard(show_mutex);
	switch (ctl[0]) {
	case '0':
		if (timer_stats_active) {
			WRITE_ONCE(timer_stats_active, 0);
			time_stop = ktime_get();
			sync_access();
		}
		break;
	case '1':
		if (!timer_stats_active) {
			reset_entries();
			time_start = ktime_get();
			smp_mb();
			WRITE_ONCE(timer_stats_active, 1);
		}
		break;
	default:
		return -EINVAL;
	}
	return static_cast<ssize_t>(count);
}
