// A back end of the test's own, registered for the rest of the boot (so
// the case runs only when named, in a boot of its own with
// pstore.backend=ktestbuf): a back end of another name is refused, a
// second registration is busy, and a dump writes numbered parts with one
// dump count, compressed into the back end's buffer, until kmsg_bytes of
// them are written or the log runs out.
#include <varno/errno.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/pstore.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "internal.h"

namespace {

constexpr size_t KTEST_BUFSIZE = 4000;
constexpr int MAX_PARTS = 64;

struct written_part {
	enum kmsg_dump_reason reason;
	unsigned int part;
	bool compressed;
	size_t size;
	unsigned char first_bytes[2];
};

written_part parts[MAX_PARTS];
int nr_parts;
char ktest_buf[KTEST_BUFSIZE];

int ktest_write_buf(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
		    const char *buf, bool compressed, size_t size, struct pstore_info *)
{
	if (type != PSTORE_TYPE_DMESG || nr_parts == MAX_PARTS)
		return -EINVAL;
	written_part &p = parts[nr_parts];
	p.reason = reason;
	p.part = part;
	p.compressed = compressed;
	p.size = size;
	memcpy(p.first_bytes, buf, sizeof(p.first_bytes));
	*id = static_cast<u64>(nr_parts++);
	return 0;
}

ssize_t ktest_read(u64 *, enum pstore_type_id *, int *, struct timespec *, char **, bool *, struct pstore_info *)
{
	return 0;
}

struct pstore_info make_info(const char *name)
{
	struct pstore_info info = {};
	info.name = name;
	spin_lock_init(&info.buf_lock);
	info.buf = ktest_buf;
	info.bufsize = KTEST_BUFSIZE;
	info.read = ktest_read;
	info.write_buf = ktest_write_buf;
	return info;
}

struct pstore_info other_info;
struct pstore_info ktest_info;
struct pstore_info second_info;

} // namespace

KTEST_MANUAL(pstore_backend, registers_once_and_dumps_numbered_parts)
{
	if (psinfo)
		KT_SKIP("a back end is registered already");
	other_info = make_info("other");
	KT_EXPECT_EQ(pstore_register(&other_info), -EPERM);
	ktest_info = make_info("ktestbuf");
	KT_ASSERT_EQ(pstore_register(&ktest_info), 0);
	// The back end gave no write of its own: its buffer is written.
	KT_EXPECT(ktest_info.write != nullptr);
	second_info = make_info("ktestbuf");
	KT_EXPECT_EQ(pstore_register(&second_info), -EBUSY);
	KT_EXPECT(psinfo == &ktest_info);

	// Enough log text for more than one part.
	for (int line = 0; line < 400; line++)
		pr_info("pstore ktest: line %d of the log that a dump saves\n", line);
	nr_parts = 0;
	kmsg_dump(KMSG_DUMP_OOPS);
	KT_ASSERT(nr_parts >= 2);
	size_t total = 0;
	for (int n = 0; n < nr_parts; n++) {
		KT_EXPECT_EQ(parts[n].reason, KMSG_DUMP_OOPS);
		KT_EXPECT_EQ(parts[n].part, static_cast<unsigned int>(n + 1));
		KT_EXPECT(parts[n].size <= KTEST_BUFSIZE);
		// Log text compresses: every part is a zlib stream with a
		// 4 KiB window (0x48: deflate, 12 window bits).
		KT_EXPECT(parts[n].compressed);
		KT_EXPECT_EQ(parts[n].first_bytes[0], 0x48);
		// No part is written once kmsg_bytes are.
		KT_EXPECT(total < kmsg_bytes);
		total += parts[n].size;
	}
	KT_EXPECT(total >= kmsg_bytes || nr_parts < MAX_PARTS);
}
