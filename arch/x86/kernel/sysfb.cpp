// The firmware framebuffer as a platform device: a "simple-framebuffer"
// when its mode is one of the simple formats and fits the memory the
// firmware advertised, else a device of the firmware's kind carrying the
// whole screen description. Machines whose firmware describes the
// framebuffer wrongly are corrected first from a per-model list.
#include <asm/sysfb.h>
#include <asm/sysfb_rules.h>
#include <varno/dmi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/platform_device.h>
#include <varno/printk.h>

EXPORT_SYMBOL(efifb_dmi_list);

namespace {

// Whether some display device's memory resource holds the address; each
// device's resources are looked at until the first that starts at 0.
bool base_is_in_vga(unsigned long base)
{
	for (struct pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); dev;
	     dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) {
		if ((dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
			continue;
		for (const struct resource &res : dev->resource) {
			if (res.start == 0)
				break;
			if (res.start <= base && base < res.end) {
				pci_dev_put(dev);
				return true;
			}
		}
	}
	return false;
}

// The fallback: the whole screen description for the firmware's own kind
// of framebuffer driver.
int register_screen_info_device(const struct screen_info *si)
{
	struct platform_device_info info = {};
	info.name = sysfb_rules::fallback_device_name(si);
	info.id = 0;
	info.data = si;
	info.size_data = sizeof(*si);
	struct platform_device *pd = platform_device_register_full(&info);
	return IS_ERR(pd) ? static_cast<int>(PTR_ERR(pd)) : 0;
}

} // namespace

extern "C" {

int efifb_set_system(const struct dmi_system_id *id)
{
	struct screen_info *si = &screen_info;
	const auto *info = static_cast<const struct efifb_dmi_info *>(id->driver_data);
	if (!sysfb_rules::apply_dmi_info(si, *info, base_is_in_vga))
		return 0;
	printk(KERN_INFO "efifb: dmi detected %s - framebuffer at 0x%08x (%dx%d, stride %d)\n", id->ident,
	       si->lfb_base, si->lfb_width, si->lfb_height, si->lfb_linelength);
	return 1;
}

} // extern "C"

namespace {

constexpr struct dmi_system_id efifb_dmi_row(const char *vendor, const char *product, int entry)
{
	struct dmi_system_id row{};
	row.callback = efifb_set_system;
	row.ident = product;
	row.matches[0] = dmi_match_entry(DMI_BIOS_VENDOR, vendor);
	row.matches[1] = dmi_match_entry(DMI_PRODUCT_NAME, product);
	row.driver_data = const_cast<struct efifb_dmi_info *>(&efifb_dmi_list[entry]);
	return row;
}

constexpr const char *ACI = "Apple Computer, Inc.";
constexpr const char *AI = "Apple Inc.";

// Where a product has both vendors the older name comes first. Ends with
// an empty row.
constinit const struct dmi_system_id efifb_dmi_system_table[] = {
	efifb_dmi_row(ACI, "iMac4,1", M_I17),
	efifb_dmi_row(ACI, "iMac5,1", M_I20),
	efifb_dmi_row(AI, "iMac5,1", M_I20),
	efifb_dmi_row(ACI, "iMac6,1", M_I24),
	efifb_dmi_row(AI, "iMac6,1", M_I24),
	efifb_dmi_row(AI, "iMac7,1", M_I20_SR),
	efifb_dmi_row(AI, "iMac8,1", M_I24_8_1),
	efifb_dmi_row(AI, "iMac10,1", M_I24_10_1),
	efifb_dmi_row(AI, "iMac11,1", M_I27_11_1),
	efifb_dmi_row(ACI, "Macmini1,1", M_MINI),
	efifb_dmi_row(AI, "Macmini3,1", M_MINI_3_1),
	efifb_dmi_row(AI, "Macmini4,1", M_MINI_4_1),
	efifb_dmi_row(ACI, "MacBook1,1", M_MB),
	efifb_dmi_row(ACI, "MacBook2,1", M_MB),
	efifb_dmi_row(AI, "MacBook2,1", M_MB),
	efifb_dmi_row(ACI, "MacBook3,1", M_MB),
	efifb_dmi_row(AI, "MacBook3,1", M_MB),
	efifb_dmi_row(AI, "MacBook4,1", M_MB),
	efifb_dmi_row(AI, "MacBook5,1", M_MB_5_1),
	efifb_dmi_row(AI, "MacBook6,1", M_MB_6_1),
	efifb_dmi_row(AI, "MacBook7,1", M_MB_7_1),
	efifb_dmi_row(AI, "MacBookAir1,1", M_MBA),
	efifb_dmi_row(AI, "MacBookAir3,1", M_MBA_3),
	efifb_dmi_row(ACI, "MacBookPro1,1", M_MBP),
	efifb_dmi_row(ACI, "MacBookPro2,1", M_MBP_2),
	efifb_dmi_row(ACI, "MacBookPro2,2", M_MBP_2_2),
	efifb_dmi_row(AI, "MacBookPro2,1", M_MBP_2),
	efifb_dmi_row(ACI, "MacBookPro3,1", M_MBP_SR),
	efifb_dmi_row(AI, "MacBookPro3,1", M_MBP_SR),
	efifb_dmi_row(AI, "MacBookPro4,1", M_MBP_4),
	efifb_dmi_row(AI, "MacBookPro5,1", M_MBP_5_1),
	efifb_dmi_row(AI, "MacBookPro5,2", M_MBP_5_2),
	efifb_dmi_row(AI, "MacBookPro5,3", M_MBP_5_3),
	efifb_dmi_row(AI, "MacBookPro6,1", M_MBP_6_1),
	efifb_dmi_row(AI, "MacBookPro6,2", M_MBP_6_2),
	efifb_dmi_row(AI, "MacBookPro7,1", M_MBP_7_1),
	efifb_dmi_row(AI, "MacBookPro8,2", M_MBP_8_2),
	{},
};
static_assert(sizeof(efifb_dmi_system_table) / sizeof(efifb_dmi_system_table[0]) == 37 + 1);

} // namespace

extern "C" {

const struct dmi_system_id *sysfb_efifb_dmi_table(void)
{
	return efifb_dmi_system_table;
}

void sysfb_apply_efi_quirks(void)
{
	if (sysfb_rules::wants_quirks(&screen_info))
		dmi_check_system(efifb_dmi_system_table);
}

bool parse_mode(const struct screen_info *si, struct simplefb_platform_data *mode)
{
	return sysfb_rules::parse_mode(si, mode);
}

int create_simplefb(const struct screen_info *si, const struct simplefb_platform_data *mode)
{
	if (!sysfb_rules::simplefb_fits(si, mode)) {
		printk(KERN_WARNING "sysfb: VRAM smaller than advertised\n");
		return -EINVAL;
	}
	struct resource res = {};
	res.name = "BOOTFB";
	res.flags = RESF_MEM | RESF_BUSY;
	res.start = si->lfb_base;
	res.end = res.start + sysfb_rules::simplefb_size(mode) - 1;
	if (res.end <= res.start)
		return -EINVAL;
	struct platform_device_info info = {};
	info.name = "simple-framebuffer";
	info.id = 0;
	info.res = &res;
	info.num_res = 1;
	info.data = mode;
	info.size_data = sizeof(*mode);
	struct platform_device *pd = platform_device_register_full(&info);
	return IS_ERR(pd) ? static_cast<int>(PTR_ERR(pd)) : 0;
}

int sysfb_register(struct screen_info *si)
{
	struct simplefb_platform_data mode;
	if (parse_mode(si, &mode) && create_simplefb(si, &mode) == 0)
		return 0;
	return register_screen_info_device(si);
}

int __init sysfb_init(void)
{
	sysfb_apply_efi_quirks();
	return sysfb_register(&screen_info);
}

} // extern "C"

device_initcall(sysfb_init);
