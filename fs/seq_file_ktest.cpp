// The record iterator over a test record source: whole reads, byte-sized
// reads, positioned reads inside a record, records larger than a page,
// skipped records, seeks, single-record files and the output routines'
// fit rules.
#include <varno/bitmap.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/ktest.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

namespace {

constexpr int NR_RECORDS = 8;
constexpr int BIG_RECORD = 3;	// 5000 bytes: more than the first buffer
constexpr int SKIPPED_RECORD = 5;
constexpr int BIG_LEN = 5000;

struct source {
	int starts;
	int shows;
};
source src;

void *t_start(struct seq_file *, loff_t *pos)
{
	src.starts++;
	return *pos < NR_RECORDS ? reinterpret_cast<void *>(*pos + 1) : nullptr;
}

void *t_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < NR_RECORDS ? reinterpret_cast<void *>(*pos + 1) : nullptr;
}

void t_stop(struct seq_file *, void *) {}

int t_show(struct seq_file *m, void *v)
{
	long i = reinterpret_cast<long>(v) - 1;
	src.shows++;
	if (i == BIG_RECORD) {
		for (int k = 0; k < BIG_LEN / 50; k++)
			seq_printf(m, "%049d\n", k);
		return 0;
	}
	seq_printf(m, "record %ld\n", i);
	return i == SKIPPED_RECORD ? SEQ_SKIP : 0;
}

const struct seq_operations test_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

// The file's whole expected text.
size_t expected(char *out, size_t cap)
{
	size_t n = 0;
	for (int i = 0; i < NR_RECORDS; i++) {
		if (i == SKIPPED_RECORD)
			continue;
		if (i == BIG_RECORD) {
			for (int k = 0; k < BIG_LEN / 50; k++)
				n += static_cast<size_t>(snprintf(out + n, cap - n, "%049d\n", k));
		} else {
			n += static_cast<size_t>(snprintf(out + n, cap - n, "record %d\n", i));
		}
	}
	return n;
}

struct file *open_test(const struct seq_operations *ops)
{
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (f && seq_open(f, ops)) {
		kfree(f);
		return nullptr;
	}
	src = {};
	return f;
}

void close_test(struct file *f)
{
	seq_release(nullptr, f);
	kfree(f);
}

// Reads f into buf from *total on, `chunk` bytes a call (0: all the room
// left), until a read gives no more; what the last read returned.
ssize_t read_to_end(struct file *f, char *buf, size_t cap, size_t chunk, size_t *total, loff_t *pos)
{
	ssize_t n;
	while ((n = seq_read(f, buf + *total, chunk ? chunk : cap - *total, pos)) > 0)
		*total += static_cast<size_t>(n);
	return n;
}

} // namespace

KTEST(seq_file, whole_and_bytewise_reads)
{
	KernelAddrLimitGuard ds;
	const size_t cap = 8192;
	char *want = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
	char *got = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
	KT_ASSERT(want && got);
	size_t len = expected(want, cap);

	struct file *f = open_test(&test_ops);
	KT_ASSERT(f);
	loff_t pos = 0;
	size_t total = 0;
	KT_EXPECT_EQ(read_to_end(f, got, cap, 0, &total, &pos), 0);
	KT_EXPECT_EQ(total, len);
	KT_EXPECT(memcmp(got, want, len) == 0);
	auto *m = static_cast<struct seq_file *>(f->private_data);
	// The big record made the buffer double.
	KT_EXPECT(m->size >= 8192);
	close_test(f);

	// One byte at a time gives the same text.
	f = open_test(&test_ops);
	KT_ASSERT(f);
	memset(got, 0, cap);
	pos = 0;
	total = 0;
	read_to_end(f, got, cap, 1, &total, &pos);
	KT_EXPECT_EQ(total, len);
	KT_EXPECT(memcmp(got, want, len) == 0);
	close_test(f);
	kfree(want);
	kfree(got);
}

