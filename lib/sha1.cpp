// The SHA-1 compression function (FIPS 180).
//
// The 80-word message schedule is kept as a rolling window of 16 words in
// the caller's workspace.
#include <varno/bitops.h>
#include <varno/byteorder.h>
#include <varno/compiler.h>
#include <varno/cryptohash.h>
#include <varno/export.h>

namespace {

// One step: the schedule word of step T (the block's own word for the
// first 16, else from the rolling window), the mixing function and
// constant of T's stage, fixed at compile time.
template <int T>
__always_inline void sha_step(u32 a, u32 &b, u32 c, u32 d, u32 &e, const char *data, u32 *array)
{
	u32 w;
	if constexpr (T < 16)
		w = get_be32(reinterpret_cast<const u8 *>(data + 4 * T));
	else
		w = rol32(array[(T + 13) & 15] ^ array[(T + 8) & 15] ^ array[(T + 2) & 15] ^ array[T & 15], 1);
	array[T & 15] = w;
	// The window is read back from memory, not carried in registers:
	// kept there, the sixteen words crowd out the state and are spilt
	// to the stack besides, which costs more than the loads.
	barrier();

	u32 f, k;
	if constexpr (T < 20) {
		f = d ^ (b & (c ^ d));
		k = 0x5a827999;
	} else if constexpr (T < 40) {
		f = b ^ c ^ d;
		k = 0x6ed9eba1;
	} else if constexpr (T < 60) {
		f = (b & c) | (d & (b | c));
		k = 0x8f1bbcdc;
	} else {
		f = b ^ c ^ d;
		k = 0xca62c1d6;
	}
	e += rol32(a, 5) + f + k + w;
	b = rol32(b, 30);
}

// Five steps from step T on, the five state words taking turns, then the
// rest: unrolled, so no word is moved and no stage is tested at run time.
template <int T>
__always_inline void sha_steps(u32 &a, u32 &b, u32 &c, u32 &d, u32 &e, const char *data, u32 *array)
{
	sha_step<T>(a, b, c, d, e, data, array);
	sha_step<T + 1>(e, a, b, c, d, data, array);
	sha_step<T + 2>(d, e, a, b, c, data, array);
	sha_step<T + 3>(c, d, e, a, b, data, array);
	sha_step<T + 4>(b, c, d, e, a, data, array);
	if constexpr (T + 5 < 80)
		sha_steps<T + 5>(a, b, c, d, e, data, array);
}

} // namespace

extern "C" void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}
EXPORT_SYMBOL(sha_init);

extern "C" void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	sha_steps<0>(a, b, c, d, e, data, array);

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
EXPORT_SYMBOL(sha_transform);
