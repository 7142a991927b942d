// Video device recognition on devices of a table the test loads, and the
// backlight decision with the option bits.
#include "video_detect_rules.h"

#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/video.h>
#include <varno/acpi.h>
#include <varno/ktest.h>
#include <varno/slab.h>

using namespace acpi_video_rules;

namespace {

void empty_method(aml::Builder &b, const char *name)
{
	b.method(name, 0, false, [&] { b.ret(0); });
}

} // namespace

KTEST(acpi_video, devices_are_recognised_by_their_methods)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	auto *buffer = static_cast<u8 *>(kzalloc(2048, GFP_KERNEL));
	KT_ASSERT(buffer);
	aml::Builder b(buffer, 2048);
	b.table("SSDT", "VRNVIDEO");
	b.scope("\\", [&] {
		b.device("KVD1", [&] {
			empty_method(b, "_DOD");
			b.device("LCD0", [&] {
				empty_method(b, "_BCL");
				empty_method(b, "_BCM");
			});
		});
		b.device("KVD2", [&] {
			empty_method(b, "_ROM");
			b.device("LCD0", [&] {
				empty_method(b, "_BCL");
				empty_method(b, "_BCM");
				empty_method(b, "_BQC");
			});
		});
		b.device("KVD3", [&] {
			empty_method(b, "_VPO");
			empty_method(b, "_GPD");
			b.device("LCD0", [&] { empty_method(b, "_BCL"); });
		});
		b.device("KVD4", [&] {
			b.device("LCD0", [&] {
				empty_method(b, "_BCL");
				empty_method(b, "_BCM");
			});
		});
	});
	KT_ASSERT(b.finish());
	KT_ASSERT_EQ(acpi_load_table(reinterpret_cast<struct acpi_table_header *>(buffer)), AE_OK);
	struct {
		const char *path;
		long bits;
	} cases[] = {
		// Output switching; a backlight child without _BQC still counts.
		{"\\KVD1", ACPI_VIDEO_OUTPUT_SWITCHING | ACPI_VIDEO_BACKLIGHT},
		// Only _ROM, and its children are walked all the same.
		{"\\KVD2", ACPI_VIDEO_ROM_AVAILABLE | ACPI_VIDEO_BACKLIGHT},
		// Posting needs all three methods; no backlight without _BCM.
		{"\\KVD3", 0},
		// A backlight below a device that is no video device is not looked at.
		{"\\KVD4", 0},
	};
	long got[4] = {};
	for (int i = 0; i < 4; i++) {
		acpi_handle handle = nullptr;
		got[i] = ACPI_SUCCESS(acpi_get_handle(nullptr, cases[i].path, &handle)) ? acpi_is_video_device(handle) : -1;
	}
	acpi_handle anchor;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\KVD1", &anchor)))
		acpi_unload_parent_table(anchor);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(got[i], cases[i].bits);
}

KTEST(acpi_video, option_bits_decide_before_the_firmware)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	acpi_video_detect_reset(ACPI_VIDEO_BACKLIGHT | ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR);
	KT_EXPECT_EQ(acpi_video_backlight_support(), 0);
	acpi_video_detect_reset(ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR);
	KT_EXPECT_EQ(acpi_video_backlight_support(), 1);
	acpi_video_detect_reset(0);
	acpi_video_dmi_promote_vendor();
	KT_EXPECT_EQ(acpi_video_backlight_support(), 0);
	acpi_video_dmi_demote_vendor();
	// QEMU's namespace has no ACPI video device with a backlight.
	KT_EXPECT_EQ(acpi_video_backlight_support(), 0);
	acpi_video_detect_reset(0);
}
