// Direct I/O: transfers between user memory and a device that bypass the
// page cache, for the direct_IO operation of file systems and block
// devices (fs/direct-io.cpp).
#pragma once

#include <varno/buffer_head.h>
#include <varno/types.h>

struct bio;
struct block_device;
struct inode;
struct iov_iter;
struct kiocb;
struct super_block;

// What a file system asks of the engine.
enum {
	DIO_LOCKING = 0x01,	 // reads hold the inode mutex over block lookup
	DIO_SKIP_HOLES = 0x02,	 // inside the file, holes end direct writes
	DIO_ASYNC_EXTEND = 0x04, // extending asynchronous writes stay asynchronous
};

// Called once when a request that moved bytes ends.
using dio_iodone_t = void (*)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_);
// A file system that submits the engine's bios itself; it calls
// dio_end_io when each completes.
using dio_submit_t = void (*)(int rw, struct bio *bio, struct inode *inode, loff_t file_offset);

extern "C" {
ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, loff_t offset, get_block_t get_block, dio_iodone_t end_io,
			     dio_submit_t submit_io, int flags);
void dio_end_io(struct bio *bio, int error);
int sb_init_dio_done_wq(struct super_block *sb);
}
