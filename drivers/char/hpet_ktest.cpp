// The HPET device over the platform's block: blocks registered once, the
// system's comparators never handed out, the open and command errors, and
// a read that sleeps until the comparator's interrupt comes.
//
// The ACPI driver runs on devices of the test's own beside QEMU's
// "PNP0103" (the platform's block, bound at boot): each case makes a
// namespace node with its own "_CRS" and hands it to the handler that
// claims the id.
#include "chardev_ktest.h"

#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <acpi/acpi_bus.h>
#include <varno/acpi.h>
#include <varno/printk.h>
#include <varno/string.h>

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

// Whether the platform handed its block to the device: the table parse
// sets hpet_address even when "hpet=disable" keeps the block from it.
bool platform_block_registered() { return hpet_address && !boot_hpet_disable; }

// Comparators an open can still get, counted by opening them all.
int free_comparators()
{
	DeviceNode node(MISC_MAJOR, hpet_minor);
	if (!node.made())
		return -1;
	OpenFiles opened;
	long fd;
	while (opened.n < max_opens && (fd = node.open(O_RDONLY)) >= 0)
		opened.fds[opened.n++] = fd;
	return opened.n;
}

struct acpi_resource fixed_memory(u32 address)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_FIXED_MEMORY32);
	r.data.fixed_memory32.write_protect = ACPI_READ_WRITE_MEMORY;
	r.data.fixed_memory32.address = address;
	r.data.fixed_memory32.address_length = static_cast<u32>(HPET_REGISTER_BLOCK_SIZE);
	return r;
}

struct acpi_resource memory_range(u64 start)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_ADDRESS64);
	r.data.address64.resource_type = ACPI_MEMORY_RANGE;
	r.data.address64.producer_consumer = ACPI_CONSUMER;
	r.data.address64.minimum = start;
	r.data.address64.maximum = start + HPET_REGISTER_BLOCK_SIZE - 1;
	r.data.address64.address_length = HPET_REGISTER_BLOCK_SIZE;
	return r;
}

// Edge-triggered, active high. The cases name inputs no interrupt
// controller has, so that registering them leaves the live routing alone.
constexpr u32 no_such_gsi = 0xfffff0;

struct acpi_resource interrupts(u32 first, u32 second)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
	r.data.extended_irq.producer_consumer = ACPI_CONSUMER;
	r.data.extended_irq.triggering = ACPI_EDGE_SENSITIVE;
	r.data.extended_irq.polarity = ACPI_ACTIVE_HIGH;
	r.data.extended_irq.interrupt_count = 2;
	r.data.extended_irq.interrupts[0] = first;
	r.data.extended_irq.interrupts[1] = second;
	return r;
}

// \_SB_.HPET with the case's "_CRS" (none when count is 0), claimed by
// the handler for "PNP0103".
int acpi_add(const struct acpi_resource *resources, unsigned int count)
{
	static struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	static struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, nullptr, 0};
	struct acpi_node_object crs;
	memset(&crs, 0, sizeof(crs));
	memcpy(crs.name, "_CRS", ACPI_NAME_SIZE);
	crs.type = ACPI_TYPE_BUFFER;
	crs.resources = resources;
	crs.resource_count = count;
	struct acpi_namespace_node node = {{'H', 'P', 'E', 'T'}, &sb, &crs, count ? 1U : 0U};

	const struct acpi_device_id *id = nullptr;
	struct acpi_scan_handler *handler = acpi_scan_match_handler("PNP0103", &id);
	if (!handler || !handler->attach)
		return -ENOENT;
	auto *adev = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL));
	if (!adev)
		return -ENOMEM;
	adev->handle = &node;
	const int ret = handler->attach(adev, id);
	kfree(adev);
	return ret;
}

} // namespace

KTEST(hpet, acpi_add_refuses_a_crs_without_a_new_block_or_interrupts)
{
	// An address where nothing is registered: the cases stop before any
	// register would be read there.
	constexpr u32 elsewhere = 0xfed0f000;
	const struct acpi_resource no_irqs[] = {fixed_memory(elsewhere)};
	const struct acpi_resource no_address[] = {interrupts(no_such_gsi, no_such_gsi + 1)};
	struct Case {
		const char *what;
		const struct acpi_resource *crs;
		unsigned int count;
	} const cases[] = {
		{"no _CRS", nullptr, 0},
		{"no interrupts", no_irqs, 1},
		{"no address", no_address, 1},
	};
	for (const Case &c : cases) {
		printk(KERN_INFO "hpet ktest: %s\n", c.what);
		KT_EXPECT_EQ(acpi_add(c.crs, c.count), -ENODEV);
	}
}

KTEST(hpet, the_platform_block_described_by_acpi_is_added_once)
{
	if (!platform_block_registered())
		KT_SKIP("the platform registered no HPET block");
	const int before = free_comparators();
	KT_ASSERT(before >= 0);
	const u32 phys = static_cast<u32>(hpet_address);
	const struct acpi_resource fixed[] = {fixed_memory(phys), interrupts(no_such_gsi, no_such_gsi + 1)};
	const struct acpi_resource range[] = {memory_range(phys), interrupts(no_such_gsi, no_such_gsi + 1)};
	const struct acpi_resource irqs_first[] = {interrupts(no_such_gsi, no_such_gsi + 1), fixed_memory(phys)};
	// Either form of the range ends the walk at the known block, wherever
	// it stands in the list.
	KT_EXPECT_EQ(acpi_add(fixed, 2), -ENODEV);
	KT_EXPECT_EQ(acpi_add(range, 2), -ENODEV);
	KT_EXPECT_EQ(acpi_add(irqs_first, 2), -ENODEV);
	KT_EXPECT_EQ(free_comparators(), before);
}

KTEST(hpet, a_block_is_registered_once_and_a_wrong_count_is_refused)
{
	if (!platform_block_registered())
		KT_SKIP("the platform registered no HPET block");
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

	// A block without mapped registers is refused, whatever it claims.
	struct hpet_data unmapped = {};
	unmapped.hd_phys_address = 0xfed0e000;
	unmapped.hd_nirqs = 3;
	KT_EXPECT_EQ(hpet_alloc(&unmapped), -ENODEV);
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
