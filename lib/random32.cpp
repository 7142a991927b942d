// Per-processor pseudo-random numbers from a four-component Tausworthe
// generator. Each processor steps its own state without a lock; seeding
// writes other processors' states unlocked too, which at worst mixes a
// step with a reseed.
#include <asm/timex.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/prandom.h>
#include <varno/random.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

namespace {

// A seed below a component's minimum would make that component degenerate;
// adding the minimum keeps it valid.
constexpr u32 seed_component(u32 x, u32 minimum)
{
	return x < minimum ? x + minimum : x;
}

// Discards the first outputs after seeding, which still show the seed.
void prandom_warmup(struct rnd_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

// Serialises reseeds; one that finds it busy is already being done.
DEFINE_SPINLOCK(reseed_lock);
// Set once the first ordinary reseed has run (guarded by reseed_lock).
bool reseeded;

void __prandom_reseed(bool late)
{
	// A reseed that finds the lock taken leaves the work to the one
	// running.
	SpinLockIrqSaveGuard guard(reseed_lock, try_to_lock);
	if (!guard.owns_lock())
		return;
	if (reseeded && !late)
		return;
	reseeded = true;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rnd_state *state = per_cpu_ptr(&net_rand_state, cpu);
		u32 seeds[4];
		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = seed_component(seeds[0], 2);
		state->s2 = seed_component(seeds[1], 8);
		state->s3 = seed_component(seeds[2], 16);
		state->s4 = seed_component(seeds[3], 128);
		prandom_warmup(state);
	}
}

} // namespace

extern "C" u32 prandom_u32_state(struct rnd_state *state)
{
	auto step = [](u32 s, u32 mask, int a, int b, int c) {
		return ((s & mask) << a) ^ (((s << b) ^ s) >> c);
	};
	state->s1 = step(state->s1, 0xFFFFFFFEU, 18, 6, 13);
	state->s2 = step(state->s2, 0xFFFFFFF8U, 2, 2, 27);
	state->s3 = step(state->s3, 0xFFFFFFF0U, 7, 13, 21);
	state->s4 = step(state->s4, 0xFFFFFF80U, 13, 3, 12);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}
EXPORT_SYMBOL(prandom_u32_state);

extern "C" u32 prandom_u32(void)
{
	return prandom_u32_state(this_cpu_ptr(&net_rand_state));
}
EXPORT_SYMBOL(prandom_u32);

// Four bytes per value, least significant first; a last partial group
// takes the low bytes of one more value.
extern "C" void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *p = static_cast<u8 *>(buf);

	for (; bytes >= 4; bytes -= 4, p += 4) {
		u32 value = prandom_u32_state(state);
		for (int i = 0; i < 4; i++)
			p[i] = static_cast<u8>(value >> (8 * i));
	}
	if (bytes) {
		u32 value = prandom_u32_state(state);
		for (; bytes; bytes--, value >>= 8)
			*p++ = static_cast<u8>(value);
	}
}
EXPORT_SYMBOL(prandom_bytes_state);

extern "C" void prandom_bytes(void *buf, size_t bytes)
{
	prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes);
}
EXPORT_SYMBOL(prandom_bytes);

extern "C" void prandom_seed(u32 entropy)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rnd_state *state = per_cpu_ptr(&net_rand_state, cpu);
		state->s1 = seed_component(state->s1 ^ entropy, 2);
		prandom_warmup(state);
	}
}
EXPORT_SYMBOL(prandom_seed);

extern "C" void prandom_reseed_late(void)
{
	__prandom_reseed(true);
}

// Boot seeding from the time-stamp counter, before the entropy pool can
// deliver.
extern "C" int __init prandom_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rnd_state *state = per_cpu_ptr(&net_rand_state, cpu);
		u32 x = (static_cast<u32>(cpu) + static_cast<u32>(jiffies)) ^ static_cast<u32>(get_cycles());
		state->s1 = seed_component(69069 * x, 2);
		state->s2 = seed_component(69069 * state->s1, 8);
		state->s3 = seed_component(69069 * state->s2, 16);
		state->s4 = seed_component(69069 * state->s3, 128);
		prandom_warmup(state);
	}
	return 0;
}
core_initcall(prandom_init);

// The periodic stir: 4 bytes of entropy through prandom_seed, again 40 to
// 79 seconds later.
static struct timer_list seed_timer;

// The stir has no deadline: a second late lets the wheel batch it.
constexpr int seed_timer_slack = HZ;

static void __prandom_timer(unsigned long)
{
	u32 entropy;
	get_random_bytes(&entropy, sizeof(entropy));
	prandom_seed(entropy);
	seed_timer.expires = jiffies + (40 + prandom_u32() % 40) * HZ;
	add_timer(&seed_timer);
}

// The first reseed from the entropy pool, once it can deliver; the stir
// starts 40 seconds later.
extern "C" int __init prandom_reseed(void)
{
	__prandom_reseed(false);
	setup_timer(&seed_timer, __prandom_timer, 0);
	set_timer_slack(&seed_timer, seed_timer_slack);
	seed_timer.expires = jiffies + 40 * HZ;
	add_timer(&seed_timer);
	return 0;
}
late_initcall(prandom_reseed);
