// Hexadecimal conversion and hex dumps of memory areas.
#pragma once

#include <varno/types.h>

// How print_hex_dump starts each line.
enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,	// the address of the row
	DUMP_PREFIX_OFFSET = 2,		// the offset of the row in the area
};

extern "C" {
// "0123456789abcdef" and "0123456789ABCDEF".
extern const char hex_asc[];
extern const char hex_asc_upper[];

int hex_to_bin(char ch);
int hex2bin(u8 *dst, const char *src, size_t count);
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
}

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
