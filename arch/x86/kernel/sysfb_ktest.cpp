// The firmware framebuffer device: the one made at start-up, the simple
// framebuffer made from a made-up EFI screen, the fallback when the mode
// does not fit its memory, and the per-model corrections.
#include <asm/sysfb.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/string.h>

namespace {

// Restores the machine's screen description when a test changed it.
struct ScreenInfoSaver {
	struct screen_info saved = screen_info;
	~ScreenInfoSaver() { screen_info = saved; }
};

struct platform_device *find_platform_device(const char *name)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
	if (!dev)
		return nullptr;
	put_device(dev);
	return to_platform_device(dev);
}

// An EFI framebuffer of 1024 x 768 at 32 bits with an alpha channel, in
// memory nothing else claims.
struct screen_info efi_screen(u32 lfb_size)
{
	struct screen_info si = {};
	si.orig_video_isVGA = VIDEO_TYPE_EFI;
	si.lfb_width = 1024;
	si.lfb_height = 768;
	si.lfb_depth = 32;
	si.lfb_linelength = 4096;
	si.lfb_base = 0xc0000000;
	si.lfb_size = lfb_size;
	si.red_size = 8, si.red_pos = 16;
	si.green_size = 8, si.green_pos = 8;
	si.blue_size = 8, si.blue_pos = 0;
	si.rsvd_size = 8, si.rsvd_pos = 24;
	return si;
}

const struct dmi_system_id *row_for(const char *product, const char *vendor)
{
	for (const struct dmi_system_id *row = sysfb_efifb_dmi_table(); row->callback; row++) {
		if (!strcmp(row->ident, product) && !strcmp(row->matches[0].substr, vendor))
			return row;
	}
	return nullptr;
}

} // namespace

// The machine's boot left no linear framebuffer: the generic device.
KTEST(sysfb, start_up_registered_one_framebuffer_device)
{
	const char *names[] = {"simple-framebuffer.0", "efi-framebuffer.0", "vesa-framebuffer.0",
			       "platform-framebuffer.0"};
	int found = 0;
	for (const char *name : names)
		found += find_platform_device(name) != nullptr;
	KT_EXPECT_EQ(found, 1);
	if (!screen_info.orig_video_isVGA)
		KT_EXPECT(find_platform_device("platform-framebuffer.0") != nullptr);
	KT_EXPECT(find_platform_device("pcspkr") != nullptr);
}

KTEST(sysfb, efi_mode_in_a_simple_format_becomes_a_simple_framebuffer)
{
	struct screen_info si = efi_screen(48);
	KT_ASSERT_EQ(sysfb_register(&si), 0);
	struct platform_device *pd = find_platform_device("simple-framebuffer.0");
	KT_ASSERT(pd);
	KT_EXPECT_EQ(pd->num_resources, 1u);
	if (pd->num_resources == 1) {
		KT_EXPECT_STREQ(pd->resource[0].name, "BOOTFB");
		KT_EXPECT_EQ(pd->resource[0].start, 0xc0000000ULL);
		KT_EXPECT_EQ(pd->resource[0].end - pd->resource[0].start + 1, 3ULL << 20);
		KT_EXPECT_EQ(pd->resource[0].flags & (RESF_MEM | RESF_BUSY), RESF_MEM | RESF_BUSY);
	}
	const auto *mode = static_cast<const struct simplefb_platform_data *>(dev_get_platdata(&pd->dev));
	KT_ASSERT(mode);
	KT_EXPECT_STREQ(mode->format, "a8r8g8b8");
	KT_EXPECT_EQ(mode->width, 1024u);
	KT_EXPECT_EQ(mode->height, 768u);
	KT_EXPECT_EQ(mode->stride, 4096u);
	platform_device_unregister(pd);
}

// 47 units of 64 KiB hold less than the 3 MiB the mode needs.
KTEST(sysfb, mode_larger_than_its_memory_falls_back_to_the_efi_device)
{
	struct screen_info si = efi_screen(47);
	KT_ASSERT_EQ(sysfb_register(&si), 0);
	KT_EXPECT(find_platform_device("simple-framebuffer.0") == nullptr);
	struct platform_device *pd = find_platform_device("efi-framebuffer.0");
	KT_ASSERT(pd);
	KT_EXPECT_EQ(pd->num_resources, 0u);
	const void *data = dev_get_platdata(&pd->dev);
	KT_ASSERT(data);
	KT_EXPECT_EQ(memcmp(data, &si, sizeof(si)), 0);
	platform_device_unregister(pd);
}

// An empty list entry changes nothing; one that forces only the stride
// keeps the firmware's base and sizes, and without a base clears them.
KTEST(sysfb, per_model_corrections_follow_the_list_entry)
{
	ScreenInfoSaver saver;
	const struct dmi_system_id *mbp2 = row_for("MacBookPro2,1", "Apple Inc.");
	const struct dmi_system_id *mba3 = row_for("MacBookAir3,1", "Apple Inc.");
	KT_ASSERT(mbp2 && mba3);

	screen_info = efi_screen(48);
	KT_EXPECT_EQ(efifb_set_system(mbp2), 0);
	struct screen_info expected = efi_screen(48);
	KT_EXPECT_EQ(memcmp(&screen_info, &expected, sizeof(expected)), 0);

	KT_EXPECT_EQ(efifb_set_system(mba3), 1);
	KT_EXPECT_EQ(screen_info.lfb_linelength, 8192);
	KT_EXPECT_EQ(screen_info.lfb_base, 0xc0000000u);
	KT_EXPECT_EQ(screen_info.lfb_width, 1024);
	KT_EXPECT_EQ(screen_info.lfb_height, 768);

	screen_info.lfb_base = 0;
	KT_EXPECT_EQ(efifb_set_system(mba3), 0);
	KT_EXPECT_EQ(screen_info.lfb_linelength, 0);
	KT_EXPECT_EQ(screen_info.lfb_width, 0);
	KT_EXPECT_EQ(screen_info.lfb_height, 0);
	KT_EXPECT_EQ(screen_info.orig_video_isVGA, 0);
}

// Rows match the BIOS vendor and product as substrings; the first match
// in table order wins.
KTEST(sysfb, per_model_rows_match_vendor_and_product)
{
	struct Case {
		const char *vendor, *product;
		const char *ident; // of the first matching row, or null
		int entry;
	};
	const Case cases[] = {
		{"Apple Computer, Inc.", "iMac5,1", "iMac5,1", M_I20},
		{"Apple Inc.", "MacBookPro2,1", "MacBookPro2,1", M_MBP_2},
		{"Apple Inc.", "MacBookAir3,1", "MacBookAir3,1", M_MBA_3},
		{"Apple Computer, Inc.", "MacBookPro8,2", nullptr, 0},
		{"QEMU", "Standard PC", nullptr, 0},
	};
	for (const Case &c : cases) {
		const char *ident[DMI_STRING_MAX] = {};
		ident[DMI_BIOS_VENDOR] = c.vendor;
		ident[DMI_PRODUCT_NAME] = c.product;
		const struct dmi_system_id *match = nullptr;
		for (const struct dmi_system_id *row = sysfb_efifb_dmi_table(); row->callback && !match; row++) {
			if (dmi_matches_idents(row, ident))
				match = row;
		}
		if (!c.ident) {
			KT_EXPECT(match == nullptr);
			continue;
		}
		KT_ASSERT(match);
		KT_EXPECT_STREQ(match->ident, c.ident);
		KT_EXPECT(match->driver_data == &efifb_dmi_list[c.entry]);
	}
}
