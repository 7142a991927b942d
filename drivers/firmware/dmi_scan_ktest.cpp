// The scan at boot found the tables the firmware (QEMU's) provides and kept
// the strings that name the machine.
#include <varno/dmi.h>
#include <varno/ktest.h>
#include <varno/string.h>

KTEST(dmi, scan_kept_the_machine_strings)
{
	KT_ASSERT(dmi_initialized);
	KT_ASSERT(dmi_available);
	KT_EXPECT_STREQ(dmi_get_system_info(DMI_SYS_VENDOR), "QEMU");
	KT_ASSERT(dmi_get_system_info(DMI_PRODUCT_NAME) != nullptr);
	KT_EXPECT(strstr(dmi_get_system_info(DMI_PRODUCT_NAME), "Standard PC") != nullptr);
	KT_ASSERT(dmi_get_system_info(DMI_BIOS_VENDOR) != nullptr);
	KT_EXPECT(dmi_match(DMI_SYS_VENDOR, "QEMU"));
	KT_EXPECT(!dmi_match(DMI_SYS_VENDOR, "QEM"));
	KT_EXPECT(dmi_name_in_vendors("EMU"));
	KT_EXPECT(!dmi_name_in_vendors("Dell"));
	KT_EXPECT(dmi_get_system_info(-1) == nullptr);
	KT_EXPECT(dmi_get_system_info(DMI_STRING_MAX) == nullptr);
}
