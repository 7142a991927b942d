// The memory-device driver on devices of the test's own, beside the
// firmware's (one case follows QEMU's module): each test makes small
// namespace nodes whose methods answer from tables here ("_STA", "_PXM",
// "_CRS", and "_EJ0", "_LCK" and "_OST", which record their calls). The driver, the node
// lookup, companion binding and the eject path are the kernel's own.
//
// The hot-added range is the first 128 MiB from 4 GiB up that holds no
// memory yet: where QEMU plugs its first module on a machine with memory
// slots. Nothing touches its pages unless a write there reads back (a
// module is plugged), when its block is also brought online and the eject
// takes it offline again.
#include "acpi_memhotplug.h"

#include <acpi/acnamesp.h>
#include <acpi/acnamesp_ktest.h>
#include <asm/numa.h>
#include <varno/acpi.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constexpr u64 BLOCK = 0x8000000ULL;
constexpr u64 STA_ALL = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_FUNCTIONING;

// What the firmware side of a test device saw and answers.
struct firmware_state {
	u64 sta;
	unsigned int ej0_calls;
	unsigned int ost_calls;
	u32 last_ost_event;
	u32 last_ost_status;
	u32 ost_in_progress; // "_OST" calls that said the eject runs
	int lck_arg;
};
firmware_state fw;

acpi_status sta_method(struct acpi_namespace_node *, const struct acpi_object_list *, union acpi_object *result)
{
	result->integer.type = ACPI_TYPE_INTEGER;
	result->integer.value = fw.sta;
	return AE_OK;
}

acpi_status ej0_method(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	if (!args || args->count != 1 || args->pointer[0].integer.value != 1)
		return AE_BAD_PARAMETER;
	fw.ej0_calls++;
	fw.sta = 0; // the module is gone
	return AE_OK;
}

acpi_status lck_method(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	fw.lck_arg = static_cast<int>(args->pointer[0].integer.value);
	return AE_OK;
}

acpi_status ost_method(struct acpi_namespace_node *, const struct acpi_object_list *args, union acpi_object *)
{
	fw.ost_calls++;
	fw.last_ost_event = static_cast<u32>(args->pointer[0].integer.value);
	fw.last_ost_status = static_cast<u32>(args->pointer[1].integer.value);
	if (fw.last_ost_status == ACPI_OST_SC_EJECT_IN_PROGRESS)
		fw.ost_in_progress++;
	return AE_OK;
}

struct acpi_resource memory_range(u64 start, u64 length, u8 caching)
{
	struct acpi_resource r = acpi_ktest::resource(ACPI_RESOURCE_TYPE_ADDRESS64);
	r.data.address64.resource_type = ACPI_MEMORY_RANGE;
	r.data.address64.producer_consumer = ACPI_CONSUMER;
	r.data.address64.info.mem.caching = caching;
	r.data.address64.info.mem.write_protect = ACPI_READ_WRITE_MEMORY;
	r.data.address64.minimum = start;
	r.data.address64.maximum = start + length - 1;
	r.data.address64.address_length = length;
	return r;
}

struct acpi_resource other_descriptor(u32 type, u8 resource_type)
{
	struct acpi_resource r = acpi_ktest::resource(type);
	r.data.address64.resource_type = resource_type;
	r.data.address64.address_length = 0x1000;
	return r;
}

struct acpi_node_object integer_object(const char *name, u64 value)
{
	struct acpi_node_object o;
	memset(&o, 0, sizeof(o));
	memcpy(o.name, name, ACPI_NAME_SIZE);
	o.type = ACPI_TYPE_INTEGER;
	o.integer = value;
	return o;
}

struct acpi_node_object method_object(const char *name, acpi_method_handler method)
{
	struct acpi_node_object o = integer_object(name, 0);
	o.method = method;
	return o;
}

struct acpi_node_object resource_object(const struct acpi_resource *resources, unsigned int count)
{
	struct acpi_node_object o = integer_object("_CRS", 0);
	o.type = ACPI_TYPE_BUFFER;
	o.resources = resources;
	o.resource_count = count;
	return o;
}

// \_SB_.MEM0, its objects given by the test.
struct test_namespace {
	struct acpi_namespace_node root = {{'\\', '_', '_', '_'}, nullptr, nullptr, 0};
	struct acpi_node_object sb_objects[1];
	struct acpi_namespace_node sb = {{'_', 'S', 'B', '_'}, &root, sb_objects, 0};
	struct acpi_namespace_node mem = {{'M', 'E', 'M', '0'}, &sb, nullptr, 0};
};

