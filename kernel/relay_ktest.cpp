// Relay channels: sizes, sub-buffer switching and padding, the reader's
// losses when the producer wraps in either mode, records too big for a
// sub-buffer, the mapping length, buffer files on debugfs read by
// splicing, and buffers for processors that come up later.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/sprintf.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/preempt.h>
#include <varno/relay.h>
#include <varno/smp.h>
#include <varno/string.h>

namespace {

unsigned long copy_plain(void *dst, const void *src, unsigned long n)
{
	memcpy(dst, src, n);
	return 0;
}

// Writes count records of the channel's sub-buffer size, filled with 'A',
// 'B', ... in turn, into this processor's buffer.
struct rchan_buf *fill(struct rchan *chan, int count)
{
	preempt_disable();
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	char record[64];
	for (int i = 0; i < count; i++) {
		memset(record, 'A' + i, sizeof(record));
		__relay_write(buf, record, sizeof(record));
	}
	preempt_enable();
	return buf;
}

// Reads all there is; returns the first byte of each 64-byte run.
void read_runs(struct rchan_buf *buf, char *runs)
{
	static char data[4 * 64 + 64];
	loff_t pos = 0;
	ssize_t n = relay_read_buf(buf, &pos, sizeof(data), copy_plain, data);
	int k = 0;
	for (ssize_t i = 0; i + 64 <= n; i += 64)
		runs[k++] = data[i];
	runs[k] = '\0';
}

int always_accept(struct rchan_buf *, void *, void *, size_t)
{
	return 1;
}

} // namespace

KTEST(relay, sizes_and_padding)
{
	KT_EXPECT(relay_open(nullptr, nullptr, 0, 4, nullptr, nullptr) == nullptr);
	KT_EXPECT(relay_open(nullptr, nullptr, 1000, 0, nullptr, nullptr) == nullptr);
	KT_EXPECT(relay_open(nullptr, nullptr, 0x80000000UL, 2, nullptr, nullptr) == nullptr);

	struct rchan *chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
	KT_ASSERT(chan != nullptr);
	KT_EXPECT_EQ(chan->alloc_size, 4096UL);
	KT_EXPECT_EQ(chan->version, 7U);

	preempt_disable();
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	char record[300];
	for (int i = 0; i < 3; i++) {
		memset(record, '1' + i, sizeof(record));
		__relay_write(buf, record, sizeof(record));
	}
	preempt_enable();
	relay_flush(chan);
	KT_EXPECT_EQ(buf->padding[0], 100UL);
	KT_EXPECT_EQ(buf->subbufs_produced, 1UL);

	static char data[1000];
	loff_t pos = 0;
	KT_EXPECT_EQ(relay_read_buf(buf, &pos, sizeof(data), copy_plain, data), 900);
	KT_EXPECT_EQ(data[0], '1');
	KT_EXPECT_EQ(data[899], '3');
	// The reader goes on at the next sub-buffer, the padding skipped.
	KT_EXPECT_EQ(pos, 1000);
	KT_EXPECT_EQ(buf->subbufs_consumed, 1UL);

	// A record bigger than a sub-buffer is dropped and remembered.
	static char big[1001];
	preempt_disable();
	__relay_write(chan->buf[smp_processor_id()], big, sizeof(big));
	preempt_enable();
	KT_EXPECT_EQ(chan->last_toobig, 1001UL);
	relay_close(chan);
}

