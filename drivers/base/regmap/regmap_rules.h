// The register map's arithmetic, free of kernel state: the sizes of a
// request, which formatter a width and byte order get, the wire bytes of
// every formatter, access-table lookups, paged-window positions, field
// masks and the debug dump's line lengths and offsets. regmap.cpp and
// regmap-debugfs.cpp call these.
#pragma once

#include <varno/regmap_types.h>
#include <varno/types.h>

namespace regmap_rules {

// ---- Request layout ----------------------------------------------------------------

// A request: the register address (shifted left by reg_shift inside its
// bytes), the padding bytes, then the values.
struct layout {
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	size_t buf_size;
	int reg_shift;
};

constexpr size_t bytes_of(int bits) { return static_cast<size_t>((bits + 7) / 8); }

// False for widths no request can have (negative, or no register or value).
constexpr bool layout_valid(int reg_bits, int val_bits, int pad_bits)
{
	return reg_bits > 0 && val_bits > 0 && pad_bits >= 0 && reg_bits <= 32 && val_bits <= 32 && pad_bits <= 64;
}

constexpr layout layout_of(int reg_bits, int val_bits, int pad_bits)
{
	return {bytes_of(reg_bits), static_cast<size_t>(pad_bits / 8), bytes_of(val_bits),
		bytes_of(reg_bits + val_bits + pad_bits), pad_bits % 8};
}

// ---- Byte orders -----------------------------------------------------------------

constexpr void put_be16(u8 *b, unsigned int v)
{
	b[0] = static_cast<u8>(v >> 8);
	b[1] = static_cast<u8>(v);
}
constexpr void put_le16(u8 *b, unsigned int v)
{
	b[0] = static_cast<u8>(v);
	b[1] = static_cast<u8>(v >> 8);
}
constexpr void put_be24(u8 *b, unsigned int v)
{
	b[0] = static_cast<u8>(v >> 16);
	b[1] = static_cast<u8>(v >> 8);
	b[2] = static_cast<u8>(v);
}
constexpr void put_be32(u8 *b, unsigned int v)
{
	b[0] = static_cast<u8>(v >> 24);
	b[1] = static_cast<u8>(v >> 16);
	b[2] = static_cast<u8>(v >> 8);
	b[3] = static_cast<u8>(v);
}
constexpr void put_le32(u8 *b, unsigned int v)
{
	b[0] = static_cast<u8>(v);
	b[1] = static_cast<u8>(v >> 8);
	b[2] = static_cast<u8>(v >> 16);
	b[3] = static_cast<u8>(v >> 24);
}
constexpr unsigned int get_be16(const u8 *b) { return static_cast<unsigned int>(b[0]) << 8 | b[1]; }
constexpr unsigned int get_le16(const u8 *b) { return static_cast<unsigned int>(b[1]) << 8 | b[0]; }
constexpr unsigned int get_be24(const u8 *b)
{
	return static_cast<unsigned int>(b[0]) << 16 | static_cast<unsigned int>(b[1]) << 8 | b[2];
}
constexpr unsigned int get_be32(const u8 *b)
{
	return static_cast<unsigned int>(b[0]) << 24 | static_cast<unsigned int>(b[1]) << 16 |
	       static_cast<unsigned int>(b[2]) << 8 | b[3];
}
constexpr unsigned int get_le32(const u8 *b)
{
	return static_cast<unsigned int>(b[3]) << 24 | static_cast<unsigned int>(b[2]) << 16 |
	       static_cast<unsigned int>(b[1]) << 8 | b[0];
}

// A shift of the value before formatting; shifts past the word give 0
// rather than undefined bits.
constexpr unsigned int shifted(unsigned int v, unsigned int shift) { return shift >= 32 ? 0 : v << shift; }
constexpr unsigned int unshifted(unsigned int v, unsigned int shift) { return shift >= 32 ? 0 : v >> shift; }

// ---- The packed formats: register and value in one word --------------------------

constexpr void format_2_6(u8 *b, unsigned int reg, unsigned int val)
{
	b[0] = static_cast<u8>(reg << 6 | val);
}
constexpr void format_4_12(u8 *b, unsigned int reg, unsigned int val) { put_be16(b, reg << 12 | val); }
constexpr void format_7_9(u8 *b, unsigned int reg, unsigned int val) { put_be16(b, reg << 9 | val); }
constexpr void format_10_14(u8 *b, unsigned int reg, unsigned int val)
{
	b[2] = static_cast<u8>(val);
	b[1] = static_cast<u8>(val >> 8 | reg << 6);
	b[0] = static_cast<u8>(reg >> 2);
}

// ---- Choosing the formatters ---------------------------------------------------------

// The order a map uses: its own, else its bus's default, else big.
constexpr regmap_endian pick_endian(regmap_endian config, regmap_endian bus_default)
{
	if (config != REGMAP_ENDIAN_DEFAULT)
		return config;
	if (bus_default != REGMAP_ENDIAN_DEFAULT)
		return bus_default;
	return REGMAP_ENDIAN_BIG;
}

enum class reg_format {
	none, // refused
	packed_2_6,
	packed_4_12,
	packed_7_9,
	packed_10_14,
	r8,
	r16_be,
	r16_native,
	r24,
	r32_be,
	r32_native,
};

constexpr bool is_packed(reg_format f)
{
	return f == reg_format::packed_2_6 || f == reg_format::packed_4_12 || f == reg_format::packed_7_9 ||
	       f == reg_format::packed_10_14;
}

// By the register field's width (register bits plus the shift): packed
// formats need their exact value width; the others take the byte orders
// their width allows.
constexpr reg_format choose_reg_format(int field_width, int val_bits, regmap_endian order)
{
	switch (field_width) {
	case 2:
		return val_bits == 6 ? reg_format::packed_2_6 : reg_format::none;
	case 4:
		return val_bits == 12 ? reg_format::packed_4_12 : reg_format::none;
	case 7:
		return val_bits == 9 ? reg_format::packed_7_9 : reg_format::none;
	case 10:
		return val_bits == 14 ? reg_format::packed_10_14 : reg_format::none;
	case 8:
		return reg_format::r8;
	case 16:
		return order == REGMAP_ENDIAN_BIG	 ? reg_format::r16_be
		       : order == REGMAP_ENDIAN_NATIVE ? reg_format::r16_native
						       : reg_format::none;
	case 24:
		return order == REGMAP_ENDIAN_BIG ? reg_format::r24 : reg_format::none;
	case 32:
		return order == REGMAP_ENDIAN_BIG	 ? reg_format::r32_be
		       : order == REGMAP_ENDIAN_NATIVE ? reg_format::r32_native
						       : reg_format::none;
	default:
		return reg_format::none;
	}
}

enum class val_format {
	none,
	v8,
	v16_be,
	v16_le,
	v16_native,
	v24,
	v32_be,
	v32_le,
	v32_native,
};

constexpr val_format choose_val_format(int val_bits, regmap_endian order)
{
	switch (val_bits) {
	case 8:
		return val_format::v8;
	case 16:
		return order == REGMAP_ENDIAN_BIG	 ? val_format::v16_be
		       : order == REGMAP_ENDIAN_LITTLE ? val_format::v16_le
		       : order == REGMAP_ENDIAN_NATIVE ? val_format::v16_native
						       : val_format::none;
	case 24:
		return order == REGMAP_ENDIAN_BIG ? val_format::v24 : val_format::none;
	case 32:
		return order == REGMAP_ENDIAN_BIG	 ? val_format::v32_be
		       : order == REGMAP_ENDIAN_LITTLE ? val_format::v32_le
		       : order == REGMAP_ENDIAN_NATIVE ? val_format::v32_native
						       : val_format::none;
	default:
		return val_format::none;
	}
}

// ---- Access tables -------------------------------------------------------------------

constexpr bool reg_in_ranges(unsigned int reg, const regmap_range *ranges, unsigned int nranges)
{
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}

// No range refuses it and, when there are yes ranges, one admits it.
constexpr bool range_table_admits(unsigned int reg, const regmap_access_table &table)
{
	if (reg_in_ranges(reg, table.no_ranges, table.n_no_ranges))
		return false;
	if (!table.n_yes_ranges)
		return true;
	return reg_in_ranges(reg, table.yes_ranges, table.n_yes_ranges);
}

// ---- Paged windows ---------------------------------------------------------------------

struct window_position {
	unsigned int page;
	unsigned int offset; // within the window
};

constexpr window_position window_of(unsigned int reg, unsigned int range_min, unsigned int window_len)
{
	return {(reg - range_min) / window_len, (reg - range_min) % window_len};
}

// Whether a block of count registers from reg stays inside the range and
// within one page.
constexpr bool block_fits_page(unsigned int reg, size_t count, unsigned int range_max, unsigned int window_len,
			       unsigned int offset)
{
	if (count <= 1)
		return true;
	return reg + (count - 1) <= range_max && count <= static_cast<size_t>(window_len - offset);
}

// Whether two inclusive spans share a register.
constexpr bool spans_overlap(unsigned int a_min, unsigned int a_max, unsigned int b_min, unsigned int b_max)
{
	return a_min <= b_max && b_min <= a_max;
}

// ---- Fields --------------------------------------------------------------------------

// Bits lsb to msb, computed in 64 bits and truncated: a 32-bit field is
// all ones, and bounds past 63 give what fits rather than undefined bits.
constexpr unsigned int field_mask(unsigned int lsb, unsigned int msb)
{
	if (lsb > 63 || lsb > msb)
		return 0;
	const u64 high = msb >= 63 ? ~0ULL : (1ULL << (msb + 1)) - 1;
	const u64 low = ~0ULL << lsb;
	return static_cast<unsigned int>(high & low);
}

constexpr unsigned int update_bits_value(unsigned int old, unsigned int mask, unsigned int val)
{
	return (old & ~mask) | (val & mask);
}

// ---- The debug dump --------------------------------------------------------------------

// Digits of a value printed with "%x".
constexpr unsigned int hex_digits(unsigned int v)
{
	unsigned int n = 1;
	while (v >>= 4)
		n++;
	return n;
}

struct dump_lengths {
	unsigned int reg_len;
	unsigned int val_len;
	unsigned int tot_len; // "reg: val\n"
};

constexpr dump_lengths dump_lengths_of(unsigned int max_register, size_t val_bytes)
{
	const unsigned int reg_len = hex_digits(max_register);
	const unsigned int val_len = static_cast<unsigned int>(2 * val_bytes);
	return {reg_len, val_len, reg_len + val_len + 3};
}

// Where a read at file offset f starts within a run of dump lines that
// begins at file offset run_min with register base_reg.
struct dump_start {
	unsigned int reg;
	long long offset; // of the line's first byte
};

constexpr dump_start start_in_run(long long f, long long run_min, unsigned int base_reg, unsigned int tot_len,
				  unsigned int stride)
{
	const long long lines = (f - run_min) / tot_len;
	return {base_reg + static_cast<unsigned int>(lines) * stride, run_min + lines * tot_len};
}

} // namespace regmap_rules
