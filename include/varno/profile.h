// Kernel profiling: a histogram of where kernel code spends its time, in
// buckets of 2^prof_shift bytes of text, read and reset through
// /proc/profile; and the notifier chains that follow task exit, task
// freeing and unmapping.
#pragma once

#include <varno/types.h>

struct notifier_block;
struct pt_regs;
struct task_struct;

// Kinds of profiling (prof_on) and of samples.
constexpr int CPU_PROFILING = 1;
constexpr int SCHED_PROFILING = 2;
constexpr int SLEEP_PROFILING = 3;
constexpr int KVM_PROFILING = 4;

// Chains of profile_event_register.
enum profile_type {
	PROFILE_TASK_EXIT,
	PROFILE_MUNMAP,
};

// What a "profile=" option asks for.
struct profile_option {
	int prof_on;  // 0: profiling stays off
	long shift;   // the bucket size is 2^shift bytes
	bool sleep;   // "sleep": asked for, not available
	bool refused; // a shift that leaves no whole bucket of text
};

// One entry of a processor's hit cache: hits waiting to be added to a
// bucket of the shared histogram.
struct profile_hit_entry {
	u32 pc; // bucket number
	u32 hits;
};
// A cache fills one page, searched in groups of eight entries.
inline constexpr unsigned int NR_PROFILE_HIT = 4096 / sizeof(struct profile_hit_entry);
inline constexpr unsigned int NR_PROFILE_GRP = NR_PROFILE_HIT / 64;
static_assert(NR_PROFILE_HIT == 512 && NR_PROFILE_GRP == 8);

extern "C" {
extern int prof_on;

// Adds the hits to the cache entry of bucket pc, or to a free entry, by
// open addressing in groups; false when the cache is full and holds no
// entry for pc.
bool profile_hit_cache_add(struct profile_hit_entry *hits, u32 pc, unsigned int nr_hits);

// Parses the option's value for a text of text_bytes bytes. A negative
// shift, or one under which the text holds no whole bucket, is refused
// and leaves profiling off.
void profile_parse_option(const char *str, unsigned long text_bytes, struct profile_option *opt);
// Buckets of 2^shift bytes in text_bytes of text; 0 for a shift that is
// negative or too large to leave one whole bucket.
unsigned long profile_buckets(unsigned long text_bytes, long shift);
// The bucket of a sample offset_from_stext bytes into the text: samples
// beyond its end count in the last bucket.
unsigned long profile_bucket(unsigned long offset_from_stext, long shift, unsigned long buckets);

int profile_init(void);
// The profile= option's parser, also run by writes to /sys/kernel/profiling;
// and /proc/profile with the per-processor hit caches.
int profile_setup(char *str);
int create_proc_profile(void);
void profile_hits(int type, void *ip, unsigned int nr_hits);
// Records the interrupted code address of a tick, when profiling is on.
void profile_tick(int type);
void create_prof_cpu_mask(void);

int profile_event_register(enum profile_type type, struct notifier_block *n);
int profile_event_unregister(enum profile_type type, struct notifier_block *n);
int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
void profile_task_exit(struct task_struct *task);
int profile_handoff_task(struct task_struct *task);
void profile_munmap(unsigned long addr);
}

// One hit at ip; the call is made only while that kind of profiling runs.
static inline void profile_hit(int type, void *ip)
{
	if (__builtin_expect(__atomic_load_n(&prof_on, __ATOMIC_RELAXED) == type, 0))
		profile_hits(type, ip, 1);
}
