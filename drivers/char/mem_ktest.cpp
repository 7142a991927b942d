// The memory devices through the system calls: null, zero, full, the
// minor table's holes, the raw-I/O permission of mem and port, mem's
// address checks and seek limits, port's end, and the node permissions.
#include <initializer_list>

#include "chardev_ktest.h"
#include "mem_internal.h"

#include <asm/page.h>
#include <asm/setup.h>
#include <varno/capability.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

using chardev_ktest::DeviceNode;
using chardev_ktest::WithoutCapability;

namespace {

constexpr unsigned int MINOR_MEM = 1, MINOR_NULL = 3, MINOR_PORT = 4, MINOR_ZERO = 5, MINOR_FULL = 7;

bool all_bytes(const char *p, size_t n, char v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

} // namespace

KTEST(memdev, null_reads_nothing_and_takes_everything)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR, MINOR_NULL);
	KT_ASSERT(node.made());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	KernelAddrLimitGuard kds;
	char buf[64] = "payload";
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
	KT_EXPECT_EQ(sys_lseek(static_cast<unsigned int>(fd), 1234, SEEK_SET), 0);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
}

KTEST(memdev, zero_and_full_read_zeroes_full_refuses_writes)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	const size_t len = 3 * PAGE_SIZE + 123; // several pieces and a tail
	char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	KT_ASSERT(buf);

	struct Case {
		unsigned int minor;
		long write_result;
	} cases[] = {{MINOR_ZERO, 100}, {MINOR_FULL, -ENOSPC}};
	for (const Case &c : cases) {
		DeviceNode node(MEM_MAJOR, c.minor);
		KT_ASSERT(node.made());
		const long fd = node.open();
		KT_ASSERT(fd >= 0);
		KernelAddrLimitGuard kds;
		memset(buf, 0x5a, len);
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, len), static_cast<long>(len));
		KT_EXPECT(all_bytes(buf, len, 0));
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, 0), 0);
		KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), buf, 100), c.write_result);
		KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
	}
	kfree(buf);
}

KTEST(memdev, empty_and_unknown_minors_do_not_open)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	for (unsigned int minor : {0u, 2u, 6u, 10u, 12u, 200u}) {
		DeviceNode node(MEM_MAJOR, minor);
		KT_ASSERT(node.made());
		KT_EXPECT_EQ(node.open(), -ENXIO);
	}
}

KTEST(memdev, mem_and_port_need_raw_io)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	for (unsigned int minor : {MINOR_MEM, MINOR_PORT}) {
		DeviceNode node(MEM_MAJOR, minor);
		KT_ASSERT(node.made());
		{
			WithoutCapability nocap(CAP_SYS_RAWIO);
			KT_ASSERT(nocap.ok());
			KT_EXPECT_EQ(node.open(O_RDONLY), -EPERM);
		}
		const long fd = node.open(O_RDONLY);
		KT_EXPECT(fd >= 0);
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
	}
}

KTEST(memdev, mem_checks_addresses_and_seeks_to_the_top)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR, MINOR_MEM);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	KernelAddrLimitGuard kds;
	char buf[32];

	// The first megabyte is always readable, across a page boundary too.
	KT_EXPECT_EQ(sys_lseek(ufd, PAGE_SIZE - 8, SEEK_SET), static_cast<long>(PAGE_SIZE - 8));
	KT_EXPECT_EQ(sys_read(ufd, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
	KT_EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), static_cast<long>(PAGE_SIZE - 8 + sizeof(buf)));

	// RAM above it is not; the position stays.
	char *ram = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	KT_ASSERT(ram);
	const long ram_phys = static_cast<long>(__pa(ram));
	if (ram_phys >= 0x100000) {
		KT_EXPECT_EQ(sys_lseek(ufd, ram_phys, SEEK_SET), ram_phys);
		KT_EXPECT_EQ(sys_read(ufd, buf, 16), -EPERM);
		KT_EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), ram_phys);
	}
	kfree(ram);

	// Across the end of the direct mapping: refused before reading.
	const long end = static_cast<long>(__pa(high_memory));
	KT_EXPECT_EQ(sys_lseek(ufd, end - 8, SEEK_SET), end - 8);
	KT_EXPECT_EQ(sys_read(ufd, buf, 16), -EFAULT);

	// Positions run to 2^64 - 4096; the last 4095 would read as errors.
	KT_EXPECT_EQ(sys_lseek(ufd, static_cast<long>(0xfffffffffffff000UL), SEEK_SET), -4096L);
	KT_EXPECT_EQ(sys_lseek(ufd, static_cast<long>(0xfffffffffffff001UL), SEEK_SET), -EOVERFLOW);
	KT_EXPECT_EQ(sys_lseek(ufd, 0, SEEK_END), -EINVAL);
	KT_EXPECT_EQ(sys_close(ufd), 0);
}

KTEST(memdev, port_reads_stop_at_the_last_port)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR, MINOR_PORT);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	KernelAddrLimitGuard kds;
	char buf[10];
	KT_EXPECT_EQ(sys_lseek(ufd, 65530, SEEK_SET), 65530);
	KT_EXPECT_EQ(sys_read(ufd, buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), 65536);
	KT_EXPECT_EQ(sys_read(ufd, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(sys_close(ufd), 0);
}

KTEST(memdev, nodes_get_the_table_permissions)
{
	struct Case {
		unsigned int minor;
		umode_t mode;
	} cases[] = {
		{1, 0600}, {3, 0666}, {4, 0600}, {5, 0666}, {7, 0666}, {8, 0666}, {9, 0666}, {11, 0644},
	};
	for (const Case &c : cases) {
		struct device dev = {};
		dev.devt = MKDEV(MEM_MAJOR, c.minor);
		umode_t mode = 0600; // the class default
		KT_EXPECT(mem_devnode(&dev, &mode) == nullptr);
		KT_EXPECT_EQ(mode, c.mode);
	}
	KT_EXPECT(mem_class != nullptr);
}
