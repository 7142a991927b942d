// The HPET device over the platform's block: blocks registered once, the
// system's comparators never handed out, the open and command errors, and
// a read that sleeps until the comparator's interrupt comes.
#include "chardev_ktest.h"

#include <uapi/varno/hpet.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/hpet.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/miscdevice.h>
#include <varno/poll.h>
#include <varno/slab.h>
#include <varno/syscalls.h>

using chardev_ktest::DeviceNode;
using chardev_ktest::WithoutCapability;

namespace {

constexpr unsigned int hpet_minor = 228;
constexpr int max_opens = 64;

unsigned int ufd(long fd) { return static_cast<unsigned int>(fd); }

// Descriptors closed, and their releases run, at the end of the scope.
struct OpenFiles {
	long fds[max_opens];
	int n = 0;
	~OpenFiles()
	{
		for (int i = 0; i < n; i++)
			sys_close(ufd(fds[i]));
		flush_delayed_fput();
	}
};

} // namespace

KTEST(hpet, a_block_is_registered_once_and_a_wrong_count_is_refused)
{
	if (!hpet_address)
		KT_SKIP("no platform HPET");
	struct hpet_data hd = {};
	hd.hd_phys_address = hpet_address;
	hd.hd_nirqs = 3;
	KT_EXPECT_EQ(hpet_alloc(&hd), 0);

	// A block in memory that claims 3 comparators, described with 2.
	auto *regs = static_cast<struct hpet *>(kzalloc(1024, GFP_KERNEL));
	KT_ASSERT(regs);
	regs->hpet_cap = (10000000ULL << 32) | (2ULL << 8);
	struct hpet_data bad = {};
	bad.hd_phys_address = 0xfed0f000;
	bad.hd_address = regs;
	bad.hd_nirqs = 2;
	KT_EXPECT_EQ(hpet_alloc(&bad), -ENODEV);
	kfree(regs);
}

KTEST(hpet, opens_hand_out_only_free_comparators_read_only)
{
	KtestPrivateFiles files;
	DeviceNode node(MISC_MAJOR, hpet_minor);
	KT_ASSERT(node.made());
	KT_EXPECT_EQ(node.open(O_RDWR), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(node.open(O_WRONLY), static_cast<long>(-EINVAL));

	OpenFiles opened;
	long fd;
	while (opened.n < max_opens && (fd = node.open(O_RDONLY)) >= 0) {
		opened.fds[opened.n++] = fd;
		struct hpet_info info = {};
		KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_INFO, reinterpret_cast<unsigned long>(&info)), 0L);
		// Timers 0 and 1 are the system's.
		if (info.hi_hpet == 0)
			KT_EXPECT(info.hi_timer >= 2);
		KT_EXPECT_EQ(info.hi_ireqfreq, 0ul);
	}
	if (opened.n == 0)
		KT_SKIP("no free HPET comparator");
	KT_EXPECT_EQ(node.open(O_RDONLY), static_cast<long>(-EBUSY));
}

KTEST(hpet, commands_and_reads_refuse_bad_arguments)
{
	KtestPrivateFiles files;
	DeviceNode node(MISC_MAJOR, hpet_minor);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY | O_NONBLOCK);
	if (fd == -EBUSY || fd == -ENODEV)
		KT_SKIP("no free HPET comparator");
	KT_ASSERT(fd >= 0);
	OpenFiles opened;
	opened.fds[opened.n++] = fd;

	unsigned long count = 0;
	KT_EXPECT_EQ(sys_read(ufd(fd), reinterpret_cast<char *>(&count), sizeof(count)), static_cast<long>(-EIO));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IE_ON, 0), static_cast<long>(-EIO));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IRQFREQ, 0), static_cast<long>(-EINVAL));
	{
		WithoutCapability lowered(CAP_SYS_RESOURCE);
		KT_ASSERT(lowered.ok());
		KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IRQFREQ, 65), static_cast<long>(-EACCES));
		KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IRQFREQ, 64), 0L);
	}
	struct hpet_info info = {};
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_INFO, reinterpret_cast<unsigned long>(&info)), 0L);
	KT_EXPECT_EQ(info.hi_ireqfreq, 64ul);
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_INFO, 8), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(sys_read(ufd(fd), reinterpret_cast<char *>(&count), 4), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_read(ufd(fd), reinterpret_cast<char *>(&count), sizeof(count)), static_cast<long>(-EAGAIN));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), 0x6807, 0), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IE_OFF, 0), 0L);
	const long periodic = sys_ioctl(ufd(fd), HPET_PERIODIC_ON, 0);
	KT_EXPECT(periodic == (info.hi_flags & HPET_INFO_PERIODIC ? 0L : static_cast<long>(-ENXIO)));
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_PERIODIC_OFF, 0), periodic);
}

KTEST(hpet, a_read_sleeps_until_the_comparator_interrupts)
{
	KtestPrivateFiles files;
	DeviceNode node(MISC_MAJOR, hpet_minor);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	if (fd == -EBUSY || fd == -ENODEV)
		KT_SKIP("no free HPET comparator");
	KT_ASSERT(fd >= 0);
	OpenFiles opened;
	opened.fds[opened.n++] = fd;

	KT_ASSERT_EQ(sys_ioctl(ufd(fd), HPET_IRQFREQ, 64), 0L);
	const long on = sys_ioctl(ufd(fd), HPET_IE_ON, 0);
	if (on == -EIO)
		KT_SKIP("the comparator has no usable interrupt route");
	KT_ASSERT_EQ(on, 0L);
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IE_ON, 0), static_cast<long>(-EBUSY));

	// One-shot mode re-arms itself: two reads, each woken by interrupts.
	for (int i = 0; i < 2; i++) {
		unsigned long count = 0;
		KT_EXPECT_EQ(sys_read(ufd(fd), reinterpret_cast<char *>(&count), sizeof(count)),
			     static_cast<long>(sizeof(count)));
		KT_EXPECT(count >= 1);
	}
	KT_EXPECT_EQ(sys_ioctl(ufd(fd), HPET_IE_OFF, 0), 0L);
}
