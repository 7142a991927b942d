// The pseudo-random states were seeded at boot.
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/prandom.h>

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

KTEST(prandom, boot_seeding_left_a_valid_state)
{
	struct rnd_state *state = this_cpu_ptr(&net_rand_state);
	KT_EXPECT(state->s1 >= 2);
	KT_EXPECT(state->s2 >= 8);
	KT_EXPECT(state->s3 >= 16);
	KT_EXPECT(state->s4 >= 128);

	u32 a = prandom_u32(), b = prandom_u32(), c = prandom_u32();
	KT_EXPECT(!(a == b && b == c));
}