KTEST(relay, wrap_loses_newest_without_overwrite_and_oldest_with_it)
{
	char runs[8];
	// The default callback refuses a new sub-buffer while all four hold
	// unread data: the fifth record is dropped.
	struct rchan *chan = relay_open(nullptr, nullptr, 64, 4, nullptr, nullptr);
	KT_ASSERT(chan != nullptr);
	struct rchan_buf *buf = fill(chan, 5);
	KT_EXPECT(relay_buf_full(buf));
	KT_EXPECT_EQ(buf->offset, 65UL);
	read_runs(buf, runs);
	KT_EXPECT_STREQ(runs, "ABCD");
	// Once the reader has freed space the next write switches again.
	fill(chan, 1);
	read_runs(buf, runs);
	KT_EXPECT_STREQ(runs, "A");
	relay_close(chan);

	// Accepting every switch overwrites the oldest sub-buffer.
	static struct rchan_callbacks overwrite = {.subbuf_start = always_accept};
	chan = relay_open(nullptr, nullptr, 64, 4, &overwrite, nullptr);
	KT_ASSERT(chan != nullptr);
	buf = fill(chan, 5);
	read_runs(buf, runs);
	KT_EXPECT_STREQ(runs, "BCDE");
	relay_close(chan);
}

KTEST(relay, mapping_must_cover_the_whole_buffer)
{
	struct rchan *chan = relay_open(nullptr, nullptr, 4096, 2, nullptr, nullptr);
	KT_ASSERT(chan != nullptr);
	static struct file filp;
	filp.private_data = chan->buf[raw_smp_processor_id()];
	static struct vm_area_struct vma;
	vma.vm_start = 0x10000000;
	vma.vm_end = vma.vm_start + chan->alloc_size - 4096;
	KT_EXPECT_EQ(relay_file_operations.mmap(&filp, &vma), -EINVAL);
	vma.vm_end = vma.vm_start + chan->alloc_size;
	vma.vm_flags = 0;
	KT_EXPECT_EQ(relay_file_operations.mmap(&filp, &vma), 0);
	// A remap may not grow it.
	KT_EXPECT(vma.vm_flags & VMA_DONT_EXPAND);
	struct vm_fault vmf = {};
	vmf.pgoff = 1;
	KT_EXPECT_EQ(vma.vm_ops->fault(&vma, &vmf), 0);
	KT_EXPECT(vmf.page == chan->buf[raw_smp_processor_id()]->page_array[1]);
	put_page(vmf.page);
	vmf.pgoff = 2;
	KT_EXPECT(vma.vm_ops->fault(&vma, &vmf) != 0);
	vma.vm_ops->close(&vma);
	filp.private_data = nullptr;
	KT_EXPECT_EQ(relay_file_operations.mmap(&filp, &vma), -EBADF);
	relay_close(chan);
}

