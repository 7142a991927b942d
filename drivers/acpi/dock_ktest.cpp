// Docking stations, bays and containers on definition blocks of the tests'
// own: each station's "_STA" reads a name the test changes, and its
// "_DCK", "_EJ0" and "_LCK" count their calls. The station's files are
// read and written through a sysfs mount of the test's own.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <varno/container.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/platform_device.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

namespace t = acpi_ktest_tables;

constexpr const char *MOUNT = "/ktdocksys";

// Device (name) with "_STA" reading st and counting methods: "_DCK" in
// dk (its argument in da), "_EJ0" in ej (which sets st to `after_ej0`),
// "_LCK" in lk. A dock has "_DCK"; a bay has "_GTF" instead.
void station(aml::Builder &b, const char *name, bool dock, const char *st, u64 st0, const char *dk, const char *da,
	     const char *ej, u64 after_ej0, const char *lk, bool uid)
{
	b.name(st, st0);
	b.name(dk, 0);
	b.name(da, 0xff);
	b.name(ej, 0);
	b.name(lk, 0);
	b.device(name, [&] {
		if (uid)
			b.name("_UID", 0x2a);
		b.method("_STA", 0, false, [&] { b.ret(st); });
		if (dock)
			b.method("_DCK", 1, false, [&] {
				b.increment(dk);
				b.store(aml::Arg{0}, da);
				b.ret(1);
			});
		else
			b.method("_GTF", 0, false, [&] { b.ret(0); });
		b.method("_EJ0", 1, false, [&] {
			b.increment(ej);
			b.store(after_ej0, st);
		});
		b.method("_LCK", 1, false, [&] { b.increment(lk); });
	});
}

// The station's device object, registered with the dock code (by the
// scan or here).
struct acpi_device *add_station(const char *path)
{
	struct acpi_device *adev = t::scan(path);
	if (!adev)
		return nullptr;
	if (!adev->flags.is_dock_station) {
		AcpiScanLockGuard guard;
		acpi_dock_add(adev);
	}
	return adev->flags.is_dock_station ? adev : nullptr;
}

// The station's platform device "dock.N": the one whose companion it is.
struct platform_device *dock_device_of(struct acpi_device *adev)
{
	struct device *dev = bus_find_device(&platform_bus_type, nullptr, adev, [](struct device *d, void *data) {
		return !strncmp(dev_name(d), "dock.", 5) && ACPI_COMPANION(d) == data ? 1 : 0;
	});
	if (!dev)
		return nullptr;
	put_device(dev); // the station keeps it
	return to_platform_device(dev);
}

long read_file(struct platform_device *pdev, const char *file, char *buf, size_t size)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/devices/platform/%s/%s", MOUNT, dev_name(&pdev->dev), file);
	KernelAddrLimitGuard kds;
	return ktest_read_text(path, buf, size);
}

long write_file(struct platform_device *pdev, const char *file, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/devices/platform/%s/%s", MOUNT, dev_name(&pdev->dev), file);
	KernelAddrLimitGuard kds;
	return ktest_write_text(path, text);
}

int notify(struct acpi_device *adev, u32 event)
{
	AcpiScanLockGuard guard;
	return dock_notify(adev, event);
}

} // namespace

// A dock whose "_DCK" leaves it absent: "Unable to dock!"; a second
// notification within the second after that attempt is ignored.
KTEST(acpi_dock, second_dock_attempt_within_a_second_is_ignored)
{
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "DOCKTWO");
	b.scope("\\_SB_", [&] { station(b, "DKA0", true, "DKAS", 0, "DKAD", "DKAA", "DKAE", 0, "DKAL", false); });
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = add_station("\\_SB_.DKA0");
	KT_ASSERT(adev != nullptr);
	KT_EXPECT(is_dock_device(adev));
	const int unable = ktest_log_count("Unable to dock!");
	KT_EXPECT_EQ(notify(adev, ACPI_NOTIFY_BUS_CHECK), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.DKAD"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.DKAA"), 1u);
	KT_EXPECT_EQ(ktest_log_count("Unable to dock!"), unable + 1);
	KT_EXPECT_EQ(notify(adev, ACPI_NOTIFY_BUS_CHECK), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.DKAD"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.DKAE"), 0u); // no surprise removal either
	struct acpi_device plain = {};
	KT_EXPECT_EQ(dock_notify(&plain, ACPI_NOTIFY_BUS_CHECK), -ENODEV);
}

