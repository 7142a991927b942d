// Video and backlight detection: ACPI video devices are recognised by the
// methods they implement, their capability bits are collected once for
// the namespace, and the "acpi_backlight=" option and a table of known
// machines may override the outcome.
#include "video_detect_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/video.h>
#include <varno/dmi.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/pci.h>
#include <varno/printk.h>

using namespace acpi_video_rules;

extern "C" struct pci_dev *acpi_get_pci_dev(acpi_handle handle);

namespace {

constinit long acpi_video_support;
constinit bool acpi_video_caps_checked;

acpi_status acpi_backlight_cap_match(acpi_handle handle, u32, void *context, void **)
{
	long *cap = static_cast<long *>(context);
	if (acpi_has_method(handle, "_BCM") && acpi_has_method(handle, "_BCL")) {
		*cap |= ACPI_VIDEO_BACKLIGHT;
		if (!acpi_has_method(handle, "_BQC"))
			printk(KERN_WARNING "[Firmware Bug]: ACPI: No _BQC method, cannot determine initial brightness\n");
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

acpi_status find_video(acpi_handle handle, u32, void *context, void **)
{
	static constexpr struct acpi_device_id video_ids[] = {{"VRNVIDEO", 0}, {"", 0}};
	long *cap = static_cast<long *>(context);
	struct acpi_device *acpi_dev = nullptr;
	if (acpi_bus_get_device(handle, &acpi_dev) || !acpi_dev)
		return AE_OK;
	if (acpi_match_device_ids(acpi_dev, video_ids))
		return AE_OK;
	if (struct pci_dev *dev = acpi_get_pci_dev(handle)) {
		pci_dev_put(dev);
		*cap |= acpi_is_video_device(handle);
	}
	return AE_OK;
}

int video_detect_force_vendor(const struct dmi_system_id *)
{
	acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
	return 0;
}

constexpr struct dmi_system_id video_row(const char *ident, const char *vendor, const char *product,
					 const char *board = nullptr)
{
	struct dmi_system_id row = {video_detect_force_vendor, ident,
				    {dmi_match_entry(DMI_SYS_VENDOR, vendor), dmi_match_entry(DMI_PRODUCT_NAME, product)},
				    nullptr};
	if (board)
		row.matches[2] = dmi_match_entry(DMI_BOARD_NAME, board);
	return row;
}

constinit const struct dmi_system_id video_detect_dmi_table[] = {
	video_row("X360", "SAMSUNG ELECTRONICS CO., LTD.", "X360", "X360"),
	video_row("Asus UL30VT", "ASUSTeK Computer Inc.", "UL30VT"),
	video_row("Asus UL30A", "ASUSTeK Computer Inc.", "UL30A"),
	video_row("Dell Inspiron 5737", "Dell Inc.", "Inspiron 5737"),
	{},
};

int __init acpi_backlight(char *str)
{
	if (str)
		acpi_video_support |= backlight_option_bits(str);
	return 1;
}

} // namespace

__setup("acpi_backlight=", acpi_backlight);

extern "C" long acpi_is_video_device(acpi_handle handle)
{
	const video_methods methods = {
		.dod = acpi_has_method(handle, "_DOD"),
		.dos = acpi_has_method(handle, "_DOS"),
		.vpo = acpi_has_method(handle, "_VPO"),
		.gpd = acpi_has_method(handle, "_GPD"),
		.spd = acpi_has_method(handle, "_SPD"),
		.rom = acpi_has_method(handle, "_ROM"),
	};
	long video_caps = video_device_bits(methods);
	if (video_caps)
		acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, ACPI_UINT32_MAX, acpi_backlight_cap_match, nullptr,
				    &video_caps, nullptr);
	return video_caps;
}
EXPORT_SYMBOL(acpi_is_video_device);

extern "C" long acpi_video_get_capabilities(acpi_handle graphics_handle)
{
	long caps = 0;
	if (!graphics_handle) {
		if (acpi_video_caps_checked)
			return acpi_video_support;
		acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_video, nullptr, &caps,
				    nullptr);
		acpi_video_support |= caps;
		acpi_video_caps_checked = true;
		dmi_check_system(video_detect_dmi_table);
		return caps;
	}
	struct acpi_device *tmp_dev = nullptr;
	if (int error = acpi_bus_get_device(graphics_handle, &tmp_dev); error || !tmp_dev) {
		printk(KERN_ERR "ACPI Exception: %s, Invalid device\n", acpi_format_exception(AE_NOT_FOUND));
		return 0;
	}
	acpi_walk_namespace(ACPI_TYPE_DEVICE, graphics_handle, ACPI_UINT32_MAX, find_video, nullptr, &caps, nullptr);
	return caps;
}
EXPORT_SYMBOL(acpi_video_get_capabilities);

extern "C" void acpi_video_caps_check(void)
{
	if (!acpi_video_caps_checked)
		acpi_video_get_capabilities(nullptr);
}

extern "C" int acpi_video_backlight_support(void)
{
	acpi_video_caps_check();
	return backlight_support(acpi_video_support);
}
EXPORT_SYMBOL(acpi_video_backlight_support);

extern "C" void acpi_video_dmi_promote_vendor(void)
{
	acpi_video_caps_check();
	acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}
EXPORT_SYMBOL(acpi_video_dmi_promote_vendor);

extern "C" void acpi_video_dmi_demote_vendor(void)
{
	acpi_video_caps_check();
	acpi_video_support &= ~ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}
EXPORT_SYMBOL(acpi_video_dmi_demote_vendor);

extern "C" bool acpi_osi_is_win8(void)
{
	return acpi_gbl_osi_data >= ACPI_OSI_WIN_8;
}
EXPORT_SYMBOL(acpi_osi_is_win8);

extern "C" void acpi_video_detect_reset(long support)
{
	acpi_video_support = support;
	acpi_video_caps_checked = false;
}
