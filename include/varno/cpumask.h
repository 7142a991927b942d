// Processor sets: 512-bit maps, the system's processor maps and the walks
// over them.
//
// Walks stop at nr_cpu_ids (the possible processor numbers found at boot);
// the text forms and whole-set operations cover all NR_CPUS bits, so a
// printed mask is always 16 groups of 8 hexadecimal digits.
#pragma once

#include <varno/bitmap.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
};
typedef struct cpumask cpumask_t;
static_assert(sizeof(struct cpumask) == 64);

// Masks live where they are declared: no separately allocated masks.
typedef struct cpumask cpumask_var_t[1];

// Whole-set operations and the text forms cover every bit.
constexpr unsigned int nr_cpumask_bits = NR_CPUS;

extern "C" {
// One more than the highest possible processor number.
extern int nr_cpu_ids;

// The system's processor maps (read-only; change them with set_cpu_*).
extern const struct cpumask *const cpu_possible_mask;
extern const struct cpumask *const cpu_online_mask;
extern const struct cpumask *const cpu_present_mask;
extern const struct cpumask *const cpu_active_mask;

// All 512 bits set.
extern const unsigned long cpu_all_bits[BITS_TO_LONGS(NR_CPUS)];
// Row 0 empty, row r (1-64) with only bit r - 1 set: single-processor masks
// are read out of it (see get_cpu_mask).
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void init_cpu_present(const struct cpumask *src);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);
void setup_nr_cpu_ids(void);

// The next processor after n in both masks; >= nr_cpu_ids when none.
int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b);
// The first processor of the mask other than cpu; >= nr_cpu_ids when none.
int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
// First and next set bit over all 512 bits (512 when none).
int __first_cpu(const cpumask_t *srcp);
int __next_cpu(int n, const cpumask_t *srcp);
// Next set bit within nr_cpu_ids bits, capped at nr_cpu_ids.
int __next_cpu_nr(int n, const cpumask_t *srcp);
// Sets the i-th processor for spreading work, those of numa_node first.
int cpumask_set_cpu_local_first(int i, int numa_node, struct cpumask *dst);
}

#define cpu_all_mask (reinterpret_cast<const struct cpumask *>(cpu_all_bits))
#define CPU_MASK_NONE {{0}}

static inline unsigned long *cpumask_bits(struct cpumask *m) { return m->bits; }
static inline const unsigned long *cpumask_bits(const struct cpumask *m) { return m->bits; }

static inline unsigned int cpumask_size() { return sizeof(struct cpumask); }

// The mask of processor cpu alone, read out of cpu_bit_bitmap: the row with
// the right bit in word 0, moved back by cpu / 64 words, so that the words
// before it come from the zeros at the end of the previous row.
static inline const struct cpumask *get_cpu_mask(unsigned int cpu)
{
	const unsigned long *p = cpu_bit_bitmap[1 + cpu % BITS_PER_LONG];
	p -= cpu / BITS_PER_LONG;
	return reinterpret_cast<const struct cpumask *>(p);
}
static inline const struct cpumask *cpumask_of(unsigned int cpu) { return get_cpu_mask(cpu); }

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	set_bit(cpu, dstp->bits);
}

static inline void cpumask_clear_cpu(int cpu, struct cpumask *dstp)
{
	clear_bit(cpu, dstp->bits);
}

static inline bool cpumask_test_cpu(int cpu, const struct cpumask *mask)
{
	return test_bit(cpu, mask->bits);
}

static inline bool cpumask_test_and_set_cpu(int cpu, struct cpumask *mask)
{
	return test_and_set_bit(cpu, mask->bits);
}

static inline bool cpumask_test_and_clear_cpu(int cpu, struct cpumask *mask)
{
	return test_and_clear_bit(cpu, mask->bits);
}

static inline void cpumask_setall(struct cpumask *dstp) { bitmap_fill(dstp->bits, nr_cpumask_bits); }
static inline void cpumask_clear(struct cpumask *dstp) { bitmap_zero(dstp->bits, nr_cpumask_bits); }

static inline int cpumask_and(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_and(dst->bits, a->bits, b->bits, nr_cpumask_bits);
}

static inline void cpumask_or(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_or(dst->bits, a->bits, b->bits, nr_cpumask_bits);
}

static inline void cpumask_xor(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
	bitmap_xor(dst->bits, a->bits, b->bits, nr_cpumask_bits);
}

static inline int cpumask_andnot(struct cpumask *dst, const struct cpumask *a,
				 const struct cpumask *b)
{
	return bitmap_andnot(dst->bits, a->bits, b->bits, nr_cpumask_bits);
}

