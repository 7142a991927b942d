// Table-driven CRCs, eight bytes per step ("slicing by 8").
//
// Table k, entry i, is the CRC contribution of byte i followed by k zero
// bytes, so eight bytes are folded in with eight independent look-ups.
// The most-significant-bit-first CRC keeps its register byte-swapped and
// its tables stored byte-swapped, which turns its byte step into the same
// shape as the reflected one: one loop serves all three polynomials.
#include <varno/crc32.h>
#include <varno/export.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

struct crc_tables {
	u32 t[8][256];
};

constexpr u32 swab32(u32 x)
{
	return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// Builds tables 1-7 from table 0.
constexpr crc_tables slice_tables(crc_tables tab)
{
	for (int k = 1; k < 8; k++) {
		for (int i = 0; i < 256; i++) {
			u32 prev = tab.t[k - 1][i];
			tab.t[k][i] = (prev >> 8) ^ tab.t[0][prev & 0xff];
		}
	}
	return tab;
}

constexpr crc_tables reflected_tables(u32 poly)
{
	crc_tables tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c >> 1) ^ ((c & 1) ? poly : 0);
		tab.t[0][i] = c;
	}
	return slice_tables(tab);
}

constexpr crc_tables msb_first_tables(u32 poly)
{
	crc_tables tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 c = i << 24;
		for (int bit = 0; bit < 8; bit++)
			c = (c << 1) ^ ((c & 0x80000000) ? poly : 0);
		tab.t[0][i] = swab32(c);
	}
	return slice_tables(tab);
}

constexpr crc_tables crc32_table_le = reflected_tables(CRC32_POLY_LE);
constexpr crc_tables crc32c_table_le = reflected_tables(CRC32C_POLY_LE);
constexpr crc_tables crc32_table_be = msb_first_tables(CRC32_POLY_BE);

// Check values: the nine digits "123456789", all ones in, inverted out.
constexpr u32 check_value(const crc_tables &tab, bool msb_first)
{
	u32 crc = 0xffffffff;
	for (char ch : "123456789") {
		if (!ch)
			break;
		crc = (crc >> 8) ^ tab.t[0][(crc ^ static_cast<u8>(ch)) & 0xff];
	}
	return ~(msb_first ? swab32(crc) : crc);
}
static_assert(check_value(crc32_table_le, false) == 0xcbf43926);
static_assert(check_value(crc32c_table_le, false) == 0xe3069283);
static_assert(check_value(crc32_table_be, true) == 0xfc891918);

u32 load_le32(const unsigned char *p)
{
	return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
	       static_cast<u32>(p[3]) << 24;
}

u32 crc_update(u32 crc, const unsigned char *p, size_t len, const crc_tables &tab)
{
	const auto &t = tab.t;

	while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ load_le32(p);
		u32 r = load_le32(p + 4);
		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
		      t[3][r & 0xff] ^ t[2][(r >> 8) & 0xff] ^ t[1][(r >> 16) & 0xff] ^ t[0][r >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

// Combination works on operators over GF(2): a 32x32 bit matrix, one u32
// per column, that maps a CRC register to its value after some number of
// zero bits.
u32 gf2_matrix_times(const u32 *mat, u32 vec)
{
	u32 sum = 0;
	for (; vec; vec >>= 1, mat++) {
		if (vec & 1)
			sum ^= *mat;
	}
	return sum;
}

void gf2_matrix_square(u32 *square, const u32 *mat)
{
	for (int n = 0; n < 32; n++)
		square[n] = gf2_matrix_times(mat, mat[n]);
}

// Appending len2 zero bytes to the first piece, then adding the second
// piece's CRC, gives the CRC of both.
u32 crc_combine(u32 crc1, u32 crc2, size_t len2, u32 poly)
{
	u32 even[32];	// operator for an even power of two zero bits
	u32 odd[32];	// operator for an odd power of two zero bits

	if (len2 == 0)
		return crc1;

	// One zero bit.
	odd[0] = poly;
	for (int n = 1; n < 32; n++)
		odd[n] = 1U << (n - 1);
	gf2_matrix_square(even, odd);	// two zero bits
	gf2_matrix_square(odd, even);	// four zero bits

	// The first square gives one zero byte; then each bit of len2 in turn.
	do {
		gf2_matrix_square(even, odd);
		if (len2 & 1)
			crc1 = gf2_matrix_times(even, crc1);
		len2 >>= 1;
		if (!len2)
			break;
		gf2_matrix_square(odd, even);
		if (len2 & 1)
			crc1 = gf2_matrix_times(odd, crc1);
		len2 >>= 1;
	} while (len2);

	return crc1 ^ crc2;
}

} // namespace

extern "C" u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc_update(crc, p, len, crc32_table_le);
}
EXPORT_SYMBOL(crc32_le);

extern "C" u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc_update(crc, p, len, crc32c_table_le);
}
EXPORT_SYMBOL(__crc32c_le);

extern "C" u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	return swab32(crc_update(swab32(crc), p, len, crc32_table_be));
}
EXPORT_SYMBOL(crc32_be);

extern "C" u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc_combine(crc1, crc2, len2, CRC32_POLY_LE);
}
EXPORT_SYMBOL(crc32_le_combine);

extern "C" u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc_combine(crc1, crc2, len2, CRC32C_POLY_LE);
}
EXPORT_SYMBOL(__crc32c_le_combine);
