// The PCI core's plain decisions: the errno of every configuration result
// code, id rows against functions (wildcards, subsystem ids, class under
// its mask), the alignment of configuration accesses, and what a BAR's
// sizing read-back says.
#include <gtest/gtest.h>

#include <varno/pci_rules.h>

#include <initializer_list>
#include <string>

namespace {

TEST(PciResultToErrno, EveryCode)
{
	struct row {
		int code;
		int err;
	};
	const row rows[] = {
		{0, 0},		   {-EINVAL, -EINVAL}, {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY},
		{0x84, -ERANGE}, {0x85, -ERANGE},    {0x86, -ENODEV}, {0x87, -EFAULT}, {0x88, -EIO},
		{0x89, -ENOSPC}, {0x8a, -ERANGE},    {1, -ERANGE},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_result_to_errno(r.code), r.err) << std::hex << r.code;
}

TEST(PciIdRow, MatchesTable)
{
	constexpr u32 any = 0xffffffffu;
	const pci_function_ids ubox{0x8086, 0x3ce0, 0x1028, 0x04f8, 0x088000};
	struct row {
		const char *name;
		u32 vendor, device, subvendor, subdevice, class_, class_mask;
		bool match;
	};
	const row rows[] = {
		{"exact ids, any subsystem", 0x8086, 0x3ce0, any, any, 0, 0, true},
		{"other device", 0x8086, 0x3ce1, any, any, 0, 0, false},
		{"other vendor", 0x8087, 0x3ce0, any, any, 0, 0, false},
		{"any vendor and device", any, any, any, any, 0, 0, true},
		{"subsystem ids equal", 0x8086, 0x3ce0, 0x1028, 0x04f8, 0, 0, true},
		{"subsystem device differs", 0x8086, 0x3ce0, 0x1028, 0x04f9, 0, 0, false},
		{"class equal under a full mask", any, any, any, any, 0x088000, 0xffffff, true},
		{"class differs under a full mask", any, any, any, any, 0x060000, 0xffffff, false},
		{"base class only", any, any, any, any, 0x08ff00, 0xff0000, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_id_row_matches(r.vendor, r.device, r.subvendor, r.subdevice, r.class_, r.class_mask, ubox),
			  r.match)
			<< r.name;
}

TEST(PciConfigAccess, AlignmentTable)
{
	EXPECT_TRUE(pci_config_aligned(0x3, 1));
	EXPECT_TRUE(pci_config_aligned(0x2, 2));
	EXPECT_FALSE(pci_config_aligned(0x3, 2));
	EXPECT_TRUE(pci_config_aligned(0x228, 4));
	EXPECT_FALSE(pci_config_aligned(0x22a, 4));
	EXPECT_FALSE(pci_config_aligned(0x1, 4));
}

TEST(PciFixupMatch, VendorDeviceAndShiftedClass)
{
	constexpr u32 any = 0xffffffffu;
	struct row {
		const char *name;
		u16 vendor, device;
		u32 class_;
		unsigned int shift;
		u16 dev_vendor, dev_device;
		u32 dev_class;
		bool matches;
	};
	const row rows[] = {
		{"host bridge entry, host bridge", 0xffff, 0xffff, 0x0600, 8, 0x8086, 0x1237, 0x060000, true},
		{"host bridge entry, host bridge with an interface", 0xffff, 0xffff, 0x0600, 8, 0x1022, 0x1450, 0x060001, true},
		{"host bridge entry, ISA bridge", 0xffff, 0xffff, 0x0600, 8, 0x8086, 0x7000, 0x060100, false},
		{"host bridge entry, display", 0xffff, 0xffff, 0x0600, 8, 0x1234, 0x1111, 0x030000, false},
		{"class 0 entry, class 0 device", 0xffff, 0xffff, 0x000000, 0, 0x1000, 0x0001, 0x000000, true},
		{"class 0 entry, class 0x000001 device", 0xffff, 0xffff, 0x000000, 0, 0x1000, 0x0001, 0x000001, false},
		{"class 0 entry, class 0x000100 device", 0xffff, 0xffff, 0x000000, 0, 0x1000, 0x0001, 0x000100, false},
		{"exact ids, any class", 0x8086, 0x24d0, any, 0, 0x8086, 0x24d0, 0x060100, true},
		{"other device", 0x8086, 0x24d0, any, 0, 0x8086, 0x24dc, 0x060100, false},
		{"other vendor", 0x8086, 0x24d0, any, 0, 0x10de, 0x24d0, 0x060100, false},
		{"vendor wildcard", 0xffff, 0x24d0, any, 0, 0x10de, 0x24d0, 0x060100, true},
		{"device wildcard, class must still match", 0x8086, 0xffff, 0x0300, 8, 0x8086, 0x0166, 0x030000, true},
		{"device wildcard, wrong class", 0x8086, 0xffff, 0x0300, 8, 0x8086, 0x2918, 0x060100, false},
		{"shift taken modulo 32", 0xffff, 0xffff, 0x06, 48, 0x8086, 0x1237, 0x060000, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_fixup_matches(r.vendor, r.device, r.class_, r.shift, r.dev_vendor, r.dev_device, r.dev_class),
			  r.matches)
			<< r.name;
}

// The start-up pass over devices in list order, as the kernel runs it.
u8 settle(std::initializer_list<u8> registers, bool *mismatched)
{
	constexpr u8 dfl = 16;
	u8 reference = 0, size = 0;
	*mismatched = false;
	for (u8 value : registers) {
		if (size)
			break;
		switch (pci_cls_step(reference, value)) {
		case PciClsStep::reference:
			reference = value;
			break;
		case PciClsStep::mismatch:
			*mismatched = true;
			size = dfl;
			break;
		case PciClsStep::ignored:
		case PciClsStep::agrees:
			break;
		}
	}
	return size ? size : pci_cls_settled(reference, dfl);
}

TEST(PciCacheLineSize, SettledFromTheDevices)
{
	bool mismatched = false;
	EXPECT_EQ(settle({16, 0, 16}, &mismatched), 16);
	EXPECT_FALSE(mismatched);
	EXPECT_EQ(settle({8, 0, 8}, &mismatched), 8);
	EXPECT_FALSE(mismatched);
	EXPECT_EQ(settle({16, 8}, &mismatched), 16);
	EXPECT_TRUE(mismatched);
	EXPECT_EQ(settle({0, 8, 32, 4}, &mismatched), 16);
	EXPECT_TRUE(mismatched);
	EXPECT_EQ(settle({0, 0}, &mismatched), 16);
	EXPECT_FALSE(mismatched);
	EXPECT_EQ(settle({}, &mismatched), 16);
	EXPECT_FALSE(mismatched);
}

// The "new_id" and "remove_id" text: numbers read up to the first text
// that is none, defaults for the fields not written, and a number too
// large for its field refusing the write.
TEST(PciIdFields, ParseTable)
{
	constexpr u32 any = 0xffffffffu;
	struct row {
		const char *text;
		int max;
		int count;
		u32 vendor, device, subvendor, subdevice, class_, class_mask;
		unsigned long data;
	};
	const row rows[] = {
		{"", 7, 0, 0, 0, any, any, 0, 0, 0},
		{"8086", 7, 1, 0x8086, 0, any, any, 0, 0, 0},
		{"8086 10f5\n", 7, 2, 0x8086, 0x10f5, any, any, 0, 0, 0},
		{"  fffe\t7E57  ", 7, 2, 0xfffe, 0x7e57, any, any, 0, 0, 0},
		{"0x8086 0x10f5 0 0 c0330 ffff00 2a", 7, 7, 0x8086, 0x10f5, 0, 0, 0xc0330, 0xffff00, 0x2a},
		{"1 2 3 4 5 6 ffffffffffffffff", 7, 7, 1, 2, 3, 4, 5, 6, ~0ul},
		{"1 2 3 4 5 6 7", 6, 6, 1, 2, 3, 4, 5, 6, 0},
		{"8086,10f5", 7, 1, 0x8086, 0, any, any, 0, 0, 0},
		{"8086 10f5g 3", 7, 2, 0x8086, 0x10f5, any, any, 0, 0, 0},
		{"zz 1", 7, 0, 0, 0, any, any, 0, 0, 0},
		{"0x", 7, 1, 0, 0, any, any, 0, 0, 0},
		{"-1 2", 7, 0, 0, 0, any, any, 0, 0, 0},
		{"100000000 1", 7, -1, 0, 0, any, any, 0, 0, 0},
		{"1 2 3 4 5 6 10000000000000000", 7, -1, 1, 2, 3, 4, 5, 6, 0},
	};
	for (const row &r : rows) {
		std::string text(r.text);
		const pci_id_fields f = pci_parse_id_fields(text.data(), text.size(), r.max);
		EXPECT_EQ(f.count, r.count) << r.text;
		if (f.count < 0)
			continue;
		EXPECT_EQ(f.vendor, r.vendor) << r.text;
		EXPECT_EQ(f.device, r.device) << r.text;
		EXPECT_EQ(f.subvendor, r.subvendor) << r.text;
		EXPECT_EQ(f.subdevice, r.subdevice) << r.text;
		EXPECT_EQ(f.class_, r.class_) << r.text;
		EXPECT_EQ(f.class_mask, r.class_mask) << r.text;
		EXPECT_EQ(f.driver_data, r.data) << r.text;
	}
	// The length bounds the read: text past it is not looked at.
	EXPECT_EQ(pci_parse_id_fields("8086 10f5 1", 9, 7).count, 2);
}

TEST(PciIdFields, RemoveMatchesTable)
{
	constexpr u32 any = 0xffffffffu;
	struct row {
		const char *text;
		u32 vendor, device, subvendor, subdevice, class_;
		bool match;
	};
	const row rows[] = {
		{"fffe 7e57", 0xfffe, 0x7e57, any, any, 0, true},
		{"fffe 7e57", 0xfffe, 0x7e57, 0x1af4, 0x1100, 0x0c0330, true},
		{"fffe 7e58", 0xfffe, 0x7e57, any, any, 0, false},
		{"ffff 7e57", 0xfffe, 0x7e57, any, any, 0, false},
		{"fffe 7e57 1af4", 0xfffe, 0x7e57, 0x1af4, any, 0, true},
		{"fffe 7e57 1af4", 0xfffe, 0x7e57, 0x1af5, any, 0, false},
		{"fffe 7e57 ffffffff 1100", 0xfffe, 0x7e57, 0x1af4, 0x1101, 0, false},
		// The class is compared under the written mask, not the stored one.
		{"fffe 7e57 ffffffff ffffffff c0300 ffff00", 0xfffe, 0x7e57, any, any, 0x0c0330, true},
		{"fffe 7e57 ffffffff ffffffff c0300 ffffff", 0xfffe, 0x7e57, any, any, 0x0c0330, false},
		{"fffe 7e57 ffffffff ffffffff 20000 0", 0xfffe, 0x7e57, any, any, 0x0c0330, true},
	};
	for (const row &r : rows) {
		std::string text(r.text);
		const pci_id_fields f = pci_parse_id_fields(text.data(), text.size(), 6);
		EXPECT_EQ(pci_remove_id_matches(f, r.vendor, r.device, r.subvendor, r.subdevice, r.class_), r.match)
			<< r.text;
	}
}

TEST(PciDriverHandledState, OnlyUnsavedLowPower)
{
	EXPECT_FALSE(pci_driver_handled_state(true, 3));
	EXPECT_FALSE(pci_driver_handled_state(false, 0));
	EXPECT_FALSE(pci_driver_handled_state(false, 5));
	EXPECT_TRUE(pci_driver_handled_state(false, 3));
	EXPECT_TRUE(pci_driver_handled_state(false, 1));
}

} // namespace
