// How ACPI devices are represented: the ids that never become platform
// devices, devices that already have a physical node, the PnP id list and
// the clock's ids, the CMOS region of the firmware's clock device, and the
// boot logo directory made from a table and image of the test's own.
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <asm/page.h>
#include <asm/rtc.h>
#include <uapi/varno/fcntl.h>
#include <varno/acpi.h>
#include <varno/efi-bgrt.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// A bare device object with one id, outside the device model.
struct bare_device {
	struct acpi_device adev;
	struct acpi_hardware_id hwid;
	char id[16];

	explicit bare_device(const char *hid)
	{
		memset(&adev, 0, sizeof(adev));
		INIT_LIST_HEAD(&adev.children);
		INIT_LIST_HEAD(&adev.node);
		INIT_LIST_HEAD(&adev.physical_node_list);
		INIT_LIST_HEAD(&adev.pnp.ids);
		mutex_init(&adev.physical_node_lock);
		strlcpy(id, hid, sizeof(id));
		hwid.id = id;
		list_add_tail(&hwid.list, &adev.pnp.ids);
	}
};

KTEST(acpi_platform, the_system_timer_never_becomes_a_platform_device)
{
	static constexpr const char *ids[] = {"PNP0000", "PNP0100", "PNP0200"};
	for (const char *id : ids) {
		bare_device d(id);
		struct platform_device *pdev = acpi_create_platform_device(&d.adev);
		KT_EXPECT(IS_ERR(pdev) && PTR_ERR(pdev) == -EINVAL);
	}
}

KTEST(acpi_platform, a_device_with_a_physical_node_gets_none)
{
	bare_device d("PNP0C0F");
	d.adev.physical_node_count = 1;
	KT_EXPECT(acpi_create_platform_device(&d.adev) == nullptr);
}

KTEST(acpi_platform, clock_devices_are_pnp_devices)
{
	bare_device rtc("PNP0B00"), other("VRNTEST");
	KT_EXPECT(acpi_is_pnp_device(&rtc.adev));
	KT_EXPECT(!acpi_is_pnp_device(&other.adev));
	// The clock's scan handler comes before the PnP id list's.
	const struct acpi_device_id *id = nullptr;
	struct acpi_scan_handler *handler = acpi_scan_match_handler("PNP0B00", &id);
	KT_ASSERT(handler != nullptr);
	KT_EXPECT(handler->detach != nullptr); // the PnP list's handler has none
	KT_EXPECT(acpi_scan_match_handler("WACF004", &id) != nullptr);
	KT_EXPECT(acpi_scan_match_handler("WACF00G", &id) == nullptr);
}

acpi_status find_first(acpi_handle object, u32, void *context, void **)
{
	*static_cast<acpi_handle *>(context) = object;
	return AE_CTRL_TERMINATE;
}

KTEST(acpi_platform, aml_reads_two_cmos_bytes_across_0x7f)
{
	acpi_handle rtc = nullptr;
	acpi_get_devices("PNP0B00", find_first, &rtc, nullptr);
	if (!rtc)
		KT_SKIP("the namespace has no clock device");
	u8 expect[2];
	{
		SpinLockIrqSaveGuard guard(rtc_lock);
		expect[0] = rtc_cmos_read(0x7f);
		expect[1] = rtc_cmos_read(0x80);
	}
	u64 value = ~0ull;
	KT_ASSERT_EQ(acpi_ev_address_space_dispatch(rtc, 5, ACPI_READ, 0x7f, 16, &value, nullptr, 0), AE_OK);
	KT_EXPECT_EQ(value & 0xff, expect[0]);
	KT_EXPECT_EQ((value >> 8) & 0xff, expect[1]);
	KT_EXPECT_EQ(value >> 16, 0xffffffffffffull); // the rest is left alone
	KT_EXPECT_EQ(acpi_ev_address_space_dispatch(rtc, 5, ACPI_READ, 0x100, 8, &value, nullptr, 0),
		     AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ev_address_space_dispatch(rtc, 5, 7, 0x10, 8, &value, nullptr, 0), AE_BAD_PARAMETER);
}

int hed_events;
int count_hed_event(struct notifier_block *, unsigned long event, void *data)
{
	if (event == 0 && !data)
		hed_events++;
	return NOTIFY_OK;
}