KTEST(seq_file, positioned_reads_and_seeks)
{
	KernelAddrLimitGuard ds;
	struct file *f = open_test(&test_ops);
	KT_ASSERT(f);

	// Inside the third record ("record 2\n" starts at 18): its tail first.
	char buf[64];
	memset(buf, 0, sizeof(buf));
	loff_t pos = 18 + 3;
	ssize_t n = seq_read(f, buf, 6, &pos);
	KT_EXPECT_EQ(n, 6);
	KT_EXPECT(memcmp(buf, "ord 2\n", 6) == 0);
	KT_EXPECT_EQ(pos, 27);

	KT_EXPECT_EQ(seq_lseek(f, 0, SEEK_END), -EINVAL);
	f->f_pos = 5;
	KT_EXPECT_EQ(seq_lseek(f, -6, SEEK_CUR), -EINVAL);
	// To where the iterator is: no walk from the first record.
	int starts = src.starts;
	KT_EXPECT_EQ(seq_lseek(f, 27, SEEK_SET), 27);
	KT_EXPECT_EQ(src.starts, starts);
	// Elsewhere: a walk, then reading goes on there.
	KT_EXPECT_EQ(seq_lseek(f, 9, SEEK_SET), 9);
	KT_EXPECT(src.starts > starts);
	memset(buf, 0, sizeof(buf));
	pos = f->f_pos;
	KT_EXPECT_EQ(seq_read(f, buf, 9, &pos), 9);
	KT_EXPECT(memcmp(buf, "record 1\n", 9) == 0);
	// Past the end: not an error, and nothing to read.
	KT_EXPECT_EQ(seq_lseek(f, 100000, SEEK_SET), 100000);
	pos = 100000;
	KT_EXPECT_EQ(seq_read(f, buf, sizeof(buf), &pos), 0);
	close_test(f);
}

// A read whose copy faults after an earlier record was drained to its end
// leaves what it formatted for the next reads, from the first byte of the
// new record, and the file then reads on to its end exactly as an
// undisturbed read does: no record lost, none shown twice.
KTEST(seq_file, copy_fault_keeps_the_records_it_formatted)
{
	const size_t cap = 8192;
	char *want = static_cast<char *>(kmalloc(cap, GFP_KERNEL));
	char *got = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
	KT_ASSERT(want && got);
	const size_t len = expected(want, cap);

	struct file *f = open_test(&test_ops);
	KT_ASSERT(f);
	char bad[64];
	loff_t pos = 0;
	size_t total = 0;
	{
		KernelAddrLimitGuard ds;
		// "record 0\n" drained in two reads: the second leaves from at 9.
		KT_ASSERT_EQ(seq_read(f, got, 4, &pos), 4);
		KT_ASSERT_EQ(seq_read(f, got + 4, 5, &pos), 5);
		total = 9;
	}
	// Under the user limit a kernel buffer cannot be written: -EFAULT
	// with records 1 and 2 formatted and not delivered.
	KT_EXPECT_EQ(seq_read(f, bad, sizeof(bad), &pos), -EFAULT);
	KT_EXPECT_EQ(pos, 9);
	{
		KernelAddrLimitGuard ds;
		KT_ASSERT_EQ(seq_read(f, got + total, 9, &pos), 9);
		KT_EXPECT(memcmp(got + total, "record 1\n", 9) == 0);
		total += 9;
		KT_EXPECT_EQ(read_to_end(f, got, cap, 0, &total, &pos), 0);
	}
	KT_EXPECT_EQ(total, len);
	KT_EXPECT(memcmp(got, want, len) == 0);
	close_test(f);
	kfree(want);
	kfree(got);
}

namespace {

int one_show(struct seq_file *m, void *)
{
	src.shows++;
	seq_puts(m, "the one record\n");
	return 0;
}

} // namespace

KTEST(seq_file, single_record_files)
{
	KernelAddrLimitGuard ds;
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(f);
	src = {};
	KT_ASSERT(single_open(f, one_show, nullptr) == 0);
	char buf[64];
	loff_t pos = 0;
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(seq_read(f, buf, sizeof(buf), &pos), 15);
	KT_EXPECT_STREQ(buf, "the one record\n");
	KT_EXPECT_EQ(seq_read(f, buf, sizeof(buf), &pos), 0);
	int shows = src.shows;
	KT_EXPECT_EQ(seq_lseek(f, 0, SEEK_SET), 0);
	pos = 0;
	KT_EXPECT_EQ(seq_read(f, buf, sizeof(buf), &pos), 15);
	KT_EXPECT(src.shows > shows);
	single_release(nullptr, f);
	kfree(f);
}

namespace {

// A sequence file writing into buf alone, with no source behind it.
struct seq_file seq_over(char *buf, size_t size)
{
	struct seq_file m;
	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = size;
	return m;
}

} // namespace

