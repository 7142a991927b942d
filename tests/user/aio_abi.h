/* The records and commands of asynchronous I/O as the programs here pass
 * them to io_submit and get them back from io_getevents. */
#ifndef VARNO_USER_AIO_ABI_H
#define VARNO_USER_AIO_ABI_H

#include <stdint.h>

enum { IOCB_CMD_PREAD = 0, IOCB_CMD_PWRITE = 1, IOCB_CMD_FSYNC = 2, IOCB_CMD_FDSYNC = 3 };
enum { IOCB_CMD_NOOP = 6, IOCB_CMD_PREADV = 7, IOCB_CMD_PWRITEV = 8 };

struct io_event {
	uint64_t data;
	uint64_t obj;
	int64_t res;
	int64_t res2;
};

struct iocb {
	uint64_t aio_data;
	uint32_t aio_key;
	uint32_t aio_reserved1;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf;
	uint64_t aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags;
	uint32_t aio_resfd;
};
_Static_assert(sizeof(struct iocb) == 64, "iocb");
_Static_assert(sizeof(struct io_event) == 32, "io_event");

#endif