namespace {

struct dentry *create_debugfs_buf_file(const char *filename, struct dentry *parent, umode_t mode,
				       struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

int remove_debugfs_buf_file(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

struct rchan_callbacks debugfs_files = {
	.subbuf_start = nullptr,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = create_debugfs_buf_file,
	.remove_buf_file = remove_debugfs_buf_file,
};

// Writes count records of 1000 bytes, 'A', 'B', ... in turn.
struct rchan_buf *fill_thousands(struct rchan *chan, int count)
{
	preempt_disable();
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	static char record[1000];
	for (int i = 0; i < count; i++) {
		memset(record, 'A' + i, sizeof(record));
		__relay_write(buf, record, sizeof(record));
	}
	preempt_enable();
	return buf;
}

const char *piece_bytes(const struct pipe_buffer *pbuf)
{
	return static_cast<const char *>(page_address(pbuf->page)) + pbuf->offset;
}

} // namespace

// Sub-buffers of 5500 bytes over three pages: five records fill the first
// to 5000 and the sixth moves to the second, leaving 500 bytes of padding.
// Splicing hands over whole sub-buffers' data, page piece by page piece,
// and gives a sub-buffer back only when the pipe's reader released it.
KTEST(relay, debugfs_files_are_spliced_a_subbuffer_at_a_time)
{
	struct dentry *dir = debugfs_create_dir("ktest_relay", nullptr);
	KT_ASSERT(dir != nullptr);
	struct rchan *chan = relay_open("cpu", dir, 5500, 2, &debugfs_files, nullptr);
	KT_ASSERT(chan != nullptr);
	struct rchan_buf *buf = fill_thousands(chan, 6);
	KT_ASSERT(buf->dentry != nullptr);
	char name[16];
	snprintf(name, sizeof(name), "cpu%u", buf->cpu);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(buf->dentry->d_name.name), name);
	struct inode *inode = buf->dentry->d_inode;
	KT_EXPECT(inode->i_fop == &relay_file_operations);
	KT_EXPECT_EQ(inode->i_size, 5000);

	static struct file filp;
	memset(&filp, 0, sizeof(filp));
	filp.f_mode = FMODE_READ;
	KT_ASSERT_EQ(relay_file_operations.open(inode, &filp), 0);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KT_ASSERT(pipe != nullptr);
	pipe->readers = 1;

	loff_t pos = 0;
	KT_EXPECT_EQ(relay_file_operations.splice_read(&filp, &pos, pipe, 65536, SPLICE_F_NONBLOCK), 5000);
	// The position steps over the padding.
	KT_EXPECT_EQ(pos, 5500);
	KT_ASSERT_EQ(pipe->nrbufs, 2u);
	struct pipe_buffer *first = &pipe->bufs[pipe->curbuf];
	struct pipe_buffer *second = &pipe->bufs[(pipe->curbuf + 1) & (pipe->buffers - 1)];
	KT_EXPECT_EQ(first->len, 4096u);
	KT_EXPECT_EQ(second->len, 904u);
	KT_EXPECT_EQ(piece_bytes(first)[0], 'A');
	KT_EXPECT_EQ(piece_bytes(first)[4095], 'E');
	KT_EXPECT_EQ(piece_bytes(second)[903], 'E');
	// Nothing is given back until the pipe's reader is done with it.
	KT_EXPECT_EQ(buf->subbufs_consumed, 0u);
	first->ops->release(pipe, first);
	first->ops = nullptr;
	KT_EXPECT_EQ(buf->subbufs_consumed, 0u);
	second->ops->release(pipe, second);
	second->ops = nullptr;
	KT_EXPECT_EQ(buf->subbufs_consumed, 1u);
	pipe->nrbufs = 0;
	pipe->curbuf = 0;

	// The second sub-buffer is still being filled: nothing whole to hand.
	KT_EXPECT_EQ(relay_file_operations.splice_read(&filp, &pos, pipe, 65536, SPLICE_F_NONBLOCK), -EAGAIN);
	relay_flush(chan);
	KT_EXPECT_EQ(relay_file_operations.splice_read(&filp, &pos, pipe, 65536, SPLICE_F_NONBLOCK), 1000);
	KT_EXPECT_EQ(pos, 11000);
	KT_ASSERT_EQ(pipe->nrbufs, 1u);
	KT_EXPECT_EQ(piece_bytes(&pipe->bufs[0])[0], 'F');
	KT_EXPECT_EQ(piece_bytes(&pipe->bufs[0])[999], 'F');

	// The piece keeps the buffer alive after the file and the channel are
	// gone; the pipe's end releases it last.
	relay_file_operations.release(inode, &filp);
	relay_close(chan);
	free_pipe_info(pipe);
	debugfs_remove(dir);
}

// A channel opened while a processor is down gets that processor's buffer
// when it comes up.
KTEST(relay, a_processor_coming_up_gets_a_buffer)
{
	unsigned int cpu = cpumask_next(0, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no second processor");
	if (cpu_down(cpu))
		KT_SKIP("the second processor cannot go down");
	struct rchan *chan = relay_open(nullptr, nullptr, 4096, 2, nullptr, nullptr);
	if (!chan) {
		KT_EXPECT_EQ(cpu_up(cpu), 0);
		KT_ASSERT(!"the channel did not open");
	}
	KT_EXPECT(chan->buf[cpu] == nullptr);
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_ASSERT(chan->buf[cpu] != nullptr);
	KT_EXPECT_EQ(chan->buf[cpu]->cpu, cpu);
	KT_EXPECT(chan->buf[cpu] != chan->buf[0]);
	// Going down again leaves the buffer in place.
	KT_ASSERT_EQ(cpu_down(cpu), 0);
	KT_EXPECT(chan->buf[cpu] != nullptr);
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	relay_close(chan);
}