KTEST(seq_file, output_fit_rules)
{
	char buf[16];
	struct seq_file m = seq_over(buf, sizeof(buf));

	// 15 bytes fit in 16; 16 are an overflow.
	KT_EXPECT_EQ(seq_puts(&m, "123456789012345"), 0);
	KT_EXPECT_EQ(m.count, 15u);
	m.count = 0;
	KT_EXPECT_EQ(seq_puts(&m, "1234567890123456"), -1);
	KT_EXPECT_EQ(m.count, m.size);

	// seq_putc on a full buffer fails without the overflow mark.
	m.count = 15;
	KT_EXPECT_EQ(seq_putc(&m, 'x'), 0);
	KT_EXPECT_EQ(seq_putc(&m, 'y'), -1);
	KT_EXPECT_EQ(m.count, 16u);

	m.count = 0;
	KT_EXPECT_EQ(seq_escape(&m, "a b\tc", " \t"), 0);
	KT_EXPECT_EQ(m.count, 11u);
	KT_EXPECT(memcmp(buf, "a\\040b\\011c", 11) == 0);

	m.count = 0;
	KT_EXPECT_EQ(seq_put_decimal_ll(&m, ' ', -1234), 0);
	KT_EXPECT_EQ(seq_put_decimal_ull(&m, ',', 7), 0);
	KT_EXPECT_EQ(m.count, 8u);
	KT_EXPECT(memcmp(buf, " -1234,7", 8) == 0);
	// A number that needs exactly the rest of the buffer is written whole
	// and leaves it full; one digit more does not fit.
	m.count = 0;
	KT_EXPECT_EQ(seq_put_decimal_ull(&m, 0, 1234567890123456ULL), 0);
	KT_EXPECT_EQ(m.count, 16u);
	m.count = 0;
	KT_EXPECT_EQ(seq_put_decimal_ull(&m, ' ', 12345678901234567ULL), -1);
	KT_EXPECT_EQ(m.count, m.size);

	m.count = 0;
	m.pad_until = 4;
	seq_putc(&m, 'a');
	seq_pad(&m, '\n');
	KT_EXPECT_EQ(m.count, 5u);
	KT_EXPECT(memcmp(buf, "a   \n", 5) == 0);

	// mangle_path rewrites in place while the writer stays behind.
	char path[32] = "xxxxxxxxa b";
	char *end = mangle_path(path, path + 8, " ");
	KT_ASSERT(end);
	KT_EXPECT_EQ(end - path, 6);
	KT_EXPECT(memcmp(path, "a\\040b", 6) == 0);
	char tight[8] = "a b";
	KT_EXPECT(mangle_path(tight, tight, " ") == nullptr);
}

KTEST(seq_file, bitmaps_and_names_fit_or_overflow)
{
	char buf[16];
	struct seq_file m = seq_over(buf, sizeof(buf));

	// Both bitmap forms print as the bitmap printers do, after what is
	// already in the buffer.
	const unsigned long bits[1] = {0x1eUL};
	char want[16];
	seq_putc(&m, '<');
	KT_EXPECT_EQ(seq_bitmap(&m, bits, 8), 0);
	int len = bitmap_scnprintf(want, sizeof(want), bits, 8);
	KT_ASSERT_EQ(m.count, 1u + static_cast<size_t>(len));
	KT_EXPECT(memcmp(buf + 1, want, static_cast<size_t>(len)) == 0);
	m.count = 0;
	KT_EXPECT_EQ(seq_bitmap_list(&m, bits, 8), 0);
	len = bitmap_scnlistprintf(want, sizeof(want), bits, 8);
	KT_ASSERT_EQ(m.count, static_cast<size_t>(len));
	KT_EXPECT(memcmp(buf, want, static_cast<size_t>(len)) == 0);

	// With the buffer full, either is an overflow.
	m.count = m.size;
	KT_EXPECT_EQ(seq_bitmap_list(&m, bits, 8), -1);
	KT_EXPECT_EQ(m.count, m.size);
	KT_EXPECT_EQ(seq_bitmap(&m, bits, 8), -1);
	KT_EXPECT_EQ(m.count, m.size);

	// Names: the root reads "/" by path and by dentry; with no room left
	// each marks the overflow.
	if (!current->fs || !current->fs->root.mnt || !current->fs->root.dentry)
		KT_SKIP("no root file system to name");
	const struct path root = current->fs->root;
	m.count = 0;
	KT_EXPECT_EQ(seq_path(&m, &root, " "), 1);
	KT_EXPECT_EQ(seq_dentry(&m, root.dentry, " "), 1);
	KT_EXPECT_EQ(m.count, 2u);
	KT_EXPECT(memcmp(buf, "//", 2) == 0);
	m.count = m.size;
	KT_EXPECT_EQ(seq_path(&m, &root, " "), -1);
	KT_EXPECT_EQ(seq_dentry(&m, root.dentry, " "), -1);
	KT_EXPECT_EQ(m.count, m.size);
}
