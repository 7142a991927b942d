// The fixed hardware's arithmetic: bit registers, status writes that
// clear only their own bit, the sleep control value, the PM timer over a
// wrap, \_Sx_ packages, the global lock handshake, GPE places and
// method names.
#include <gtest/gtest.h>

#include "../../drivers/acpi/acpica/hwregs_rules.h"

namespace {

using namespace acpi_hw_rules;

TEST(AcpiHardwareRules, BitRegistersSitWhereTheFixedHardwareHasThem)
{
	struct Case {
		u32 id;
		Register parent;
		u16 mask;
	} cases[] = {
		{ACPI_BITREG_TIMER_STATUS, Register::Pm1Status, 0x0001},
		{ACPI_BITREG_GLOBAL_LOCK_STATUS, Register::Pm1Status, 0x0020},
		{ACPI_BITREG_POWER_BUTTON_STATUS, Register::Pm1Status, 0x0100},
		{ACPI_BITREG_WAKE_STATUS, Register::Pm1Status, 0x8000},
		{ACPI_BITREG_POWER_BUTTON_ENABLE, Register::Pm1Enable, 0x0100},
		{ACPI_BITREG_RT_CLOCK_ENABLE, Register::Pm1Enable, 0x0400},
		{ACPI_BITREG_SCI_ENABLE, Register::Pm1Control, 0x0001},
		{ACPI_BITREG_GLOBAL_LOCK_RELEASE, Register::Pm1Control, 0x0004},
		{ACPI_BITREG_SLEEP_TYPE, Register::Pm1Control, 0x1c00},
		{ACPI_BITREG_SLEEP_ENABLE, Register::Pm1Control, 0x2000},
		{ACPI_BITREG_ARB_DISABLE, Register::Pm2Control, 0x0001},
	};
	for (const Case &c : cases) {
		const BitRegister *b = bit_register(c.id);
		ASSERT_NE(b, nullptr) << c.id;
		EXPECT_EQ(b->parent, c.parent) << c.id;
		EXPECT_EQ(b->mask, c.mask) << c.id;
	}
	EXPECT_EQ(bit_register(ACPI_BITREG_MAX + 1), nullptr);
	EXPECT_EQ(read_field(*bit_register(ACPI_BITREG_SLEEP_TYPE), 0x3401), 5u);
}

TEST(AcpiHardwareRules, StatusWritesClearOnlyTheirBitAndControlWritesKeepTheRest)
{
	bool write = false;
	// Clearing the power button's status writes that bit alone, whatever
	// else is set (writing the others back would clear them too).
	EXPECT_EQ(write_field(*bit_register(ACPI_BITREG_POWER_BUTTON_STATUS), 0x8121, 1, &write), 0x0100u);
	EXPECT_TRUE(write);
	write_field(*bit_register(ACPI_BITREG_POWER_BUTTON_STATUS), 0x8121, 0, &write);
	EXPECT_FALSE(write);
	// Enabling the RTC event keeps the power button's enable.
	EXPECT_EQ(write_field(*bit_register(ACPI_BITREG_RT_CLOCK_ENABLE), 0x0100, 1, &write), 0x0500u);
	EXPECT_EQ(write_field(*bit_register(ACPI_BITREG_SCI_ENABLE), 0x2401, 0, &write), 0x2400u);
	EXPECT_EQ(write_field(*bit_register(ACPI_BITREG_SLEEP_TYPE), 0x0001, 9, &write), 0x0401u); // 3 bits only
}

TEST(AcpiHardwareRules, SleepControlSetsTypeThenEnable)
{
	EXPECT_EQ(sleep_control(0x3c01, 5, false), 0x1401u);
	EXPECT_EQ(sleep_control(0x3c01, 5, true), 0x3401u);
	EXPECT_EQ(sleep_control(0x0001, 0, true), 0x2001u);
}

TEST(AcpiHardwareRules, TimerDurationCountsOneWrap)
{
	EXPECT_EQ(timer_duration(0, ACPI_PM_TIMER_FREQUENCY, 24), 1000000u);
	EXPECT_EQ(timer_duration(0xfffff0, 0x10, 24), 8u);
	EXPECT_EQ(timer_duration(0xfffffff0u, 0x10, 32), 8u);
	EXPECT_EQ(timer_duration(100, 100, 24), 0u);
}

TEST(AcpiHardwareRules, SleepPackagesGiveTheirTypes)
{
	union acpi_object elements[2] = {};
	union acpi_object package = {};
	package.package.type = ACPI_TYPE_PACKAGE;
	package.package.elements = elements;
	u8 a = 0xff, b = 0xff;

	elements[0].integer = {ACPI_TYPE_INTEGER, 5};
	elements[1].integer = {ACPI_TYPE_INTEGER, 0x0f};
	package.package.count = 2;
	EXPECT_EQ(sleep_type_from_package(&package, &a, &b), AE_OK);
	EXPECT_EQ(a, 5);
	EXPECT_EQ(b, 7); // three bits
	package.package.count = 1;
	elements[0].integer.value = 0x0306;
	EXPECT_EQ(sleep_type_from_package(&package, &a, &b), AE_OK);
	EXPECT_EQ(a, 6);
	EXPECT_EQ(b, 3);
	package.package.count = 0;
	EXPECT_EQ(sleep_type_from_package(&package, &a, &b), AE_AML_OPERAND_VALUE);
	package.package.count = 2;
	elements[1].type = ACPI_TYPE_STRING;
	EXPECT_EQ(sleep_type_from_package(&package, &a, &b), AE_AML_OPERAND_TYPE);
	union acpi_object integer = {};
	integer.integer = {ACPI_TYPE_INTEGER, 1};
	EXPECT_EQ(sleep_type_from_package(&integer, &a, &b), AE_AML_OPERAND_TYPE);
	EXPECT_EQ(sleep_type_from_package(nullptr, &a, &b), AE_AML_OPERAND_TYPE);
}

TEST(AcpiHardwareRules, GlobalLockHandshake)
{
	// Free: taken.
	LockStep s = global_lock_acquire(0);
	EXPECT_EQ(s.next, ACPI_GLOCK_OWNED);
	EXPECT_TRUE(s.done);
	// Held by the firmware: pending set, not ours.
	s = global_lock_acquire(ACPI_GLOCK_OWNED);
	EXPECT_EQ(s.next, ACPI_GLOCK_OWNED | ACPI_GLOCK_PENDING);
	EXPECT_FALSE(s.done);
	// A stale pending bit on a free lock goes.
	s = global_lock_acquire(ACPI_GLOCK_PENDING);
	EXPECT_EQ(s.next, ACPI_GLOCK_OWNED);
	EXPECT_TRUE(s.done);
	// Release: the firmware waiting wants GBL_RLS.
	s = global_lock_release(ACPI_GLOCK_OWNED | ACPI_GLOCK_PENDING | 0x100);
	EXPECT_EQ(s.next, 0x100u);
	EXPECT_FALSE(s.done);
	s = global_lock_release(ACPI_GLOCK_OWNED);
	EXPECT_EQ(s.next, 0u);
	EXPECT_TRUE(s.done);
}

TEST(AcpiHardwareRules, GpePlacesAndMethodNames)
{
	u32 index = 0;
	u8 mask = 0;
	EXPECT_TRUE(gpe_position(0, 2, 9, &index, &mask));
	EXPECT_EQ(index, 1u);
	EXPECT_EQ(mask, 0x02);
	EXPECT_FALSE(gpe_position(0, 2, 16, &index, &mask));
	EXPECT_TRUE(gpe_position(0x20, 1, 0x27, &index, &mask));
	EXPECT_EQ(mask, 0x80);
	EXPECT_FALSE(gpe_position(0x20, 1, 0x1f, &index, &mask));

	struct Case {
		const char *name;
		bool ok;
		u32 number;
		bool level;
	} cases[] = {
		{"_L02", true, 0x02, true}, {"_E1A", true, 0x1a, false}, {"_Eff", true, 0xff, false},
		{"_STA", false, 0, false},  {"_LXY", false, 0, false},   {"L02_", false, 0, false},
	};
	for (const Case &c : cases) {
		u32 number = 0;
		bool level = false;
		EXPECT_EQ(gpe_method_name(c.name, &number, &level), c.ok) << c.name;
		if (c.ok) {
			EXPECT_EQ(number, c.number) << c.name;
			EXPECT_EQ(level, c.level) << c.name;
		}
	}
}

TEST(AcpiHardwareRules, RegistersAreCheckedBeforeAccess)
{
	struct acpi_generic_address reg = {ACPI_ADR_SPACE_SYSTEM_IO, 32, 0, 3, 0x608};
	u32 width = 0;
	EXPECT_EQ(validate_register(&reg, &width), AE_OK);
	EXPECT_EQ(width, 32u);
	reg.bit_width = 24;
	EXPECT_EQ(validate_register(&reg, &width), AE_SUPPORT);
	reg.bit_width = 8;
	reg.space_id = ACPI_ADR_SPACE_PCI_CONFIG;
	EXPECT_EQ(validate_register(&reg, &width), AE_SUPPORT);
	reg.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	reg.address = 0;
	EXPECT_EQ(validate_register(&reg, &width), AE_BAD_ADDRESS);
	EXPECT_EQ(validate_register(nullptr, &width), AE_BAD_PARAMETER);
	EXPECT_EQ(sst_for_state(ACPI_STATE_S3), SST_SLEEPING);
	EXPECT_EQ(sst_for_state(ACPI_STATE_S4), SST_SLEEP_CONTEXT);
	EXPECT_EQ(sst_for_state(ACPI_STATE_S5), SST_INDICATOR_OFF);
}

} // namespace
