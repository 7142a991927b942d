// The "CMOS" address space of the real-time clock devices: AML reads and
// writes CMOS bytes through the handler the RTC scan handler installs on
// the device's node.
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <asm/rtc.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

namespace {

constexpr u8 ACPI_ADR_SPACE_CMOS = 5;

constinit const struct acpi_device_id acpi_cmos_rtc_ids[] = {
	{"PNP0B00", 0},
	{"PNP0B01", 0},
	{"PNP0B02", 0},
	{"", 0},
};

// Bytes at consecutive CMOS addresses, wrapping at 256, to or from the
// low bytes of the value.
acpi_status acpi_cmos_rtc_space_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value64,
					void *, void *)
{
	if (!value64 || address > 0xff || (function != ACPI_READ && function != ACPI_WRITE))
		return AE_BAD_PARAMETER;
	auto *value = reinterpret_cast<u8 *>(value64);
	const u32 bytes = (bits + 7) / 8;
	SpinLockIrqSaveGuard guard(rtc_lock);
	for (u32 i = 0; i < bytes && i < sizeof(*value64); i++) {
		const auto addr = static_cast<unsigned char>((address + i) & 0xff);
		if (function == ACPI_READ)
			value[i] = rtc_cmos_read(addr);
		else
			rtc_cmos_write(value[i], addr);
	}
	return AE_OK;
}

int acpi_install_cmos_rtc_space_handler(struct acpi_device *adev, const struct acpi_device_id *)
{
	const acpi_status status = acpi_install_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS,
								      acpi_cmos_rtc_space_handler, nullptr, nullptr);
	if (ACPI_FAILURE(status)) {
		printk(KERN_ERR "ACPI: Error installing CMOS-RTC region handler\n");
		return -ENODEV;
	}
	return 1;
}

void acpi_remove_cmos_rtc_space_handler(struct acpi_device *adev)
{
	if (ACPI_FAILURE(acpi_remove_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS,
							   acpi_cmos_rtc_space_handler)))
		printk(KERN_ERR "ACPI: Error removing CMOS-RTC region handler\n");
}

struct acpi_scan_handler cmos_rtc_handler = {
	.ids = acpi_cmos_rtc_ids,
	.list_node = {},
	.match = nullptr,
	.attach = acpi_install_cmos_rtc_space_handler,
	.detach = acpi_remove_cmos_rtc_space_handler,
	.bind = nullptr,
	.unbind = nullptr,
	.hotplug = {},
};

} // namespace

extern "C" void __init acpi_cmos_rtc_init(void)
{
	acpi_scan_add_handler(&cmos_rtc_handler);
}
