// The SHA-1 compression function (FIPS 180).
//
// The 80-word message schedule is kept as a rolling window of 16 words in
// the caller's workspace.
#include <varno/cryptohash.h>
#include <varno/export.h>

namespace {

constexpr u32 rol32(u32 x, int n)
{
	return (x << n) | (x >> (32 - n));
}

u32 load_be32(const char *p)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
	return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 |
	       static_cast<u32>(b[3]);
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

	for (int t = 0; t < 80; t++) {
		u32 w;
		if (t < 16) {
			w = load_be32(data + 4 * t);
		} else {
			w = rol32(array[(t + 13) & 15] ^ array[(t + 8) & 15] ^ array[(t + 2) & 15] ^
					  array[t & 15],
				  1);
		}
		array[t & 15] = w;

		u32 f, k;
		if (t < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (t < 60) {
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}

		u32 temp = rol32(a, 5) + f + e + k + w;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = temp;
	}

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
EXPORT_SYMBOL(sha_transform);
