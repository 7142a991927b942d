// Tests of the splice engines' file side: a vectored splice write to a
// file whose write operation queues the request takes the result the
// request completes with.
#include <varno/aio.h>
#include <varno/anon_inodes.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/uio.h>
#include <uapi/varno/fcntl.h>

namespace {

size_t queued_bytes;

// Takes the whole write, completes the request and answers that it was
// queued, as a file system finishing its I/O elsewhere may.
ssize_t queue_write(struct kiocb *req, struct iov_iter *from)
{
	const size_t n = iov_iter_count(from);
	iov_iter_advance(from, n);
	queued_bytes += n;
	req->ki_pos += static_cast<loff_t>(n);
	aio_complete(req, static_cast<long>(n), 0);
	return -EIOCBQUEUED;
}

const struct file_operations queue_write_fops = {
	.write_iter = queue_write,
};

} // namespace

KTEST(splice, iter_write_waits_for_a_queued_write)
{
	struct file *out = anon_inode_getfile("[splice-queue]", &queue_write_fops, nullptr, O_RDWR);
	KT_ASSERT(!IS_ERR(out));
	// A pipe without files: the private kind, never locked.
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KT_ASSERT(pipe != nullptr);
	pipe->readers = pipe->writers = 1;
	for (unsigned int i = 0; i < 2; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KT_ASSERT(page != nullptr);
		struct pipe_buffer *buf = pipe->bufs + i;
		buf->page = page;
		buf->ops = &anon_pipe_buf_ops;
		buf->offset = 0;
		buf->len = 1000;
		pipe->nrbufs++;
	}
	queued_bytes = 0;
	loff_t pos = 0;
	KT_EXPECT_EQ(iter_file_splice_write(pipe, out, &pos, 1500, 0), 1500L);
	KT_EXPECT_EQ(queued_bytes, 1500UL);
	KT_EXPECT_EQ(pos, 1500L);
	// The first buffer left the ring, the second was written in part.
	KT_EXPECT_EQ(pipe->nrbufs, 1U);
	KT_EXPECT_EQ(pipe->bufs[pipe->curbuf].offset, 500U);
	KT_EXPECT_EQ(pipe->bufs[pipe->curbuf].len, 500U);
	free_pipe_info(pipe);
	fput(out);
}
