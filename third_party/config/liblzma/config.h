/*
 * liblzma build configuration for Varno: the .xz stream decoder with the
 * LZMA2 and x86 branch-converter filters, nothing else. Written by hand in
 * place of the one the library's configure script would generate; the same
 * file serves the kernel build and the host test build.
 */
#ifndef VARNO_LIBLZMA_CONFIG_H
#define VARNO_LIBLZMA_CONFIG_H

#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_X86 1

/* Integrity checks of .xz streams that are verified while decoding. */
#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1
#define HAVE_CHECK_SHA256 1
#define HAVE_INTERNAL_SHA256 1

#define HAVE_STDINT_H 1
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define SIZEOF_SIZE_T 8

/* x86-64 reads unaligned words cheaply; the GCC byte-swap builtins exist. */
#define TUKLIB_FAST_UNALIGNED_ACCESS 1
#define HAVE___BUILTIN_BSWAPXX 1

/*
 * Left out on purpose: HAVE_USABLE_CLMUL (the CRC64 code would use SSE),
 * HAVE_FUNC_ATTRIBUTE_CONSTRUCTOR (no start-up constructors in the kernel),
 * threads, and every encoder.
 */

#endif
