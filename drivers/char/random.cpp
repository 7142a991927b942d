// Random bytes. There is no entropy pool yet: until one exists, bytes come
// from the time-stamp counter passed through a mixing function. That is as
// good as an unseeded pool early in boot, and no better: nothing that needs
// unpredictable values may rely on it yet.
#include <asm/processor.h>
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

} // namespace

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	u8 *p = static_cast<u8 *>(buf);

	while (nbytes > 0) {
		u64 s = __atomic_add_fetch(&mix_state, 0x9e3779b97f4a7c15ULL ^ rdtsc(), __ATOMIC_RELAXED);
		u64 v = mix64(s);
		for (int i = 0; i < 8 && nbytes > 0; i++, nbytes--) {
			*p++ = static_cast<u8>(v);
			v >>= 8;
		}
	}
}
EXPORT_SYMBOL(get_random_bytes);
