// A reduced MD4: three rounds of eight steps over eight input words, used
// to hash directory names. Not a cryptographic digest.
#include <varno/bitops.h>
#include <varno/cryptohash.h>
#include <varno/export.h>

namespace {

constexpr u32 K1 = 0;
constexpr u32 K2 = 0x5a827999;
constexpr u32 K3 = 0x6ed9eba1;

constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

// One step: the function of the other three words, the input word and the
// constant are added to a, which is then rotated.
template <u32 (*fn)(u32, u32, u32)>
void step(u32 &a, u32 b, u32 c, u32 d, u32 x, int s)
{
	a = rol32(a + fn(b, c, d) + x, s);
}

} // namespace

extern "C" u32 half_md4_transform(u32 buf[4], u32 const in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	step<F>(a, b, c, d, in[0] + K1, 3);
	step<F>(d, a, b, c, in[1] + K1, 7);
	step<F>(c, d, a, b, in[2] + K1, 11);
	step<F>(b, c, d, a, in[3] + K1, 19);
	step<F>(a, b, c, d, in[4] + K1, 3);
	step<F>(d, a, b, c, in[5] + K1, 7);
	step<F>(c, d, a, b, in[6] + K1, 11);
	step<F>(b, c, d, a, in[7] + K1, 19);

	step<G>(a, b, c, d, in[1] + K2, 3);
	step<G>(d, a, b, c, in[3] + K2, 5);
	step<G>(c, d, a, b, in[5] + K2, 9);
	step<G>(b, c, d, a, in[7] + K2, 13);
	step<G>(a, b, c, d, in[0] + K2, 3);
	step<G>(d, a, b, c, in[2] + K2, 5);
	step<G>(c, d, a, b, in[4] + K2, 9);
	step<G>(b, c, d, a, in[6] + K2, 13);

	step<H>(a, b, c, d, in[3] + K3, 3);
	step<H>(d, a, b, c, in[7] + K3, 9);
	step<H>(c, d, a, b, in[2] + K3, 11);
	step<H>(b, c, d, a, in[6] + K3, 15);
	step<H>(a, b, c, d, in[1] + K3, 3);
	step<H>(d, a, b, c, in[5] + K3, 9);
	step<H>(c, d, a, b, in[0] + K3, 11);
	step<H>(b, c, d, a, in[4] + K3, 15);

	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}
EXPORT_SYMBOL(half_md4_transform);