void release_test_device(struct device *) {}

// A memory device object registered in sysfs, as the namespace scan would
// make it, claimed by the memory devices' handler.
struct TestDevice {
	struct acpi_device adev;
	bool registered = false;

	explicit TestDevice(acpi_handle handle)
	{
		memset(&adev, 0, sizeof(adev));
		adev.handle = handle;
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.physical_node_list);
		mutex_init(&adev.physical_node_lock);
		device_initialize(&adev.dev);
		adev.dev.release = release_test_device;
		registered = !dev_set_name(&adev.dev, "PNP0C80:ktest") && !device_add(&adev.dev);
		adev.flags.hotplug_notify = true;
	}
	~TestDevice()
	{
		if (registered)
			device_del(&adev.dev);
		put_device(&adev.dev);
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;

	int attach()
	{
		const struct acpi_device_id *id = nullptr;
		adev.handler = acpi_scan_match_handler("PNP0C80", &id);
		if (!adev.handler || !adev.handler->attach)
			return -ENOENT;
		const int ret = adev.handler->attach(&adev, id);
		if (ret <= 0)
			adev.handler = nullptr;
		return ret;
	}
	struct acpi_memory_device *record()
	{
		return static_cast<struct acpi_memory_device *>(adev.driver_data);
	}
	void eject()
	{
		get_device(&adev.dev); // dropped by the hot-plug event
		acpi_device_hotplug(&adev, ACPI_NOTIFY_EJECT_REQUEST);
	}
};

// The proximity domain whose node is 0 (the only one on a machine
// without an SRAT, where domain 0 becomes node 0).
int domain_of_node0()
{
	const int pxm = node_to_pxm(0);
	return pxm >= 0 ? pxm : 0;
}

struct memory_block *block_at(u64 addr)
{
	const unsigned long nr = pfn_to_section_nr(static_cast<unsigned long>(addr >> PAGE_SHIFT));
	if (!present_section_nr(nr))
		return nullptr;
	return find_memory_block(__nr_to_section(nr));
}

// Whether [start, end] meets a range already claimed at the top of the
// memory map (a host bridge's window, say), where new memory cannot go.
bool claimed(u64 start, u64 end)
{
	for (struct resource *r = iomem_resource.child; r; r = r->sibling)
		if (r->start <= end && r->end >= start)
			return true;
	return false;
}

// The first block from 4 GiB up without a present section, with the one
// after it free too (the tests' ranges reach into it), and unclaimed.
u64 free_block_from_4g()
{
	for (u64 addr = 0x100000000ULL;; addr += BLOCK) {
		const unsigned long nr = pfn_to_section_nr(static_cast<unsigned long>(addr >> PAGE_SHIFT));
		if (!present_section_nr(nr) && !present_section_nr(nr + 1) && !claimed(addr, addr + 2 * BLOCK - 1))
			return addr;
	}
}

// Whether the block's first page keeps what is written to it: a module
// is plugged there, not just address space.
bool backed_by_memory(u64 addr)
{
	auto *word = static_cast<volatile u64 *>(page_address(pfn_to_page(static_cast<unsigned long>(addr >> PAGE_SHIFT))));
	*word = 0x5a5aa5a5c3c33c3cULL;
	const bool kept = *word == 0x5a5aa5a5c3c33c3cULL;
	*word = 0;
	return kept;
}

int set_online(struct memory_block *mem, bool online)
{
	// The device core's own pair, as the "state" file takes it.
	lock_device_hotplug();
	mem->online_type = ONLINE_KEEP;
	const int ret = online ? device_online(&mem->dev) : device_offline(&mem->dev);
	unlock_device_hotplug();
	return ret;
}

} // namespace

KTEST(acpi_memhotplug, handler_claims_memory_devices)
{
	const struct acpi_device_id *id = nullptr;
	struct acpi_scan_handler *handler = acpi_scan_match_handler("PNP0C80", &id);
	KT_ASSERT(handler == &memory_device_handler);
	KT_EXPECT(id && !strcmp(id->id, "PNP0C80"));
	KT_EXPECT(!acpi_scan_match_handler("PNP0C8", nullptr));
	if (acpi_no_memhotplug) {
		// Claimed, never acted on, no profile.
		KT_EXPECT(!handler->attach);
		KT_EXPECT(!handler->hotplug.enabled);
		KT_EXPECT(!handler->hotplug.kobj.state_in_sysfs);
		return;
	}
	KT_EXPECT(handler->attach && handler->detach);
	KT_EXPECT(handler->hotplug.enabled);
	KT_EXPECT(handler->hotplug.kobj.state_in_sysfs);
	KT_EXPECT(!strcmp(handler->hotplug.kobj.name, "memory"));
	// The profile's switch, as its "enabled" file sets it.
	acpi_scan_hotplug_enabled(&handler->hotplug, false);
	KT_EXPECT(!handler->hotplug.enabled);
	acpi_scan_hotplug_enabled(&handler->hotplug, true);
	KT_EXPECT(handler->hotplug.enabled);
}