// An eject request on an ATA bay only announces the undock; writing
// "undock" performs it. The files show the bay.
KTEST(acpi_dock, ata_bay_undocks_through_its_file)
{
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "DOCKATA");
	b.scope("\\_SB_", [&] { station(b, "DKB0", false, "DKBS", 0x0f, "DKBD", "DKBA", "DKBE", 0, "DKBL", true); });
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = add_station("\\_SB_.DKB0");
	KT_ASSERT(adev != nullptr);
	struct platform_device *pdev = dock_device_of(adev);
	KT_ASSERT(pdev != nullptr);
	char buf[32];
	KT_EXPECT(read_file(pdev, "type", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "ata_bay\n");
	KT_EXPECT(read_file(pdev, "uid", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "2a\n");
	KT_EXPECT(read_file(pdev, "flags", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "32\n");

	KT_EXPECT_EQ(notify(adev, ACPI_NOTIFY_EJECT_REQUEST), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.DKBE"), 0u);
	KT_EXPECT(read_file(pdev, "flags", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "34\n"); // undocking

	KT_EXPECT_EQ(write_file(pdev, "undock", "1"), 1);
	KT_EXPECT_EQ(t::read("\\_SB_.DKBE"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.DKBL"), 1u);
	KT_EXPECT(read_file(pdev, "flags", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "32\n");
	KT_EXPECT(read_file(pdev, "docked", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "0\n");
}

// A bus check on a station that is gone (not present, not in progress)
// is a surprise removal: the whole undock runs. A station "_EJ0" leaves
// present cannot undock and stays undocking.
KTEST(acpi_dock, surprise_removal_and_failed_undock)
{
	KtestSysfsMount sysfs(MOUNT);
	KT_ASSERT(sysfs.mounted());
	u8 room[1536];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "DOCKGONE");
	b.scope("\\_SB_", [&] {
		station(b, "DKC0", true, "DKCS", 0x0f, "DKCD", "DKCA", "DKCE", 0, "DKCL", false);
		station(b, "DKD0", true, "DKDS", 0x0f, "DKDD", "DKDA", "DKDE", 0x0f, "DKDL", false);
		b.method("DKGO", 0, false, [&] { b.store(0, "\\_SB_.DKCS"); });
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *gone = add_station("\\_SB_.DKC0"), *stuck = add_station("\\_SB_.DKD0");
	KT_ASSERT(gone && stuck);
	struct platform_device *pdev = dock_device_of(gone);
	KT_ASSERT(pdev != nullptr);
	char buf[32];
	KT_EXPECT(read_file(pdev, "uid", buf, sizeof(buf)) == 0); // no "_UID": empty
	KT_EXPECT(read_file(pdev, "type", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "dock_station\n");

	KT_ASSERT(t::run("\\_SB_.DKGO"));
	KT_EXPECT_EQ(notify(gone, ACPI_NOTIFY_BUS_CHECK), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.DKCE"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.DKCA"), 0u); // "_DCK" (0)
	KT_EXPECT(read_file(pdev, "flags", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "16\n");

	const int unable = ktest_log_count("Unable to undock!");
	KT_EXPECT_EQ(notify(stuck, ACPI_NOTIFY_EJECT_REQUEST), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.DKDE"), 1u);
	KT_EXPECT_EQ(ktest_log_count("Unable to undock!"), unable + 1);
	struct platform_device *spdev = dock_device_of(stuck);
	KT_ASSERT(spdev != nullptr);
	KT_EXPECT(read_file(spdev, "flags", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "18\n");
}

// A container is a device on the container bus named after its object,
// with the object as companion; it goes offline when its children are.
KTEST(acpi_container, container_device_on_the_container_bus)
{
	u8 room[512];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "CONTAIN");
	b.scope("\\_SB_", [&] {
		b.device("CNT0", [&] {
			b.name("_HID", aml::Str{"ACPI0004"});
			b.device("CNC0", [&] { b.name("_ADR", 0); });
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *adev = t::scan("\\_SB_.CNT0");
	KT_ASSERT(adev != nullptr);
	KT_ASSERT(adev->handler != nullptr);
	auto *dev = static_cast<struct device *>(acpi_driver_data(adev));
	KT_ASSERT(dev != nullptr);
	KT_EXPECT(dev->bus == &container_subsys);
	KT_EXPECT_STREQ(dev_name(dev), dev_name(&adev->dev));
	KT_EXPECT(ACPI_COMPANION(dev) == adev);
	struct container_dev *cdev = to_container_dev(dev);
	KT_ASSERT(cdev->offline != nullptr);
	KT_EXPECT_EQ(cdev->offline(cdev), 0);
}