KTEST(acpi_platform, one_hardware_error_device_and_its_notifications)
{
	struct device_driver *drv = driver_find("hardware_error_device", &acpi_device_bus);
	KT_ASSERT(drv != nullptr);
	struct acpi_driver *hed = to_acpi_driver(drv);
	KT_EXPECT_STREQ(hed->class_, "hardware_error");
	bare_device first("PNP0C33"), second("PNP0C33");
	first.adev.handle = &first;
	second.adev.handle = &second;
	KT_ASSERT_EQ(hed->ops.add(&first.adev), 0);
	KT_EXPECT_EQ(hed->ops.add(&second.adev), -EINVAL);
	struct notifier_block nb = {};
	nb.notifier_call = count_hed_event;
	KT_EXPECT_EQ(register_acpi_hed_notifier(&nb), 0);
	hed_events = 0;
	hed->ops.notify(&first.adev, 0x80);
	hed->ops.notify(&first.adev, 0x80);
	KT_EXPECT_EQ(hed_events, 2);
	unregister_acpi_hed_notifier(&nb);
	hed->ops.notify(&first.adev, 0x80);
	KT_EXPECT_EQ(hed_events, 2);
	hed->ops.remove(&first.adev);
	// Gone: another may come.
	KT_EXPECT_EQ(hed->ops.add(&second.adev), 0);
	hed->ops.remove(&second.adev);
}

// A boot logo of the test's own: a table and a bitmap in kernel memory.
struct test_logo {
	struct acpi_table_bgrt tab;
	u8 *image = nullptr;
	u32 size = 0;

	explicit test_logo(u32 image_size)
	{
		memset(&tab, 0, sizeof(tab));
		memcpy(tab.header.signature, "BGRT", 4);
		tab.header.length = sizeof(tab);
		tab.version = 1;
		tab.status = 1;
		tab.image_type = 0;
		tab.image_offset_x = 0xfffffff6; // shown signed
		tab.image_offset_y = 240;
		image = static_cast<u8 *>(kmalloc(image_size, GFP_KERNEL));
		if (!image)
			return;
		size = image_size;
		for (u32 i = 0; i < size; i++)
			image[i] = static_cast<u8>(i * 13 + 7);
		image[0] = 'B';
		image[1] = 'M';
		memcpy(image + 2, &size, 4);
		tab.image_address = __pa(image);
	}
	~test_logo()
	{
		bgrt_unpublish();
		efi_bgrt_forget();
		kfree(image);
	}
};

bool read_text(const char *path, char *buf, unsigned long len)
{
	memset(buf, 0, len);
	return ktest_read_file(path, buf, len - 1) > 0;
}

KTEST(acpi_platform, the_boot_logo_directory_shows_the_table_and_the_whole_image)
{
	KtestPrivateFiles files;
	KtestSysfsMount sysfs("/kbgrt_sys");
	KT_ASSERT(sysfs.mounted());
	char buf[32];
	// The firmware gave no logo: nothing was made at boot.
	KT_EXPECT(ktest_read_file("/kbgrt_sys/firmware/acpi/bgrt/version", buf, sizeof(buf)) < 0);
	KT_ASSERT(ktest_read_file("/kbgrt_sys/firmware/acpi/hotplug/force_remove", buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(bgrt_publish(), -ENODEV);

	test_logo logo(3 * 4096 + 100);
	KT_ASSERT(logo.image != nullptr);
	struct acpi_table_bgrt refused = logo.tab;
	refused.status = 0;
	KT_EXPECT_EQ(efi_bgrt_take(&refused, sizeof(refused)), -EINVAL);
	KT_ASSERT_EQ(efi_bgrt_take(&logo.tab, sizeof(logo.tab)), 0);
	KT_ASSERT_EQ(bgrt_publish(), 0);

	struct Case {
		const char *file, *text;
	} cases[] = {
		{"version", "1\n"}, {"status", "1\n"}, {"type", "0\n"}, {"xoffset", "-10\n"}, {"yoffset", "240\n"},
	};
	for (const Case &c : cases) {
		char path[64] = "/kbgrt_sys/firmware/acpi/bgrt/";
		strlcpy(path + strlen(path), c.file, sizeof(path) - strlen(path));
		KT_EXPECT(read_text(path, buf, sizeof(buf)));
		KT_EXPECT_STREQ(buf, c.text);
	}

	struct file *f = filp_open("/kbgrt_sys/firmware/acpi/bgrt/image", O_RDONLY, 0);
	KT_ASSERT(!IS_ERR(f));
	auto *chunk = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	u32 total = 0;
	bool same = true;
	loff_t pos = 0;
	for (ssize_t n; chunk && (n = vfs_read(f, chunk, 4096, &pos)) > 0;) {
		same = same && total + static_cast<u32>(n) <= logo.size && !memcmp(chunk, logo.image + total, static_cast<size_t>(n));
		total += static_cast<u32>(n);
	}
	kfree(chunk);
	filp_close(f, nullptr);
	KT_EXPECT_EQ(total, logo.size);
	KT_EXPECT(same);
}

} // namespace