static inline void cpumask_complement(struct cpumask *dst, const struct cpumask *src)
{
	bitmap_complement(dst->bits, src->bits, nr_cpumask_bits);
}

static inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_equal(a->bits, b->bits, nr_cpumask_bits);
}

static inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_intersects(a->bits, b->bits, nr_cpumask_bits);
}

static inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
	return bitmap_subset(a->bits, b->bits, nr_cpumask_bits);
}

static inline bool cpumask_empty(const struct cpumask *m) { return bitmap_empty(m->bits, nr_cpumask_bits); }
static inline bool cpumask_full(const struct cpumask *m) { return bitmap_full(m->bits, nr_cpumask_bits); }
static inline unsigned int cpumask_weight(const struct cpumask *m)
{
	return static_cast<unsigned int>(bitmap_weight(m->bits, nr_cpumask_bits));
}

static inline void cpumask_copy(struct cpumask *dst, const struct cpumask *src)
{
	bitmap_copy(dst->bits, src->bits, nr_cpumask_bits);
}

static inline unsigned int cpumask_first(const struct cpumask *m)
{
	return static_cast<unsigned int>(find_first_bit(m->bits, nr_cpumask_bits));
}

// The next processor after n (n = -1 starts at 0).
static inline unsigned int cpumask_next(int n, const struct cpumask *m)
{
	return static_cast<unsigned int>(find_next_bit(m->bits, nr_cpumask_bits, n + 1));
}

static inline unsigned int cpumask_next_zero(int n, const struct cpumask *m)
{
	return static_cast<unsigned int>(find_next_zero_bit(m->bits, nr_cpumask_bits, n + 1));
}

static inline unsigned int cpumask_first_and(const struct cpumask *a, const struct cpumask *b)
{
	return static_cast<unsigned int>(cpumask_next_and(-1, a, b));
}

static inline unsigned int cpumask_any(const struct cpumask *srcp) { return cpumask_first(srcp); }
#define cpumask_any_and(a, b) cpumask_first_and((a), (b))

// Whether a walk's processor number is still a valid one; the walks
// below accept signed and unsigned counters alike.
template <typename T>
static inline bool cpu_below_nr_cpu_ids(T cpu)
{
	return static_cast<long>(cpu) < static_cast<long>(nr_cpu_ids);
}

#define for_each_cpu(cpu, mask)                                                    \
	for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), cpu_below_nr_cpu_ids(cpu);)
#define for_each_cpu_not(cpu, mask)                                                \
	for ((cpu) = -1; (cpu) = cpumask_next_zero((cpu), (mask)), cpu_below_nr_cpu_ids(cpu);)
#define for_each_cpu_and(cpu, a, b)                                                \
	for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (a), (b)), cpu_below_nr_cpu_ids(cpu);)

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_online_cpus() cpumask_weight(cpu_online_mask)
#define num_present_cpus() cpumask_weight(cpu_present_mask)
#define num_active_cpus() cpumask_weight(cpu_active_mask)
#define cpu_possible(cpu) cpumask_test_cpu((cpu), cpu_possible_mask)
#define cpu_online(cpu) cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_present(cpu) cpumask_test_cpu((cpu), cpu_present_mask)
#define cpu_active(cpu) cpumask_test_cpu((cpu), cpu_active_mask)

// Text forms over all 512 bits.
static inline int cpumask_scnprintf(char *buf, int len, const struct cpumask *srcp)
{
	return bitmap_scnprintf(buf, static_cast<unsigned int>(len), srcp->bits, nr_cpumask_bits);
}

static inline int cpulist_scnprintf(char *buf, int len, const struct cpumask *srcp)
{
	return bitmap_scnlistprintf(buf, static_cast<unsigned int>(len), srcp->bits, nr_cpumask_bits);
}

static inline int cpumask_parse_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parse_user(buf, static_cast<unsigned int>(len), dstp->bits, nr_cpumask_bits);
}

static inline int cpumask_parselist_user(const char __user *buf, int len, struct cpumask *dstp)
{
	return bitmap_parselist_user(buf, static_cast<unsigned int>(len), dstp->bits,
				     nr_cpumask_bits);
}

static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, dstp->bits, nr_cpumask_bits);
}

// Masks are never allocated separately: these only clear when asked.
static inline bool alloc_cpumask_var(cpumask_var_t *, gfp_t) { return true; }
static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t)
{
	cpumask_clear(*mask);
	return true;
}
static inline void free_cpumask_var(cpumask_var_t) {}