KTEST(acpi_memhotplug, node_from_the_proximity_of_the_device_or_an_ancestor)
{
	const int pxm0 = domain_of_node0();
	const struct {
		bool own;
		u64 own_pxm;
		bool parent;
		u64 parent_pxm;
		int node;
	} cases[] = {
		{true, static_cast<u64>(pxm0), false, 0, 0},
		{false, 0, true, static_cast<u64>(pxm0), 0},
		{true, static_cast<u64>(pxm0), true, 300, 0}, // the device's own wins
		{false, 0, false, 0, NUMA_NO_NODE},	     // none up to the root
		{true, 300, true, static_cast<u64>(pxm0), NUMA_NO_NODE}, // beyond 255: no node
		{true, 0xffffffffULL, false, 0, NUMA_NO_NODE},	 // -1 in its low 32 bits
	};
	for (const auto &c : cases) {
		test_namespace ns;
		struct acpi_node_object own[1] = {integer_object("_PXM", c.own_pxm)};
		ns.sb_objects[0] = integer_object("_PXM", c.parent_pxm);
		ns.sb.object_count = c.parent ? 1 : 0;
		ns.mem.objects = own;
		ns.mem.object_count = c.own ? 1 : 0;
		KT_EXPECT_EQ(acpi_get_node(&ns.mem), c.node);
	}
	// No namespace: nothing is found from a missing handle.
	KT_EXPECT_EQ(acpi_get_node(nullptr), NUMA_NO_NODE);
	unsigned long long value;
	KT_EXPECT_EQ(acpi_evaluate_integer(nullptr, "_PXM", nullptr, &value), AE_BAD_PARAMETER);
	test_namespace ns;
	KT_EXPECT_EQ(acpi_evaluate_integer(&ns.mem, "_PXM", nullptr, &value), AE_NOT_FOUND);
	KT_EXPECT_EQ(acpi_evaluate_integer(&ns.mem, "_PXM", nullptr, nullptr), AE_BAD_PARAMETER);
}

