/* Requests of the random-number devices (/dev/random and /dev/urandom). */
#ifndef _UAPI_VARNO_RANDOM_H
#define _UAPI_VARNO_RANDOM_H

/* Reads the input pool's entropy estimate in bits (int, out). */
#define RNDGETENTCNT 0x80045200
/* Adds to (or, negative, takes from) the input pool's estimate (int, in). */
#define RNDADDTOENTCNT 0x40045201
/* Mixes bytes into the input pool and credits them (struct rand_pool_info, in). */
#define RNDADDENTROPY 0x40085203
/* Sets every pool's estimate to zero. */
#define RNDZAPENTCNT 0x5204
/* The same as RNDZAPENTCNT. */
#define RNDCLEARPOOL 0x5206

/* The argument of RNDADDENTROPY: buf_size bytes follow the header. */
struct rand_pool_info {
	int entropy_count; /* bits to credit; negative is refused */
	int buf_size;      /* bytes in buf */
	unsigned int buf[];
};
static_assert(sizeof(struct rand_pool_info) == 8);
static_assert(__builtin_offsetof(struct rand_pool_info, entropy_count) == 0);
static_assert(__builtin_offsetof(struct rand_pool_info, buf_size) == 4);
static_assert(__builtin_offsetof(struct rand_pool_info, buf) == 8);

#endif
