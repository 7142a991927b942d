// Device objects and the namespace scan: QEMU's own namespace (the root,
// the system bus, the host bridge, the fixed power button, no attached
// object for an absent device), and definition blocks of the tests' own
// for identifiers, bus ids, power and wake-up data, sysfs files, hot-plug
// events with their "_OST" reports, eject, and the deletion of objects
// whose nodes go. Each block's "_OST" keeps its last event and status in
// names the test reads.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/aml_ktest.h>
#include <varno/acpi.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

namespace t = acpi_ktest_tables;

constexpr const char *MOUNT = "/ktacpiscan";

// "_OST" keeping its event in oe, its status in oc and counting in on.
void ost_method(aml::Builder &b, const char *oe, const char *oc, const char *on)
{
	b.method("_OST", 3, false, [&] {
		b.store(aml::Arg{0}, oe);
		b.store(aml::Arg{1}, oc);
		b.increment(on);
	});
}

struct acpi_device *object_of(const char *path)
{
	acpi_handle handle = t::handle_of(path);
	struct acpi_device *adev = nullptr;
	if (!handle || acpi_bus_get_device(handle, &adev))
		return nullptr;
	return adev;
}

bool has_id(struct acpi_device *adev, const char *id)
{
	struct acpi_hardware_id *hwid;
	list_for_each_entry(hwid, &adev->pnp.ids, list)
		if (!strcmp(hwid->id, id))
			return true;
	return false;
}

int match_hid(struct device *dev, void *data)
{
	return !strcmp(acpi_device_hid(to_acpi_device(dev)), static_cast<const char *>(data));
}

long read_file(struct acpi_device *adev, const char *file, char *buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/bus/acpi/devices/%s/%s", MOUNT, dev_name(&adev->dev), file);
	return ktest_sysfs_read(path, buf, size);
}

long write_file(struct acpi_device *adev, const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/bus/acpi/devices/%s/%s", MOUNT, dev_name(&adev->dev), file);
	return ktest_sysfs_write(path, text);
}

// A scan handler for the hot-plug tests' id, counting its calls.
int handler_attached;
int handler_detached;

int test_attach(struct acpi_device *, const struct acpi_device_id *)
{
	handler_attached++;
	return 1;
}

void test_detach(struct acpi_device *) { handler_detached++; }

constinit const struct acpi_device_id test_ids[] = {{"VKTH001", 0}, {"", 0}};
constinit struct acpi_scan_handler test_handler = {
	.ids = test_ids,
	.attach = test_attach,
	.detach = test_detach,
	.hotplug = {.enabled = true},
};
bool test_handler_added;

void add_test_handler()
{
	if (!test_handler_added)
		test_handler_added = !acpi_scan_add_handler(&test_handler);
}

// A hot-plug event as the "kacpi_hotplug" work runs it, with the
// reference it consumes.
void hotplug(struct acpi_device *adev, u32 event)
{
	get_device(&adev->dev);
	acpi_device_hotplug(adev, event);
}

bool registered(struct acpi_device *adev) { return adev->dev.kobj.state_in_sysfs; }

int refs_of(struct acpi_device *adev) { return atomic_read(&adev->dev.kobj.kref.refcount); }

// Work put on the ordered hot-plug queue behind what is already there.
struct QueueMarker {
	struct work_struct work;
	struct completion done;
};
QueueMarker queue_marker;

void queue_marker_fn(struct work_struct *work) { complete(&container_of(work, QueueMarker, work)->done); }

} // namespace

// QEMU's namespace: the root and the system bus get this system's ids,
// the host bridge its firmware ids and a handler, the power button its
// fixed object when the FADT says so, and every enumerated object is
// present.
KTEST(acpi_scan, qemu_namespace_gives_device_objects)
{
	if (acpi_disabled || !acpi_root)
		KT_SKIP("ACPI is off");
	KT_EXPECT_STREQ(acpi_device_hid(acpi_root), "VRNSYSTM");
	KT_EXPECT_STREQ(acpi_root->pnp.bus_id, "ACPI");
	KT_EXPECT(acpi_root->parent == nullptr);
	struct acpi_device *sb = object_of("\\_SB_");
	KT_ASSERT(sb != nullptr);
	KT_EXPECT_STREQ(acpi_device_hid(sb), "VRNSYBUS");
	KT_EXPECT_STREQ(sb->pnp.bus_id, "_SB");
	KT_EXPECT_STREQ(acpi_device_name(sb), "System Bus");
	KT_EXPECT(sb->parent == acpi_root);
	struct acpi_device *pci0 = object_of("\\_SB_.PCI0");
	KT_ASSERT(pci0 != nullptr);
	KT_EXPECT(has_id(pci0, "PNP0A03"));
	KT_EXPECT(pci0->handler != nullptr);
	KT_EXPECT(pci0->flags.visited && pci0->flags.initialized);
	KT_EXPECT(pci0->parent == sb);
	constexpr u32 fadt_power_button = 1u << 4;
	struct device *button = bus_find_device(&acpi_device_bus, nullptr, const_cast<char *>("VRNPWRBN"), match_hid);
	KT_EXPECT_EQ(button != nullptr, !(acpi_gbl_FADT.flags & fadt_power_button));
	if (button) {
		struct acpi_device *pwrf = to_acpi_device(button);
		KT_EXPECT_STREQ(pwrf->pnp.bus_id, "PWRF");
		KT_EXPECT(pwrf->handle == nullptr);
		put_device(button);
	}
	// Each object the scan enumerated is present or functioning.
	struct device *dev = nullptr;
	int enumerated = 0;
	while ((dev = bus_find_device(&acpi_device_bus, dev, nullptr, [](struct device *, void *) { return 1; }))) {
		struct acpi_device *adev = to_acpi_device(dev);
		if (adev->flags.visited) {
			enumerated++;
			KT_EXPECT(adev->status.present || adev->status.functional);
		}
		put_device(dev);
	}
	KT_EXPECT(enumerated > 3);
}