// Devices that are absent, lack ranges or whose every range fails keep no
// record and add nothing.
KTEST(acpi_memhotplug, absent_or_failing_devices_keep_no_record)
{
	const u64 hotplug_start = free_block_from_4g();
	const struct acpi_resource good[] = {memory_range(hotplug_start, BLOCK, 1)};
	const struct acpi_resource unaligned[] = {memory_range(hotplug_start, 0x1000, 1),
						  memory_range(hotplug_start + BLOCK, 0, 1)};
	const struct {
		const char *why;
		bool sta;
		u64 sta_value;
		bool crs;
		const struct acpi_resource *resources;
		unsigned int count;
		int result;
	} cases[] = {
		{"no functioning bit", true, ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED, true, good, 1, 0},
		{"not present", true, 0, true, good, 1, 0},
		{"no _STA", false, 0, true, good, 1, 0},
		{"no _CRS", true, STA_ALL, false, nullptr, 0, -EINVAL},
		{"every range fails", true, STA_ALL, true, unaligned, 2, -EINVAL},
		{"no range at all", true, STA_ALL, true, good, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		test_namespace ns;
		struct acpi_node_object objects[2];
		unsigned int n = 0;
		if (c.sta)
			objects[n++] = integer_object("_STA", c.sta_value);
		if (c.crs)
			objects[n++] = resource_object(c.resources, c.count);
		ns.mem.objects = objects;
		ns.mem.object_count = n;
		TestDevice dev(&ns.mem);
		KT_EXPECT_EQ(dev.attach(), c.result);
		KT_EXPECT(!dev.record());
		KT_EXPECT(!dev.adev.handler);
		KT_EXPECT(!block_at(hotplug_start));
		if (!c.result)
			continue;
		printk(KERN_INFO "acpi_memhotplug ktest: %s refused\n", c.why);
	}
	// No device, and detaching one without a record, do nothing.
	KT_EXPECT_EQ(memory_device_handler.attach(nullptr, nullptr), -EINVAL);
	memory_device_handler.detach(nullptr);
	test_namespace ns;
	TestDevice dev(&ns.mem);
	memory_device_handler.detach(&dev.adev);
}

// A module from 4 GiB up described as two adjacent halves and a page of other
// caching: the halves merge into one block that is added on the device's
// node and bound to it; an eject refused while hot-plug is disabled
// leaves everything, an allowed one takes the block offline, detaches the
// driver, removes the memory and runs "_EJ0".
KTEST(acpi_memhotplug, present_device_adds_merged_ranges_binds_and_ejects)
{
	const u64 hotplug_start = free_block_from_4g();
	const struct acpi_resource resources[] = {
		other_descriptor(ACPI_RESOURCE_TYPE_FIXED_MEMORY32, ACPI_MEMORY_RANGE), // not converted
		memory_range(hotplug_start, BLOCK / 2, 1),
		other_descriptor(ACPI_RESOURCE_TYPE_ADDRESS32, ACPI_IO_RANGE), // not memory
		memory_range(hotplug_start + BLOCK / 2, BLOCK / 2, 1),
		memory_range(hotplug_start + BLOCK, 0x1000, 3), // other caching: its own range
	};
	test_namespace ns;
	ns.sb_objects[0] = integer_object("_PXM", static_cast<u64>(domain_of_node0()));
	ns.sb.object_count = 1;
	const struct acpi_node_object objects[] = {
		method_object("_STA", sta_method), resource_object(resources, 5), method_object("_EJ0", ej0_method),
		method_object("_LCK", lck_method), method_object("_OST", ost_method),
	};
	ns.mem.objects = objects;
	ns.mem.object_count = 5;
	fw = {};
	fw.sta = STA_ALL;
	fw.lck_arg = -1;

	TestDevice dev(&ns.mem);
	KT_ASSERT(dev.registered);
	KT_ASSERT_EQ(dev.attach(), 1);
	KT_EXPECT(!strcmp(acpi_device_name(&dev.adev), "Hotplug Mem Device"));
	KT_EXPECT(!strcmp(acpi_device_class(&dev.adev), "memory"));
	struct acpi_memory_device *record = dev.record();
	KT_ASSERT(record);
	KT_EXPECT_EQ(record->state, MEMORY_POWER_ON_STATE);
	const struct {
		u64 start, length;
		unsigned short caching;
		unsigned int enabled;
	} ranges[] = {{hotplug_start, BLOCK, 1, 1}, {hotplug_start + BLOCK, 0x1000, 3, 0}};
	unsigned int i = 0;
	struct acpi_memory_info *info;
	list_for_each_entry(info, &record->res_list, list) {
		KT_ASSERT(i < 2);
		KT_EXPECT_EQ(info->start_addr, ranges[i].start);
		KT_EXPECT_EQ(info->length, ranges[i].length);
		KT_EXPECT_EQ(info->caching, ranges[i].caching);
		KT_EXPECT_EQ(info->enabled, ranges[i].enabled);
		i++;
	}
	KT_EXPECT_EQ(i, 2U);

	struct memory_block *mem = block_at(hotplug_start);
	KT_ASSERT(mem);
	KT_EXPECT(ACPI_COMPANION(&mem->dev) == &dev.adev);
	KT_EXPECT_EQ(dev.adev.physical_node_count, 1U);
	KT_EXPECT_EQ(page_to_nid(pfn_to_page(static_cast<unsigned long>(hotplug_start >> PAGE_SHIFT))), 0);
	const bool module = backed_by_memory(hotplug_start);
	if (module)
		KT_EXPECT_EQ(set_online(mem, true), 0);
	put_device(&mem->dev);

	// Hot-plug disabled for memory: the eject is refused as unsupported.
	acpi_scan_hotplug_enabled(&memory_device_handler.hotplug, false);
	dev.eject();
	acpi_scan_hotplug_enabled(&memory_device_handler.hotplug, true);
	KT_EXPECT_EQ(fw.last_ost_status, ACPI_OST_SC_EJECT_NOT_SUPPORTED);
	KT_EXPECT_EQ(fw.ej0_calls, 0U);
	KT_EXPECT(dev.record() && dev.adev.handler);
	mem = block_at(hotplug_start);
	KT_ASSERT(mem);
	KT_EXPECT_EQ(mem->state, module ? MEMSTATE_ONLINE : MEMSTATE_OFFLINE);
	put_device(&mem->dev);

	dev.eject();
	KT_EXPECT_EQ(fw.ost_in_progress, 1U);
	KT_EXPECT_EQ(fw.last_ost_event, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT_EQ(fw.last_ost_status, ACPI_OST_SC_SUCCESS);
	KT_EXPECT_EQ(fw.lck_arg, 0);
	KT_EXPECT_EQ(fw.ej0_calls, 1U);
	KT_EXPECT(!dev.record());
	KT_EXPECT(!dev.adev.handler);
	KT_EXPECT_EQ(dev.adev.physical_node_count, 0U);
	KT_EXPECT(!block_at(hotplug_start));
	printk(KERN_INFO "acpi_memhotplug ktest: module %s\n", module ? "plugged, onlined and ejected" : "absent");
}

// QEMU's own memory devices: a module plugged at start-up is added by the
// namespace scan through the handler, its block bound to the firmware's
// device; an eject takes it offline, removes it and has QEMU unplug it.
namespace {

acpi_status attached_memory_device(acpi_handle handle, u32, void *context, void **)
{
	struct acpi_device *adev = nullptr;
	if (acpi_bus_get_device(handle, &adev) || !adev || !adev->driver_data)
		return AE_OK;
	*static_cast<struct acpi_device **>(context) = adev;
	return AE_CTRL_TERMINATE;
}

} // namespace

KTEST(acpi_memhotplug, firmware_module_is_added_bound_and_ejected)
{
	struct acpi_device *adev = nullptr;
	acpi_get_devices("PNP0C80", attached_memory_device, &adev, nullptr);
	if (!adev)
		KT_SKIP("the firmware describes no plugged memory module");
	auto *record = static_cast<struct acpi_memory_device *>(adev->driver_data);
	KT_ASSERT(!list_empty(&record->res_list));
	struct acpi_memory_info *first = list_first_entry(&record->res_list, struct acpi_memory_info, list);
	KT_EXPECT(first->enabled);
	const u64 start = first->start_addr;
	struct memory_block *mem = block_at(start);
	KT_ASSERT(mem);
	KT_EXPECT(ACPI_COMPANION(&mem->dev) == adev);
	KT_ASSERT(backed_by_memory(start));
	KT_EXPECT_EQ(set_online(mem, true), 0);
	put_device(&mem->dev);

	get_device(&adev->dev); // dropped by the hot-plug event
	acpi_device_hotplug(adev, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT(adev->driver_data == nullptr);
	KT_EXPECT(!block_at(start));
	unsigned long long sta = 0;
	KT_EXPECT(ACPI_SUCCESS(acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta)));
	KT_EXPECT(!(sta & ACPI_STA_DEVICE_ENABLED));
	printk(KERN_INFO "acpi_memhotplug ktest: firmware module plugged, onlined and ejected\n");
}

// Memory known at boot: adding it answers "exists", and the device is
// bound to its blocks. An eject cannot take the kernel's own block
// offline, so it fails and leaves the block online and bound.
KTEST(acpi_memhotplug, boot_memory_is_bound_and_kept_by_a_failed_eject)
{
	const struct acpi_resource resources[] = {memory_range(0, BLOCK, 1)};
	test_namespace ns;
	const struct acpi_node_object objects[] = {
		integer_object("_STA", STA_ALL), resource_object(resources, 1), method_object("_EJ0", ej0_method),
		method_object("_OST", ost_method),
	};
	ns.mem.objects = objects;
	ns.mem.object_count = 4;
	fw = {};
	TestDevice dev(&ns.mem);
	KT_ASSERT_EQ(dev.attach(), 1);
	struct memory_block *mem = block_at(0);
	KT_ASSERT(mem);
	KT_EXPECT(ACPI_COMPANION(&mem->dev) == &dev.adev);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);

	dev.eject();
	KT_EXPECT_EQ(fw.last_ost_status, ACPI_OST_SC_NON_SPECIFIC_FAILURE);
	KT_EXPECT_EQ(fw.ej0_calls, 0U);
	KT_EXPECT_EQ(mem->state, MEMSTATE_ONLINE);
	KT_EXPECT(ACPI_COMPANION(&mem->dev) == &dev.adev);
	KT_EXPECT(dev.record() != nullptr);

	// Let go without removing boot memory: unbind and forget the range,
	// then detach.
	acpi_unbind_one(&mem->dev);
	KT_EXPECT(!ACPI_COMPANION(&mem->dev));
	put_device(&mem->dev);
	struct acpi_memory_info *info;
	list_for_each_entry(info, &dev.record()->res_list, list)
		info->enabled = 0;
	memory_device_handler.detach(&dev.adev);
	KT_EXPECT(!dev.record());
}
