/*
 * libgcrypt build configuration for Varno: only the multi-precision
 * integer code is compiled (the generic C limb routines, no assembly).
 * Written by hand in place of the configure-generated one; the same file
 * serves the kernel build and the host test build.
 */
#ifndef _GCRYPT_CONFIG_H_INCLUDED
#define _GCRYPT_CONFIG_H_INCLUDED

#define SIZEOF_UNSIGNED_SHORT 2
#define SIZEOF_UNSIGNED_INT 4
#define SIZEOF_UNSIGNED_LONG 8
#define SIZEOF_UNSIGNED_LONG_LONG 8
#define SIZEOF_UINT64_T 8
#define SIZEOF_VOID_P 8
#define SIZEOF_UNSIGNED_INT128 16

#define HAVE_STDINT_H 1
#define HAVE_MEMMOVE 1
#define HAVE_GCC_ATTRIBUTE_PACKED 1
#define HAVE_GCC_ATTRIBUTE_ALIGNED 1
#define HAVE_GCC_ATTRIBUTE_MAY_ALIAS 1
#define HAVE_GCC_ASM_VOLATILE_MEMORY 1
#define HAVE_CPU_ARCH_X86 1

/* No platform allocator or error-string tables: see glue/gcrypt_glue.c. */
#define GPG_ERR_SOURCE_DEFAULT GPG_ERR_SOURCE_GCRYPT

#define _GCRYPT_IN_LIBGCRYPT 1

#endif
