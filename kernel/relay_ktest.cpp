// Relay channels: sizes, sub-buffer switching and padding, the reader's
// losses when the producer wraps in either mode, records too big for a
// sub-buffer, and the mapping length.
#include <varno/errno.h>
#include <varno/fs.h>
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
	KT_EXPECT_EQ(relay_file_operations.mmap(&filp, &vma), 0);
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
