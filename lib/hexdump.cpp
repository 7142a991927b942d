// Hexadecimal conversion and hex dumps.
#include <varno/ctype.h>
#include <varno/digit_value.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

extern "C" constinit const char hex_asc[] = "0123456789abcdef";
EXPORT_SYMBOL(hex_asc);
extern "C" constinit const char hex_asc_upper[] = "0123456789ABCDEF";
EXPORT_SYMBOL(hex_asc_upper);

extern "C" int hex_to_bin(char ch)
{
	const int value = digit_value(ch);
	return value < 16 ? value : -1;
}
EXPORT_SYMBOL(hex_to_bin);

extern "C" int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		// The low digit is not read when the high one is bad, so a short
		// string is never read past its NUL.
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -1;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -1;
		*dst++ = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}
EXPORT_SYMBOL(hex2bin);

// A native (little-endian) integer of size bytes, read without alignment.
static u64 read_le(const u8 *p, int size)
{
	u64 v = 0;
	for (int i = size - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

extern "C" void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
				   char *linebuf, size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;
	size_t ascii_column;

	if (!linebuflen)
		return;
	if (rowsize != 32)
		rowsize = 16;
	if (!len)
		goto nil;
	if (len > static_cast<size_t>(rowsize))
		len = static_cast<size_t>(rowsize);
	if ((groupsize != 2 && groupsize != 4 && groupsize != 8) ||
	    len % static_cast<size_t>(groupsize) != 0)
		groupsize = 1;

	if (groupsize > 1) {
		const char *fmt = groupsize == 8 ? "%s%16.16llx" : groupsize == 4 ? "%s%8.8x" : "%s%4.4x";
		size_t ngroups = len / static_cast<size_t>(groupsize);
		for (size_t j = 0; j < ngroups; j++) {
			u64 v = read_le(ptr + j * static_cast<size_t>(groupsize), groupsize);
			const char *sep = j ? " " : "";
			if (groupsize == 8)
				lx += static_cast<size_t>(scnprintf(linebuf + lx, linebuflen - lx, fmt, sep,
								    static_cast<unsigned long long>(v)));
			else
				lx += static_cast<size_t>(scnprintf(linebuf + lx, linebuflen - lx, fmt, sep,
								    static_cast<unsigned int>(v)));
		}
		// Each group is its digits and a blank.
		ascii_column = (2 * static_cast<size_t>(groupsize) + 1) * ngroups + 2;
	} else {
		size_t j;
		for (j = 0; j < len && lx + 3 <= linebuflen; j++) {
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			linebuf[lx++] = hex_asc_lo(ptr[j]);
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
		ascii_column = 3 * static_cast<size_t>(rowsize) + 2;
	}
	if (!ascii)
		goto nil;

	// The ASCII column is counted from 1.
	while (lx < linebuflen - 1 && lx < ascii_column - 1)
		linebuf[lx++] = ' ';
	for (size_t j = 0; j < len && lx + 2 < linebuflen; j++) {
		u8 ch = ptr[j];
		linebuf[lx++] = isascii(ch) && isprint(ch) ? static_cast<char>(ch) : '.';
	}
nil:
	linebuf[lx] = '\0';
}
EXPORT_SYMBOL(hex_dump_to_buffer);

extern "C" void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
			       int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	// Room for 32 bytes as hex, the gap, 32 ASCII bytes and the NUL.
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
		size_t linelen = min(len - i, static_cast<size_t>(rowsize));
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned int>(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
EXPORT_SYMBOL(print_hex_dump);