// Identifiers, bus ids and names, an absent device, "_PRW" and the
// power states of a block of the test's own, and the files they show.
KTEST(acpi_scan, loaded_block_objects_and_their_files)
{
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	u8 room[2048];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTSCAN");
	b.scope("\\_SB_", [&] {
		b.device("KTSA", [&] {
			b.name("_HID", aml::Str{"VKTS001"});
			b.name("_CID", aml::Str{"VKTS004"});
			b.name("_UID", 7);
			b.method("_STA", 0, false, [&] { b.ret(0x0f); });
			b.device("FAN_", [&] { b.name("_HID", aml::Str{"VKTS002"}); });
			b.device("S1__", [&] { b.name("_HID", aml::Str{"VKTS002"}); });
			b.device("ABS0", [&] {
				b.name("_HID", aml::Str{"VKTS003"});
				b.method("_STA", 0, false, [&] { b.ret(0); });
			});
			b.device("WAK0", [&] {
				b.name("_ADR", 0x1f0003);
				b.name_package("_PRW", [&] { b.integer(0x0d); b.integer(4); });
			});
			b.device("WAK1", [&] {
				b.name("_ADR", 0x1f0004);
				b.name_package("_PRW", [&] { b.integer(0x0d); b.string("S4"); });
			});
			b.device("PS30", [&] {
				b.name("_ADR", 5);
				b.method("_PS0", 0, false, [&] {});
				b.method("_PS3", 0, false, [&] {});
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *ktsa = t::scan("\\_SB_.KTSA");
	KT_ASSERT(ktsa != nullptr);
	KT_EXPECT_STREQ(dev_name(&ktsa->dev), "VKTS001:00");
	KT_EXPECT_STREQ(ktsa->pnp.unique_id, "7");
	KT_EXPECT(ktsa->pnp.type.platform_id);
	KT_EXPECT(ktsa->flags.dynamic_status);
	struct acpi_device *fan = object_of("\\_SB_.KTSA.FAN_");
	struct acpi_device *s1 = object_of("\\_SB_.KTSA.S1__");
	KT_ASSERT(fan != nullptr && s1 != nullptr);
	KT_EXPECT_STREQ(fan->pnp.bus_id, "FAN");
	KT_EXPECT_STREQ(s1->pnp.bus_id, "S1");
	KT_EXPECT_STREQ(dev_name(&fan->dev), "VKTS002:00");
	KT_EXPECT_STREQ(dev_name(&s1->dev), "VKTS002:01");
	KT_EXPECT(fan->parent == ktsa);

	// Absent: an object, but neither enumerated nor bound.
	struct acpi_device *abs0 = object_of("\\_SB_.KTSA.ABS0");
	KT_ASSERT(abs0 != nullptr);
	KT_EXPECT(!abs0->flags.visited);
	KT_EXPECT(!abs0->flags.initialized);
	KT_EXPECT(abs0->dev.driver == nullptr);

	struct acpi_device *wak0 = object_of("\\_SB_.KTSA.WAK0");
	struct acpi_device *wak1 = object_of("\\_SB_.KTSA.WAK1");
	KT_ASSERT(wak0 != nullptr && wak1 != nullptr);
	KT_EXPECT(wak0->wakeup.flags.valid);
	KT_EXPECT_EQ(wak0->wakeup.gpe_number, 13u);
	KT_EXPECT_EQ(wak0->wakeup.sleep_state, 4u);
	KT_EXPECT(wak0->wakeup.gpe_device == nullptr);
	KT_EXPECT(!wak1->wakeup.flags.valid);
	KT_EXPECT(wak0->pnp.type.bus_address && wak0->pnp.bus_address == 0x1f0003);

	// "_PS3" without "_PR3": D3hot is not valid, D3cold is, through _PS3.
	struct acpi_device *ps30 = object_of("\\_SB_.KTSA.PS30");
	KT_ASSERT(ps30 != nullptr);
	KT_EXPECT(ps30->flags.power_manageable);
	KT_EXPECT(!ps30->power.states[ACPI_STATE_D3_HOT].flags.valid);
	KT_EXPECT(ps30->power.states[ACPI_STATE_D3_COLD].flags.valid);
	KT_EXPECT(ps30->power.states[ACPI_STATE_D3_COLD].flags.explicit_set);
	KT_EXPECT_EQ(ps30->power.state, ACPI_STATE_D0);

	char buf[128];
	KT_EXPECT(read_file(ktsa, "hid", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "VKTS001\n");
	KT_EXPECT(read_file(ktsa, "modalias", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "acpi:VKTS001:VKTS004:\n");
	KT_EXPECT(read_file(ktsa, "path", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "\\_SB_.KTSA\n");
	KT_EXPECT(read_file(ktsa, "uid", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "7\n");
	KT_EXPECT(read_file(ktsa, "status", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "15\n");
	KT_EXPECT(read_file(wak0, "adr", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "0x001f0003\n");
	KT_EXPECT(read_file(ps30, "power_state", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "D0\n");
	// Files an object has no ground for are not there.
	KT_EXPECT(read_file(fan, "status", buf, sizeof(buf)) < 0);
	KT_EXPECT(read_file(fan, "uid", buf, sizeof(buf)) < 0);
}

// Identifiers longer than a bus-id record holds: objects whose ids share
// the kept part are counted together, so each gets a name of its own and
// every one is registered.
KTEST(acpi_scan, long_identifiers_are_counted_by_their_kept_part)
{
	u8 room[512];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTSCLI");
	b.scope("\\_SB_", [&] {
		b.device("KTLI", [&] {
			b.name("_HID", aml::Str{"VKTS005"});
			b.device("L1__", [&] { b.name("_HID", aml::Str{"VKTSLONGIDENT01A"}); });
			b.device("L2__", [&] { b.name("_HID", aml::Str{"VKTSLONGIDENT01A"}); });
			b.device("L3__", [&] { b.name("_HID", aml::Str{"VKTSLONGIDENT01B"}); });
		});
	});
	KT_ASSERT(t::load(b));
	KT_ASSERT(t::scan("\\_SB_.KTLI") != nullptr);
	const char *const paths[] = {"\\_SB_.KTLI.L1__", "\\_SB_.KTLI.L2__", "\\_SB_.KTLI.L3__"};
	const char *const names[] = {"VKTSLONGIDENT0:00", "VKTSLONGIDENT0:01", "VKTSLONGIDENT0:02"};
	for (unsigned int i = 0; i < 3; i++) {
		struct acpi_device *adev = object_of(paths[i]);
		KT_ASSERT(adev != nullptr);
		KT_EXPECT_STREQ(dev_name(&adev->dev), names[i]);
		KT_EXPECT(registered(adev));
	}
	// The object keeps its whole identifier.
	KT_EXPECT_STREQ(acpi_device_hid(object_of(paths[2])), "VKTSLONGIDENT01B");
}

// An absent device claimed by a scan handler: a device check once it is
// present attaches it and reports success; a second one fails with
// "Already enumerated"; an eject while its profile is disabled reports
// "not supported" and leaves it; enabled, the eject trims the object,
// runs "_EJ0" and reports success. The "eject" file refuses "0", and "1"
// while the profile is disabled.
KTEST(acpi_scan, device_check_and_eject_report_through_ost)
{
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	add_test_handler();
	KT_ASSERT(test_handler_added);
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTHOTP");
	b.scope("\\_SB_", [&] {
		b.name("KTHS", 0);
		b.name("KTHE", 0xff);
		b.name("KTHC", 0xff);
		b.name("KTHN", 0);
		b.name("KTHJ", 0);
		b.method("KTHP", 1, false, [&] { b.store(aml::Arg{0}, "KTHS"); });
		b.device("KTH0", [&] {
			b.name("_HID", aml::Str{"VKTH001"});
			b.method("_STA", 0, false, [&] { b.ret("KTHS"); });
			ost_method(b, "KTHE", "KTHC", "KTHN");
			b.method("_EJ0", 1, false, [&] {
				b.increment("KTHJ");
				b.store(0, "KTHS");
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.KTH0");
	KT_ASSERT(adev != nullptr);
	KT_EXPECT(adev->flags.hotplug_notify);
	KT_EXPECT(adev->flags.ejectable);
	KT_EXPECT(adev->handler == nullptr);
	const int attached = handler_attached;

	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = 0x0f;
	struct acpi_object_list args = {1, &arg};
	KT_ASSERT_EQ(acpi_evaluate_object(nullptr, "\\_SB_.KTHP", &args, nullptr), AE_OK);
	hotplug(adev, ACPI_NOTIFY_DEVICE_CHECK);
	KT_EXPECT_EQ(handler_attached, attached + 1);
	KT_EXPECT(adev->handler == &test_handler);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHE"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHC"), 0u);

	hotplug(adev, ACPI_NOTIFY_DEVICE_CHECK);
	KT_EXPECT_EQ(handler_attached, attached + 1);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHC"), 1u);

	char buf[16];
	KT_EXPECT_EQ(write_file(adev, "eject", "0"), -EINVAL);
	acpi_scan_hotplug_enabled(&test_handler.hotplug, false);
	KT_EXPECT_EQ(write_file(adev, "eject", "1"), -ENODEV);
	hotplug(adev, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHE"), 3u);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHC"), 0x80u);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHJ"), 0u);
	KT_EXPECT(adev->handler == &test_handler);
	acpi_scan_hotplug_enabled(&test_handler.hotplug, true);

	const int detached = handler_detached;
	const u64 reports = t::read("\\_SB_.KTHN");
	hotplug(adev, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHJ"), 1u);
	KT_EXPECT_EQ(handler_detached, detached + 1);
	KT_EXPECT(adev->handler == nullptr);
	KT_EXPECT(!adev->flags.visited);
	// "in progress" and then success: two reports.
	KT_EXPECT_EQ(t::read("\\_SB_.KTHN"), reports + 2);
	KT_EXPECT_EQ(t::read("\\_SB_.KTHC"), 0u);
	(void)buf;
}

// A system notification for a node without a device object is answered
// with "_OST" failure at once; a device-wake notification for an object
// reports nothing.
KTEST(acpi_scan, notifications_without_object_or_hot_plug_route)
{
	u8 room[512];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTNOTI");
	b.scope("\\_SB_", [&] {
		b.name("KTNE", 0xff);
		b.name("KTNC", 0xff);
		b.name("KTNN", 0);
		b.device("KTN0", [&] {
			b.name("_HID", aml::Str{"VKTN001"});
			ost_method(b, "KTNE", "KTNC", "KTNN");
		});
	});
	KT_ASSERT(t::load(b));
	acpi_handle handle = t::handle_of("\\_SB_.KTN0");
	KT_ASSERT(handle != nullptr);
	struct acpi_device *none = nullptr;
	KT_ASSERT(acpi_bus_get_device(handle, &none) != 0);
	acpi_bus_notify(handle, ACPI_NOTIFY_EJECT_REQUEST, nullptr);
	KT_EXPECT_EQ(t::read("\\_SB_.KTNE"), 3u);
	KT_EXPECT_EQ(t::read("\\_SB_.KTNC"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.KTNN"), 1u);

	struct acpi_device *adev = t::scan("\\_SB_.KTN0");
	KT_ASSERT(adev != nullptr);
	const int refs = refs_of(adev);
	acpi_bus_notify(handle, ACPI_NOTIFY_DEVICE_WAKE, nullptr);
	KT_EXPECT_EQ(t::read("\\_SB_.KTNN"), 1u);
	KT_EXPECT_EQ(refs_of(adev), refs);
}

// Unloading the table that made a node deletes its object on
// "kacpi_hotplug": the handle is marked invalid at once and the device
// leaves the device model when the queued deletion has run.
KTEST(acpi_scan, object_of_a_deleted_node_is_deleted)
{
	u8 room[512];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTDELE");
	b.scope("\\_SB_", [&] { b.device("KTD0", [&] { b.name("_HID", aml::Str{"VKTD001"}); }); });
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.KTD0");
	KT_ASSERT(adev != nullptr);
	KT_EXPECT(registered(adev));
	get_device(&adev->dev);
	KT_ASSERT_EQ(acpi_unload_parent_table(adev->handle), AE_OK);
	KT_EXPECT(adev->handle == ACPI_INVALID_HANDLE);
	KT_EXPECT(t::handle_of("\\_SB_.KTD0") == nullptr);
	// The deletion runs on the ordered hot-plug queue: once work queued
	// after it has run, so has the deletion.
	init_completion(&queue_marker.done);
	INIT_WORK(&queue_marker.work, queue_marker_fn);
	KT_ASSERT(acpi_queue_hotplug_work(&queue_marker.work));
	KT_ASSERT(wait_for_completion_timeout(&queue_marker.done, 10 * HZ) != 0);
	KT_EXPECT(!registered(adev));
	struct acpi_device *gone = nullptr;
	KT_EXPECT_EQ(acpi_bus_get_device(adev->handle, &gone), -ENODEV);
	put_device(&adev->dev);
}
