// The "reboot=" option: each word acts on its first letter; a processor
// number must be the whole rest of the option.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/errno.h>
#include <varno/reboot.h>

#include "../../kernel/reboot_option_ktest.h"

namespace {

TEST(RebootOptionTest, Words)
{
	const struct reboot_option_case cases[] = {
		{"k", 1, REBOOT_COLD, BOOT_KBD, 0, 0},
		{"t", 1, REBOOT_COLD, BOOT_TRIPLE, 0, 0},
		{"p", 1, REBOOT_COLD, BOOT_CF9_FORCE, 0, 0},
		{"a", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"b", 1, REBOOT_COLD, BOOT_BIOS, 0, 0},
		{"e", 1, REBOOT_COLD, BOOT_EFI, 0, 0},
		{"warm,kbd", 1, REBOOT_WARM, BOOT_KBD, 0, 0},
		{"cold,triple", 1, REBOOT_COLD, BOOT_TRIPLE, 0, 0},
		{"hard,pci,force", 1, REBOOT_HARD, BOOT_CF9_FORCE, 0, 1},
		{"gpio", 1, REBOOT_GPIO, BOOT_ACPI, 0, 0},
		{"soft", 1, REBOOT_SOFT, BOOT_ACPI, 0, 0},
		{"s2", 1, REBOOT_COLD, BOOT_ACPI, 2, 0},
		{"smp3", 1, REBOOT_COLD, BOOT_ACPI, 3, 0},
		{"s0x10", 1, REBOOT_COLD, BOOT_ACPI, 16, 0},
		{"w,s1", 1, REBOOT_WARM, BOOT_ACPI, 1, 0},
		// Later words win; unknown letters, empty words and the safe PCI
		// letter are ignored.
		{"k,t", 1, REBOOT_COLD, BOOT_TRIPLE, 0, 0},
		{"x,y,z", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{",,", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"q", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		// A number that does not parse stops parsing with the error.
		{"s1,w", -EINVAL, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"smp2x", -EINVAL, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"k,s9999999999", -ERANGE, REBOOT_COLD, BOOT_KBD, 0, 0},
		{"smpx", 1, REBOOT_SOFT, BOOT_ACPI, 0, 0},
	};
	for (const auto &c : cases) {
		reboot_option_start();
		std::string option = c.option;
		EXPECT_EQ(reboot_setup(option.data()), c.result) << c.option;
		EXPECT_EQ(reboot_mode, c.mode) << c.option;
		EXPECT_EQ(reboot_type, c.type) << c.option;
		EXPECT_EQ(reboot_cpu, c.cpu) << c.option;
		EXPECT_EQ(reboot_force, c.force) << c.option;
		EXPECT_EQ(reboot_default, 0) << c.option;
	}
}

} // namespace
