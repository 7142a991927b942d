// The records of native asynchronous I/O as programs see them: the context
// identifier, the request block `iocb`, the completion `io_event`, and the
// header of the completion ring mapped into the process. All little-endian.
#pragma once

#include <varno/types.h>

// A context is named by the user address of its ring.
typedef unsigned long aio_context_t;

enum {
	IOCB_CMD_PREAD = 0,
	IOCB_CMD_PWRITE = 1,
	IOCB_CMD_FSYNC = 2,
	IOCB_CMD_FDSYNC = 3,
	// 4 and 5 are not operations.
	IOCB_CMD_NOOP = 6,
	IOCB_CMD_PREADV = 7,
	IOCB_CMD_PWRITEV = 8,
};

// aio_flags: signal the eventfd in aio_resfd when the request completes.
inline constexpr u32 IOCB_FLAG_RESFD = 1U << 0;

struct io_event {
	u64 data; // the request's aio_data
	u64 obj;  // user address of the submitted iocb
	s64 res;
	s64 res2;
};
static_assert(sizeof(io_event) == 32);
static_assert(__builtin_offsetof(io_event, data) == 0 && __builtin_offsetof(io_event, obj) == 8 &&
	      __builtin_offsetof(io_event, res) == 16 && __builtin_offsetof(io_event, res2) == 24);

struct iocb {
	u64 aio_data;
	u32 aio_key;
	u32 aio_reserved1;
	u16 aio_lio_opcode;
	s16 aio_reqprio;
	u32 aio_fildes;
	u64 aio_buf;
	u64 aio_nbytes;
	s64 aio_offset;
	u64 aio_reserved2;
	u32 aio_flags;
	u32 aio_resfd;
};
static_assert(sizeof(iocb) == 64);
static_assert(__builtin_offsetof(iocb, aio_key) == 8 && __builtin_offsetof(iocb, aio_reserved1) == 12 &&
	      __builtin_offsetof(iocb, aio_lio_opcode) == 16 && __builtin_offsetof(iocb, aio_reqprio) == 18 &&
	      __builtin_offsetof(iocb, aio_fildes) == 20 && __builtin_offsetof(iocb, aio_buf) == 24 &&
	      __builtin_offsetof(iocb, aio_nbytes) == 32 && __builtin_offsetof(iocb, aio_offset) == 40 &&
	      __builtin_offsetof(iocb, aio_reserved2) == 48 && __builtin_offsetof(iocb, aio_flags) == 56 &&
	      __builtin_offsetof(iocb, aio_resfd) == 60);

// The ring's header, directly followed by its event slots.
inline constexpr u32 AIO_RING_MAGIC = 0xa10a10a1;
inline constexpr u32 AIO_RING_COMPAT_FEATURES = 1;
inline constexpr u32 AIO_RING_INCOMPAT_FEATURES = 0;

struct aio_ring {
	u32 id; // index in the process's context table
	u32 nr; // event slots
	u32 head;
	u32 tail;
	u32 magic;
	u32 compat_features;
	u32 incompat_features;
	u32 header_length; // size of this header
	struct io_event io_events[];
};
static_assert(sizeof(aio_ring) == 32);
static_assert(__builtin_offsetof(aio_ring, head) == 8 && __builtin_offsetof(aio_ring, tail) == 12 &&
	      __builtin_offsetof(aio_ring, magic) == 16 && __builtin_offsetof(aio_ring, header_length) == 28 &&
	      __builtin_offsetof(aio_ring, io_events) == 32);
