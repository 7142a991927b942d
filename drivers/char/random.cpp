// Random bytes. There is no entropy pool yet: until one exists, bytes come
// from the processor's random-number instruction where it has one, mixed
// with the time-stamp counter through a mixing function. Without the
// instruction that is as good as an unseeded pool early in boot, and no
// better: nothing that needs unpredictable values may rely on it yet.
#include <asm/archrandom.h>
#include <asm/page.h>
#include <asm/timex.h>
#include <varno/export.h>
#include <varno/random.h>

namespace {

u64 mix_state;

// The finaliser of splitmix64: every input bit affects every output bit.
constexpr u64 mix64(u64 z)
{
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

// One value from RDRAND, or 0 when the processor has none (or none that
// passed its boot check) or it failed.
u64 hardware_random()
{
	unsigned long v;
	return arch_get_random_long(&v) ? v : 0;
}

} // namespace

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = static_cast<u8 *>(buf);

	while (nbytes > 0) {
		u64 s = __atomic_add_fetch(&mix_state, 0x9e3779b97f4a7c15ULL ^ get_cycles(), __ATOMIC_RELAXED);
		u64 v = mix64(s) ^ hardware_random();
		for (int i = 0; i < 8 && nbytes > 0; i++, nbytes--) {
			*p++ = static_cast<u8>(v);
			v >>= 8;
		}
	}
}
EXPORT_SYMBOL(get_random_bytes);

// The secret that get_random_int mixes into its values.
static u32 random_int_secret[16];

extern "C" void random_int_secret_init(void)
{
	get_random_bytes(random_int_secret, sizeof(random_int_secret));
}

extern "C" unsigned int get_random_int(void)
{
	unsigned int v;
	get_random_bytes(&v, sizeof(v));
	return v ^ random_int_secret[v & 15];
}

extern "C" unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	const unsigned long range = end - len - start;
	unsigned long r;
	get_random_bytes(&r, sizeof(r));
	return PAGE_ALIGN((r % range) + start);
}
