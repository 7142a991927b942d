// Bit reversal through a table of the 256 reversed bytes.
#include <varno/bitrev.h>
#include <varno/export.h>

namespace {

struct byte_table {
	u8 v[256];
};

constexpr byte_table make_byte_rev_table()
{
	byte_table t{};
	for (unsigned int i = 0; i < 256; i++) {
		unsigned int r = 0;
		for (unsigned int b = 0; b < 8; b++)
			if (i & (1U << b))
				r |= 0x80U >> b;
		t.v[i] = static_cast<u8>(r);
	}
	return t;
}

constexpr byte_table rev = make_byte_rev_table();
static_assert(rev.v[0x01] == 0x80 && rev.v[0x0f] == 0xf0 && rev.v[0xa5] == 0xa5);

} // namespace

extern "C" {
// Built at compile time; no initialiser runs at start-up.
constinit const u8 byte_rev_table[256] = {
#define R4(i) rev.v[(i)], rev.v[(i) + 1], rev.v[(i) + 2], rev.v[(i) + 3]
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
}
EXPORT_SYMBOL(byte_rev_table);

extern "C" u16 bitrev16(u16 x)
{
	return static_cast<u16>((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}
EXPORT_SYMBOL(bitrev16);

extern "C" u32 bitrev32(u32 x)
{
	return (static_cast<u32>(bitrev16(x & 0xffff)) << 16) | bitrev16(static_cast<u16>(x >> 16));
}
EXPORT_SYMBOL(bitrev32);
