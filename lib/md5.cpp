// The MD5 compression function (RFC 1321).
#include <varno/bitops.h>
#include <varno/compiler.h>
#include <varno/cryptohash.h>
#include <varno/export.h>

namespace {

// The sine-derived constants of the 64 steps.
constexpr u32 md5_t[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation of each step, by round.
constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One step: the round's mixing function of b, c and d, the message word
// the step takes, its constant and its rotation, all fixed by the step's
// number at compile time.
template <int I>
__always_inline void md5_step(u32 &a, u32 b, u32 c, u32 d, const u32 *in)
{
	constexpr int round = I / 16;
	u32 f;
	int k;
	if constexpr (round == 0) {
		f = d ^ (b & (c ^ d));
		k = I;
	} else if constexpr (round == 1) {
		f = c ^ (d & (b ^ c));
		k = (5 * I + 1) & 15;
	} else if constexpr (round == 2) {
		f = b ^ c ^ d;
		k = (3 * I + 5) & 15;
	} else {
		f = c ^ (b | ~d);
		k = (7 * I) & 15;
	}
	a = b + rol32(a + f + in[k] + md5_t[I], md5_shift[round][I & 3]);
	// The message words are read where they are used: loaded ahead, they
	// do not fit in registers beside the state and are spilt to the stack.
	barrier();
}

// Four steps from step I on, the state words taking turns as the one
// replaced, then the rest: unrolled, without a branch or a table lookup.
template <int I>
__always_inline void md5_steps(u32 &a, u32 &b, u32 &c, u32 &d, const u32 *in)
{
	md5_step<I>(a, b, c, d, in);
	md5_step<I + 1>(d, a, b, c, in);
	md5_step<I + 2>(c, d, a, b, in);
	md5_step<I + 3>(b, c, d, a, in);
	if constexpr (I + 4 < 64)
		md5_steps<I + 4>(a, b, c, d, in);
}

} // namespace

extern "C" void md5_transform(u32 *hash, u32 const *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

	md5_steps<0>(a, b, c, d, in);

	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}
EXPORT_SYMBOL(md5_transform);
