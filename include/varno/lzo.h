// The LZO library built for the kernel: LZO1X-1 compression and the
// bounds-checked LZO1X decompressor, with the library's 64-bit lzo_uint.
#pragma once

extern "C" {
int lzo1x_1_compress(const unsigned char *src, unsigned long src_len, unsigned char *dst,
		     unsigned long *dst_len, void *wrkmem);
int lzo1x_decompress_safe(const unsigned char *src, unsigned long src_len, unsigned char *dst,
			  unsigned long *dst_len, void *wrkmem);
}

// The library's dictionary is 16384 pointer-sized entries; a smaller work
// area would be overrun.
inline constexpr unsigned long LZO1X_1_MEM_COMPRESS = 16384UL * sizeof(unsigned char *);
inline constexpr int LZO_E_OK = 0;

// The compressor trusts its output room: it must hold the worst case of
// its input (input, input / 16, 64 and 3 bytes).
constexpr unsigned long lzo1x_worst_compress(unsigned long len) { return len + len / 16 + 64 + 3; }
static_assert(lzo1x_worst_compress(4096) == 4419);
