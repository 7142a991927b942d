// sysfs files read and written through a mount: a binary attribute cut
// at its size (a read at the end still reaches the attribute, one beyond
// it does not), and attribute show results that are too long or errors.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

namespace {

struct bin_calls {
	int reads;
	int writes;
	loff_t off;
	size_t count;
} bin_seen;

ssize_t blob_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	bin_seen.reads++;
	bin_seen.off = off;
	bin_seen.count = count;
	memset(buf, 'b', count);
	return static_cast<ssize_t>(count);
}

ssize_t blob_write(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t off, size_t count)
{
	bin_seen.writes++;
	bin_seen.off = off;
	bin_seen.count = count;
	return static_cast<ssize_t>(count);
}

struct bin_attribute blob_attr = {
	.attr = {.name = "blob", .mode = 0600},
	.size = 100,
	.read = blob_read,
	.write = blob_write,
};

ssize_t show_result;
int stores;

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	if (show_result > 0)
		memset(buf, 'v', static_cast<size_t>(show_result));
	return show_result;
}

ssize_t value_store(struct kobject *, struct kobj_attribute *, const char *, size_t count)
{
	stores++;
	return static_cast<ssize_t>(count);
}

struct kobj_attribute value_attr = {
	.attr = {.name = "value", .mode = 0600},
	.show = value_show,
	.store = value_store,
};

// A mounted sysfs with a kobject "ktest-sysfs" at its top carrying the two
// files; undone in reverse when the scope ends.
class SysfsFixture {
public:
	SysfsFixture()
	{
		if (!mount_.mounted())
			return;
		kobj_ = kobject_create_and_add("ktest-sysfs", nullptr);
		if (!kobj_)
			return;
		if (sysfs_create_bin_file(kobj_, &blob_attr) != 0)
			return;
		has_blob_ = true;
		if (sysfs_create_file(kobj_, &value_attr.attr) != 0)
			return;
		ready_ = true;
	}
	~SysfsFixture()
	{
		flush_delayed_fput();
		if (kobj_) {
			if (has_blob_)
				sysfs_remove_bin_file(kobj_, &blob_attr);
			kobject_put(kobj_);
		}
	}
	SysfsFixture(const SysfsFixture &) = delete;
	SysfsFixture &operator=(const SysfsFixture &) = delete;
	bool ready() const { return ready_; }

private:
	KtestSysfsMount mount_{"/ksys"};
	struct kobject *kobj_ = nullptr;
	bool has_blob_ = false;
	bool ready_ = false;
};

} // namespace

KTEST(sysfs, binary_attribute_is_cut_at_its_size)
{
	KernelAddrLimitGuard ds;
	SysfsFixture sysfs;
	KT_ASSERT(sysfs.ready());
	long fd = sys_open("/ksys/ktest-sysfs/blob", O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	const unsigned ufd = static_cast<unsigned>(fd);
	char buf[64];

	bin_seen = {};
	KT_EXPECT_EQ(sys_pread64(ufd, buf, 50, 90), 10L);
	KT_EXPECT(bin_seen.reads == 1 && bin_seen.off == 90 && bin_seen.count == 10);
	// Exactly at the end the attribute is asked for nothing.
	KT_EXPECT_EQ(sys_pread64(ufd, buf, 50, 100), 0L);
	KT_EXPECT(bin_seen.reads == 2 && bin_seen.off == 100 && bin_seen.count == 0);
	// Beyond the end it is not asked at all; nor for a read of nothing.
	KT_EXPECT_EQ(sys_pread64(ufd, buf, 50, 101), 0L);
	KT_EXPECT_EQ(sys_pread64(ufd, buf, 0, 10), 0L);
	KT_EXPECT_EQ(bin_seen.reads, 2);

	KT_EXPECT_EQ(sys_pwrite64(ufd, buf, 50, 90), 10L);
	KT_EXPECT(bin_seen.writes == 1 && bin_seen.off == 90 && bin_seen.count == 10);
	// A write at the end is refused before the attribute.
	KT_EXPECT_EQ(sys_pwrite64(ufd, buf, 50, 100), 0L);
	KT_EXPECT_EQ(bin_seen.writes, 1);
	sys_close(ufd);
}

KTEST(sysfs, show_results_and_empty_writes)
{
	KernelAddrLimitGuard ds;
	SysfsFixture sysfs;
	KT_ASSERT(sysfs.ready());
	static char buf[8192];

	struct Case {
		ssize_t show;
		long expect;
	};
	// A show that fills the whole page is cut to one byte less.
	const Case cases[] = {{3, 3}, {4095, 4095}, {4096, 4095}, {-ENODEV, -ENODEV}};
	for (const Case &c : cases) {
		show_result = c.show;
		long fd = sys_open("/ksys/ktest-sysfs/value", O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		KT_EXPECT_EQ(sys_read(static_cast<unsigned>(fd), buf, sizeof(buf)), c.expect);
		sys_close(static_cast<unsigned>(fd));
	}

	long fd = sys_open("/ksys/ktest-sysfs/value", O_WRONLY, 0);
	KT_ASSERT(fd >= 0);
	stores = 0;
	KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), "", 0), 0L);
	KT_EXPECT_EQ(stores, 0);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned>(fd), "1", 1), 1L);
	KT_EXPECT_EQ(stores, 1);
	sys_close(static_cast<unsigned>(fd));
}
