// Managed device resources: release order at unbind and after a failed
// probe, groups closed, open and removed, and the refusals.
#include "base.h"

#include <asm/setup.h>

#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

char order[16]; // the actions run, in the order they ran
size_t ran;

void record(void *data)
{
	if (ran < sizeof(order) - 1)
		order[ran++] = static_cast<char>(reinterpret_cast<unsigned long>(data));
	order[ran] = '\0';
}

void *tag(char c)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(c));
}

void reset()
{
	ran = 0;
	order[0] = '\0';
}

void noop_release(struct device *) {}

int probe_result;

int managed_probe(struct device *dev)
{
	devm_add_action(dev, record, tag('a'));
	devm_add_action(dev, record, tag('b'));
	void *mem = devm_kzalloc(dev, 32, GFP_KERNEL);
	if (!mem)
		return -ENOMEM;
	devm_add_action(dev, record, tag('c'));
	return probe_result;
}

} // namespace

KTEST(devres, released_newest_first_at_unbind_and_after_a_failed_probe)
{
	struct bus_type bus = {};
	bus.name = "ktdevresbus";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktdevres";
	drv.bus = &bus;
	drv.probe = managed_probe;
	probe_result = 0;
	KT_ASSERT_EQ(driver_register(&drv), 0);

	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "ktdevres0";
	dev.bus = &bus;
	dev.release = noop_release;
	reset();
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_EXPECT(dev.driver == &drv);
	KT_EXPECT_STREQ(order, "");
	device_release_driver(&dev);
	KT_EXPECT_STREQ(order, "cba");
	KT_EXPECT(list_empty(&dev.devres_head));

	// A failed probe undoes what it tied to the device.
	probe_result = -ENXIO;
	reset();
	KT_EXPECT_EQ(device_attach(&dev), 0);
	KT_EXPECT(dev.driver == nullptr);
	KT_EXPECT_STREQ(order, "cba");
	KT_EXPECT(list_empty(&dev.devres_head));

	device_unregister(&dev);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

KTEST(devres, groups_closed_open_and_removed)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	reset();

	// A closed group: exactly its records; later ones stay.
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('x')), 0);
	void *grp = devres_open_group(&dev, nullptr, GFP_KERNEL);
	KT_ASSERT(grp != nullptr);
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('a')), 0);
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('b')), 0);
	devres_close_group(&dev, grp);
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('y')), 0);
	KT_EXPECT_EQ(devres_release_group(&dev, grp), 2);
	KT_EXPECT_STREQ(order, "ba");

	// An open group: everything after its opening.
	reset();
	void *open = devres_open_group(&dev, tag('g'), GFP_KERNEL);
	KT_EXPECT(open == tag('g'));
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('c')), 0);
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('d')), 0);
	KT_EXPECT_EQ(devres_release_group(&dev, tag('g')), 2);
	KT_EXPECT_STREQ(order, "dc");

	// A removed group leaves its records to the enclosing release.
	reset();
	grp = devres_open_group(&dev, nullptr, GFP_KERNEL);
	KT_ASSERT(grp != nullptr);
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('e')), 0);
	devres_close_group(&dev, grp);
	devres_remove_group(&dev, grp);
	KT_EXPECT_STREQ(order, "");
	KT_EXPECT_EQ(devres_release_all(&dev), 3);
	KT_EXPECT_STREQ(order, "eyx");

	// Removing an action does not run it.
	reset();
	KT_ASSERT_EQ(devm_add_action(&dev, record, tag('r')), 0);
	devm_remove_action(&dev, record, tag('r'));
	KT_EXPECT_EQ(devres_release_all(&dev), 0);
	KT_EXPECT_STREQ(order, "");
	put_device(&dev);
}

