/*
 * Multi-precision integers from libgcrypt, as the kernel uses them for RSA
 * signature checks. The names, types and numbers are those of libgcrypt's
 * public interface (third_party/glue/gcrypt_glue.c checks the numbers), so
 * this header can stand in for gcrypt.h, which needs a hosted C library.
 *
 * Memory comes from kmalloc/kfree in normal sleeping context: call these
 * only where sleeping is allowed. libgcrypt cannot report a failed
 * allocation in the middle of an operation; such a failure stops the
 * system, so callers bound the sizes they accept.
 */
#ifndef VARNO_GCRYPT_MPI_H
#define VARNO_GCRYPT_MPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gcry_mpi;
typedef struct gcry_mpi *gcry_mpi_t;

/* 0 on success; otherwise an error code in the low 16 bits. */
typedef unsigned int gcry_error_t;

enum gcry_mpi_format {
	GCRYMPI_FMT_NONE = 0,
	GCRYMPI_FMT_STD = 1, /* two's complement, big-endian */
	GCRYMPI_FMT_PGP = 2,
	GCRYMPI_FMT_SSH = 3,
	GCRYMPI_FMT_HEX = 4,
	GCRYMPI_FMT_USG = 5, /* unsigned big-endian bytes */
	GCRYMPI_FMT_OPAQUE = 8
};

/* Error codes returned by scan and print (libgpg-error's numbers). */
enum {
	GCRY_ERR_INV_ARG = 45,
	GCRY_ERR_INV_OBJ = 65,
	GCRY_ERR_TOO_SHORT = 66,
	GCRY_ERR_TOO_LARGE = 67,
	GCRY_ERR_ENOMEM = (1 << 15) | 86
};

static inline unsigned int gcry_err_code(gcry_error_t err)
{
	return err & 0xffff;
}

/* A new integer of value 0 with room for NBITS; never NULL. */
gcry_mpi_t gcry_mpi_new(unsigned int nbits);
/* Frees A; NULL does nothing. */
void gcry_mpi_release(gcry_mpi_t a);

/* Reads BUFLEN bytes in FORMAT into a new integer stored in *RET_MPI. */
gcry_error_t gcry_mpi_scan(gcry_mpi_t *ret_mpi, enum gcry_mpi_format format,
			   const void *buffer, size_t buflen, size_t *nscanned);
/*
 * Writes A in FORMAT into BUFFER of BUFLEN bytes and stores the length in
 * *NWRITTEN; with BUFFER NULL only the length is computed. Too small a
 * buffer gives GCRY_ERR_TOO_SHORT.
 */
gcry_error_t gcry_mpi_print(enum gcry_mpi_format format, unsigned char *buffer,
			    size_t buflen, size_t *nwritten, const gcry_mpi_t a);

/* <0, 0 or >0 as U is below, equal to or above V. */
int gcry_mpi_cmp(const gcry_mpi_t u, const gcry_mpi_t v);
int gcry_mpi_cmp_ui(const gcry_mpi_t u, unsigned long v);
/* Number of significant bits of A (0 for zero). */
unsigned int gcry_mpi_get_nbits(gcry_mpi_t a);

/*
 * W = B^E mod M. W may be one of the inputs. A zero modulus has no result
 * and sets W to 0 (libgcrypt itself would stop the program).
 */
void gcry_mpi_powm(gcry_mpi_t w, const gcry_mpi_t b, const gcry_mpi_t e,
		   const gcry_mpi_t m);

#ifdef __cplusplus
}
#endif

#endif
