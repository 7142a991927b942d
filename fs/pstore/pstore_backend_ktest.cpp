// A back end of the test's own, registered for the rest of the boot (so
// the case runs only when named, in a boot of its own with
// pstore.backend=ktestbuf): a back end of another name is refused, a
// second registration is busy, and a dump writes numbered parts with one
// dump count, compressed into the back end's buffer, until kmsg_bytes of
// them are written or the log runs out; text that does not compress into
// the buffer is saved as the header and the newest text, exactly the
// buffer's size. Mounted, the store shows a part that inflates under its
// plain name, one that does not under .enc.z and a function-trace record
// under its own; a back end without erase keeps its files (-EPERM).
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/slab.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/pstore.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include <uapi/varno/stat.h>

#include "internal.h"

namespace {

constexpr size_t KTEST_BUFSIZE = 4000;
constexpr int MAX_PARTS = 64;

struct written_part {
	enum kmsg_dump_reason reason;
	unsigned int part;
	bool compressed;
	size_t size;
	unsigned char bytes[KTEST_BUFSIZE];
};

// 250 KiB, so taken from the heap by the first case rather than kept in
// the image's zeroed data; never freed, since the back end stays
// registered and a later dump still writes through it.
written_part *parts;
int nr_parts;
char ktest_buf[KTEST_BUFSIZE];

int ktest_write_buf(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
		    const char *buf, bool compressed, size_t size, struct pstore_info *)
{
	if (type != PSTORE_TYPE_DMESG || !parts || nr_parts == MAX_PARTS)
		return -EINVAL;
	written_part &p = parts[nr_parts];
	p.reason = reason;
	p.part = part;
	p.compressed = compressed;
	p.size = size;
	memcpy(p.bytes, buf, size);
	*id = static_cast<u64>(nr_parts++);
	return 0;
}

// The records a loading pass reads: the first dump part, the same bytes
// with their zlib header spoilt, and a function-trace record of two
// entries after 5 bytes that are not a whole entry.
constexpr int NR_RECORDS = 3;
constexpr size_t FTRACE_SIZE = 5 + 2 * 24;
int next_record;

int ktest_open(struct pstore_info *)
{
	next_record = 0;
	return 0;
}

ssize_t ktest_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
		   bool *compressed, struct pstore_info *)
{
	if (next_record == NR_RECORDS)
		return 0;
	const int n = next_record++;
	*id = static_cast<u64>(n + 1);
	*count = 1;
	time->tv_sec = 0;
	time->tv_nsec = 0;
	size_t size = n == 2 ? FTRACE_SIZE : parts[0].size;
	*buf = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	if (!*buf)
		return -ENOMEM;
	if (n < 2) {
		memcpy(*buf, parts[0].bytes, size);
		if (n == 1)
			(*buf)[0] = 0x00; // not a zlib header
		*type = PSTORE_TYPE_DMESG;
		*compressed = true;
	} else {
		*type = PSTORE_TYPE_FTRACE;
		*compressed = false;
	}
	return static_cast<ssize_t>(size);
}

struct pstore_info make_info(const char *name)
{
	struct pstore_info info = {};
	info.name = name;
	spin_lock_init(&info.buf_lock);
	info.buf = ktest_buf;
	info.bufsize = KTEST_BUFSIZE;
	info.open = ktest_open;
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
	if (!parts)
		parts = static_cast<written_part *>(vzalloc(sizeof(written_part) * MAX_PARTS));
	KT_ASSERT(parts);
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
		KT_EXPECT_EQ(parts[n].bytes[0], 0x48);
		// No part is written once kmsg_bytes are.
		KT_EXPECT(total < kmsg_bytes);
		total += parts[n].size;
	}
	KT_EXPECT(total >= kmsg_bytes || nr_parts < MAX_PARTS);
	// Kept for the loading pass below.
	static written_part first_part;
	first_part = parts[0];

	// Text that does not compress into the buffer: the part is the header
	// and the newest text, exactly the buffer's size.
	// Six random bits a character.
	static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	for (int line = 0; line < 150; line++) {
		u8 noise[96];
		get_random_bytes(noise, sizeof(noise));
		char text[sizeof(noise) + 1];
		for (size_t i = 0; i < sizeof(noise); i++)
			text[i] = alphabet[noise[i] & 63];
		text[sizeof(noise)] = '\0';
		pr_info("%s\n", text);
	}
	nr_parts = 0;
	kmsg_dump(KMSG_DUMP_OOPS);
	KT_ASSERT(nr_parts >= 1);
	KT_EXPECT(!parts[0].compressed);
	KT_EXPECT_EQ(parts[0].size, KTEST_BUFSIZE);
	KT_EXPECT(!memcmp(parts[0].bytes, "Oops#2 Part1\n", 13));
	// The newest line ends the part.
	KT_EXPECT_EQ(parts[0].bytes[KTEST_BUFSIZE - 1], '\n');
	parts[0] = first_part;

	// The records as files.
	struct file_system_type *type = get_fs_type("pstore");
	KT_ASSERT(type);
	struct vfsmount *mnt = kern_mount(type);
	put_filesystem(type);
	KT_ASSERT(!IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	const struct {
		const char *name;
		bool present;
	} names[] = {
		{"dmesg-ktestbuf-1", true},	  {"dmesg-ktestbuf-1.enc.z", false}, {"dmesg-ktestbuf-2.enc.z", true},
		{"dmesg-ktestbuf-2", false},	  {"ftrace-ktestbuf-3", true},
	};
	{
		MutexGuard guard(d_inode(root)->i_mutex);
		for (const auto &c : names) {
			struct dentry *d = lookup_one_len(c.name, root, static_cast<int>(strlen(c.name)));
			KT_ASSERT(!IS_ERR(d));
			KT_EXPECT_EQ(d->d_inode != nullptr, c.present);
			if (d->d_inode) {
				KT_EXPECT_EQ(d->d_inode->i_mode, static_cast<umode_t>(S_IFREG | 0444));
				// Inflated, the part is larger than it was stored.
				if (!strcmp(c.name, "dmesg-ktestbuf-1"))
					KT_EXPECT(d->d_inode->i_size > static_cast<loff_t>(parts[0].size));
				if (!strcmp(c.name, "dmesg-ktestbuf-2.enc.z"))
					KT_EXPECT_EQ(d->d_inode->i_size, static_cast<loff_t>(parts[0].size));
				// No erase: the file and its record stay.
				KT_EXPECT_EQ(vfs_unlink(d_inode(root), d, nullptr), -EPERM);
				KT_EXPECT(d->d_inode != nullptr);
			}
			dput(d);
		}
	}
	kern_unmount(mnt);
}
