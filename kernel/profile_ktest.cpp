// /proc/profile on a boot with "profile=": the bucket-size word, hits
// counted through the per-processor caches into their buckets (beyond the
// text: the last one), resets, the refused timer multiplier and reads past
// the end. Skipped when the boot did not ask for profiling.
#include <uapi/varno/fcntl.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/ktest_proc.h>
#include <varno/mount.h>
#include <varno/pid.h>
#include <varno/profile.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

namespace {

struct profile_file {
	struct file *file;

	long read(void *buf, size_t len, loff_t pos)
	{
		KernelAddrLimitGuard ds;
		return file->f_op->read(file, static_cast<char *>(buf), len, &pos);
	}
	long write(const void *buf, size_t len)
	{
		loff_t pos = 0;
		KernelAddrLimitGuard ds;
		return file->f_op->write(file, static_cast<const char *>(buf), len, &pos);
	}
	u32 counter(unsigned long bucket)
	{
		u32 value = ~0u;
		read(&value, sizeof(value), static_cast<loff_t>((bucket + 1) * sizeof(u32)));
		return value;
	}
};

} // namespace

KTEST(profile, histogram_counts_hits_and_resets)
{
	if (!prof_on)
		KT_SKIP("profiling is off: boot with profile=");
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	profile_file f = {ktest_open_in_proc("profile", O_RDWR)};
	KT_ASSERT(!IS_ERR(f.file));

	// Word 0: the bucket size, also readable byte by byte.
	u32 step = 0;
	KT_EXPECT_EQ(f.read(&step, sizeof(step), 0), 4L);
	KT_ASSERT(step != 0 && (step & (step - 1)) == 0);
	unsigned char second = 0xff;
	KT_EXPECT_EQ(f.read(&second, 1, 1), 1L);
	KT_EXPECT_EQ(second, static_cast<unsigned char>(step >> 8));
	long shift = __builtin_ctz(step);
	unsigned long buckets = profile_buckets(static_cast<unsigned long>(_etext - _stext), shift);
	KT_ASSERT(buckets > 0);
	loff_t size = static_cast<loff_t>((buckets + 1) * sizeof(u32));
	KT_EXPECT_EQ(file_inode(f.file)->i_size, size);
	u32 word;
	KT_EXPECT_EQ(f.read(&word, sizeof(word), size), 0L);
	KT_EXPECT_EQ(f.read(&word, sizeof(word), size + 100), 0L);

	// A 1-byte write resets; hits then land in their bucket, and those
	// beyond the text in the last one. (Real samples may add to them.)
	char one = 0;
	KT_EXPECT_EQ(f.write(&one, 1), 1L);
	unsigned long bucket = buckets / 2;
	profile_hits(prof_on, _stext + (bucket << shift), 1000);
	profile_hits(prof_on, _stext + (bucket << shift), 234);
	profile_hits(prof_on, _etext + (1UL << 20), 777);
	u32 counted = f.counter(bucket);
	KT_EXPECT(counted >= 1234 && counted < 1234 + 100);
	KT_EXPECT(f.counter(buckets - 1) >= 777);
	KT_EXPECT_EQ(f.write(&one, 1), 1L);
	KT_EXPECT(f.counter(bucket) < 100);

	// The multiplier of the profiling timer: refused on this machine.
	u32 multiplier = 2;
	KT_EXPECT_EQ(f.write(&multiplier, sizeof(multiplier)), static_cast<long>(-EINVAL));
	fput(f.file);
}
