// The boot-archive decompressors: one calling convention for every method.
//
// Input comes either from a buffer (inbuf, len) or, with inbuf NULL, from
// fill(buf, size), which refills a buffer the decompressor owns and returns
// the byte count (0 or less at the end or on error). Output goes either to a
// caller buffer big enough for everything, or, with outbuf NULL, to
// flush(buf, count), which consumes one chunk and must return count. *posp,
// when given, receives the input bytes consumed (callers use it to find
// concatenated archives). error() receives the first failure's text; the
// decompressor then returns a negative value.
#pragma once

extern "C" {

using decompress_fill_fn = long (*)(void *buf, unsigned long size);
using decompress_flush_fn = long (*)(void *buf, unsigned long count);
using decompress_error_fn = void (*)(const char *msg);

using decompress_fn = int (*)(unsigned char *inbuf, long len, decompress_fill_fn fill,
			      decompress_flush_fn flush, unsigned char *outbuf, long *posp,
			      decompress_error_fn error);

int gunzip(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *outbuf, long *posp, decompress_error_fn error);
int bunzip2(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	    unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlzma(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *outbuf, long *posp, decompress_error_fn error);
int unxz(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	 unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlzo(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *outbuf, long *posp, decompress_error_fn error);
int unlz4(unsigned char *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *outbuf, long *posp, decompress_error_fn error);

// The decompressor for data starting with the two bytes at inbuf (NULL when
// no method matches; *name then becomes NULL too). With fewer than two bytes
// the result is NULL and *name is left alone.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);
}

// bzip2 result codes.
enum : int {
	RETVAL_OK = 0,
	RETVAL_LAST_BLOCK = -1,
	RETVAL_NOT_BZIP_DATA = -2,
	RETVAL_UNEXPECTED_INPUT_EOF = -3,
	RETVAL_UNEXPECTED_OUTPUT_EOF = -4,
	RETVAL_DATA_ERROR = -5,
	RETVAL_OUT_OF_MEMORY = -6,
	RETVAL_OBSOLETE_INPUT = -7,
};
