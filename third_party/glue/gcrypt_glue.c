/*
 * What libgcrypt's multi-precision integer code needs from the rest of
 * libgcrypt, supplied by the kernel: memory (__kmalloc/kfree), the fatal
 * error path (panic), and the public entry points of api/gcrypt_mpi.h.
 *
 * There is no secure memory and no random source here: "secure" integers
 * are ordinary ones, and the random-number paths (only reached through
 * gcry_mpi_randomize, which is not offered) stop the system.
 */
#define _GCRY_INCLUDED_BY_VISIBILITY_C 1
#include <config.h>
#include <string.h>

#include "g10lib.h"
#include "mpi.h"

/* Services of the kernel. */
void *__kmalloc(size_t size, unsigned int flags);
void kfree(const void *ptr);
void panic(const char *fmt, ...) __attribute__((__noreturn__));

#define GCRYPT_GFP_KERNEL 0xd0u

/* The numbers api/gcrypt_mpi.h repeats without including gcrypt.h. */
_Static_assert(GCRYMPI_FMT_STD == 1 && GCRYMPI_FMT_USG == 5 &&
		       GCRYMPI_FMT_HEX == 4 && GCRYMPI_FMT_OPAQUE == 8,
	       "gcrypt_mpi.h format numbers");
_Static_assert(GPG_ERR_INV_ARG == 45 && GPG_ERR_INV_OBJ == 65 &&
		       GPG_ERR_TOO_SHORT == 66 && GPG_ERR_TOO_LARGE == 67 &&
		       GPG_ERR_ENOMEM == ((1 << 15) | 86),
	       "gcrypt_mpi.h error numbers");

/*
 * Every block carries its size in a header so that _gcry_xrealloc can copy
 * it; the header keeps the 16-byte alignment kmalloc gives.
 */
struct gcrypt_block {
	size_t size;
	size_t pad;
};

static void *gcrypt_alloc(size_t n)
{
	struct gcrypt_block *b;

	if (n > (size_t)-1 - sizeof(*b))
		return NULL;
	b = __kmalloc(sizeof(*b) + n, GCRYPT_GFP_KERNEL);
	if (!b)
		return NULL;
	b->size = n;
	return b + 1;
}

static struct gcrypt_block *gcrypt_header(void *p)
{
	return (struct gcrypt_block *)p - 1;
}

static __attribute__((__noreturn__)) void gcrypt_out_of_memory(size_t n)
{
	panic("libgcrypt: out of memory (%zu bytes)", n);
}

void *_gcry_malloc(size_t n)
{
	return gcrypt_alloc(n);
}

void *_gcry_malloc_secure(size_t n)
{
	return gcrypt_alloc(n);
}

void *_gcry_xmalloc(size_t n)
{
	void *p = gcrypt_alloc(n);

	if (!p)
		gcrypt_out_of_memory(n);
	return p;
}

void *_gcry_xmalloc_secure(size_t n)
{
	return _gcry_xmalloc(n);
}

void *_gcry_xcalloc(size_t n, size_t m)
{
	size_t bytes;
	void *p;

	if (__builtin_mul_overflow(n, m, &bytes))
		gcrypt_out_of_memory((size_t)-1);
	p = _gcry_xmalloc(bytes);
	memset(p, 0, bytes);
	return p;
}

void *_gcry_xcalloc_secure(size_t n, size_t m)
{
	return _gcry_xcalloc(n, m);
}

void *_gcry_xrealloc(void *a, size_t n)
{
	void *p;
	size_t old;

	if (!a)
		return _gcry_xmalloc(n);
	p = _gcry_xmalloc(n);
	old = gcrypt_header(a)->size;
	memcpy(p, a, old < n ? old : n);
	_gcry_free(a);
	return p;
}

void _gcry_free(void *a)
{
	if (a)
		kfree(gcrypt_header(a));
}

int _gcry_is_secure(const void *a)
{
	(void)a;
	return 0;
}

void _gcry_check_heap(const void *a)
{
	(void)a;
}

/* Clears memory holding secrets in a way the compiler cannot drop. */
void _gcry_fast_wipememory(void *ptr, size_t len)
{
	memset(ptr, 0, len);
	__asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void _gcry_log_bug(const char *fmt, ...)
{
	panic("libgcrypt: internal error: %s", fmt);
}

/* Only "trying to change an immutable MPI" arrives here; it is ignored,
 * as libgcrypt itself goes on after printing it. */
void _gcry_log_info(const char *fmt, ...)
{
	(void)fmt;
}

void _gcry_assert_failed(const char *expr, const char *file, int line,
			 const char *func)
{
	panic("libgcrypt: assertion `%s' failed (%s:%d:%s)", expr, file, line,
	      func);
}

void _gcry_divide_by_zero(void)
{
	panic("libgcrypt: divide by zero");
}

void *_gcry_random_bytes(size_t nbytes, enum gcry_random_level level)
{
	(void)level;
	panic("libgcrypt: no random source (%zu bytes asked)", nbytes);
}

void *_gcry_random_bytes_secure(size_t nbytes, enum gcry_random_level level)
{
	return _gcry_random_bytes(nbytes, level);
}

void _gcry_create_nonce(void *buffer, size_t length)
{
	(void)buffer;
	_gcry_random_bytes(length, GCRY_WEAK_RANDOM);
}

/* Public entry points (api/gcrypt_mpi.h), as libgcrypt exports them. */

gcry_mpi_t gcry_mpi_new(unsigned int nbits)
{
	return _gcry_mpi_new(nbits);
}

void gcry_mpi_release(gcry_mpi_t a)
{
	_gcry_mpi_release(a);
}

gcry_error_t gcry_mpi_scan(gcry_mpi_t *ret_mpi, enum gcry_mpi_format format,
			   const void *buffer, size_t buflen, size_t *nscanned)
{
	return gpg_error(_gcry_mpi_scan(ret_mpi, format, buffer, buflen, nscanned));
}

gcry_error_t gcry_mpi_print(enum gcry_mpi_format format, unsigned char *buffer,
			    size_t buflen, size_t *nwritten, const gcry_mpi_t a)
{
	return gpg_error(_gcry_mpi_print(format, buffer, buflen, nwritten, a));
}

int gcry_mpi_cmp(const gcry_mpi_t u, const gcry_mpi_t v)
{
	return _gcry_mpi_cmp(u, v);
}

int gcry_mpi_cmp_ui(const gcry_mpi_t u, unsigned long v)
{
	return _gcry_mpi_cmp_ui(u, v);
}

unsigned int gcry_mpi_get_nbits(gcry_mpi_t a)
{
	return _gcry_mpi_get_nbits(a);
}

void gcry_mpi_powm(gcry_mpi_t w, const gcry_mpi_t b, const gcry_mpi_t e,
		   const gcry_mpi_t m)
{
	/* libgcrypt would divide by zero and stop; a bad key must not. */
	if (_gcry_mpi_cmp_ui(m, 0) == 0) {
		_gcry_mpi_set_ui(w, 0);
		return;
	}
	_gcry_mpi_powm(w, b, e, m);
}