KTEST(devres, managed_memory_and_refusals)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	char *s = devm_kstrdup(&dev, "managed", GFP_KERNEL);
	KT_ASSERT(s != nullptr);
	KT_EXPECT_STREQ(s, "managed");
	char *copy = static_cast<char *>(devm_kmemdup(&dev, "abc", 4, GFP_KERNEL));
	KT_ASSERT(copy != nullptr);
	KT_EXPECT_STREQ(copy, "abc");
	unsigned long page = devm_get_free_pages(&dev, GFP_KERNEL, 1);
	KT_EXPECT(page != 0);
	devm_kfree(&dev, s);
	devm_free_pages(&dev, page);
	// Memory that is not managed: a warning, and nothing freed.
	char *plain = static_cast<char *>(kmalloc(8, GFP_KERNEL));
	KT_ASSERT(plain != nullptr);
	devm_kfree(&dev, plain);
	kfree(plain);
	KT_EXPECT_EQ(devres_release_all(&dev), 1);
	put_device(&dev);

	// A device whose list was never set up.
	struct device raw = {};
	KT_EXPECT_EQ(devres_release_all(&raw), -ENODEV);
}

// A managed region is busy until the driver detaches (the device's records
// are released) or it is released by hand, which also drops its record.
KTEST(devres, managed_regions_go_with_the_driver)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	// Ports no device of this machine uses.
	constexpr resource_size_t first = 0xf100, second = 0xf110, n = 0x10;
	KT_ASSERT(__devm_request_region(&dev, &ioport_resource, first, n, "ktest-a") != nullptr);
	KT_ASSERT(__devm_request_region(&dev, &ioport_resource, second, n, "ktest-b") != nullptr);
	KT_EXPECT(__devm_request_region(&dev, &ioport_resource, first, n, "ktest-again") == nullptr);
	KT_EXPECT_EQ(__check_region(&ioport_resource, first, n), -EBUSY);

	__devm_release_region(&dev, &ioport_resource, second, n);
	KT_EXPECT_EQ(__check_region(&ioport_resource, second, n), 0);
	// Only the first region's record is left.
	KT_EXPECT_EQ(devres_release_all(&dev), 1);
	KT_EXPECT_EQ(__check_region(&ioport_resource, first, n), 0);
	put_device(&dev);
}

// Managed coherent memory goes with the device's other records; freed by
// hand it leaves no record behind; a device without a DMA mask gets none
// and keeps no record of the attempt.
KTEST(devres, managed_coherent_memory)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	u64 mask = DMA_BIT_MASK(32);
	dma_addr_t handle = 0;
	KT_EXPECT(dmam_alloc_coherent(&dev, PAGE_SIZE, &handle, GFP_KERNEL) == nullptr);
	KT_EXPECT_EQ(devres_release_all(&dev), 0);

	dev.dma_mask = &mask;
	dev.coherent_dma_mask = mask;
	void *kept = dmam_alloc_coherent(&dev, PAGE_SIZE, &handle, GFP_KERNEL);
	KT_ASSERT(kept != nullptr);
	KT_EXPECT(handle != 0 && handle <= mask);
	dma_addr_t freed_handle = 0;
	void *freed = dmam_alloc_coherent(&dev, 2 * PAGE_SIZE, &freed_handle, GFP_KERNEL);
	KT_ASSERT(freed != nullptr);
	dmam_free_coherent(&dev, 2 * PAGE_SIZE, freed, freed_handle);
	// Only the first buffer's record is left.
	KT_EXPECT_EQ(devres_release_all(&dev), 1);
	KT_EXPECT_EQ(devres_release_all(&dev), 0);
	put_device(&dev);
}

KTEST(devres, required_dma_mask_covers_all_memory)
{
	const u64 mask = dma_get_required_mask(nullptr);
	KT_EXPECT(((mask + 1) & mask) == 0); // of the form 2^k-1
	KT_EXPECT(((max_pfn - 1) << PAGE_SHIFT) <= mask);
	KT_EXPECT((mask >> 1) < ((max_pfn - 1) << PAGE_SHIFT));
}
