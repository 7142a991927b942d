// The test AML emitter: its encodings written out byte by byte, so that
// the tables the in-kernel tests build say what they mean.
#include <acpi/aml_ktest.h>

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<u8> bytes_of(const aml::Builder &b)
{
	return std::vector<u8>(b.data(), b.data() + b.length());
}

TEST(AmlEmitter, PkgLengthTakesItsShortestForm)
{
	struct Case {
		u32 payload;
		std::vector<u8> want;
	} cases[] = {
		{0, {0x01}},
		{0x3e, {0x3f}},
		{0x3f, {0x41, 0x04}},	      // 0x41 total: two bytes
		{0xffd, {0x4f, 0xff}},	      // 0xfff total
		{0xffe, {0x81, 0x00, 0x01}},  // 0x1001 total: three bytes
		{0x100000, {0xc4, 0x00, 0x00, 0x01}}, // 0x100004 total: four bytes
	};
	for (const Case &c : cases) {
		u8 out[4] = {};
		u32 n = aml::encode_pkg_length(c.payload, out);
		EXPECT_EQ(std::vector<u8>(out, out + n), c.want) << "payload " << c.payload;
	}
	u8 out[4];
	EXPECT_EQ(aml::encode_pkg_length(0x0ffffffc, out), 0u);
}

TEST(AmlEmitter, NameStringsPadAndPrefix)
{
	struct Case {
		const char *path;
		std::vector<u8> want;
	} cases[] = {
		{"_SB", {'_', 'S', 'B', '_'}},
		{"\\_SB_.PCI0", {'\\', 0x2e, '_', 'S', 'B', '_', 'P', 'C', 'I', '0'}},
		{"\\_SB.PCI0.S08", {'\\', 0x2f, 3, '_', 'S', 'B', '_', 'P', 'C', 'I', '0', 'S', '0', '8', '_'}},
		{"^^FOO", {'^', '^', 'F', 'O', 'O', '_'}},
		{"\\", {'\\', 0x00}},
	};
	for (const Case &c : cases) {
		u8 room[32];
		aml::Builder b(room, sizeof(room));
		b.name_string(c.path);
		EXPECT_EQ(bytes_of(b), c.want) << c.path;
	}
}

TEST(AmlEmitter, IntegersTakeTheirShortestForm)
{
	struct Case {
		u64 v;
		std::vector<u8> want;
	} cases[] = {
		{0, {0x00}},
		{1, {0x01}},
		{~0ull, {0xff}},
		{0x80, {0x0a, 0x80}},
		{0x1234, {0x0b, 0x34, 0x12}},
		{0x12345678, {0x0c, 0x78, 0x56, 0x34, 0x12}},
		{0x100000000ull, {0x0e, 0, 0, 0, 0, 1, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		u8 room[16];
		aml::Builder b(room, sizeof(room));
		b.integer(c.v);
		EXPECT_EQ(bytes_of(b), c.want) << c.v;
	}
}

TEST(AmlEmitter, MethodWithIfElseAndReturn)
{
	u8 room[64];
	aml::Builder b(room, sizeof(room));
	// Method (_STA, 1, Serialized) { If (LEqual (Arg0, 2)) { Return (0x0F) } Else { Return (Zero) } }
	b.method("_STA", 1, true, [&] {
		b.if_([&] { b.lequal(aml::Arg{0}, 2); }, [&] { b.ret(0x0f); });
		b.else_([&] { b.ret(0); });
	});
	std::vector<u8> want = {0x14, 0x13, '_', 'S', 'T', 'A', 0x09,
				0xa0, 0x08, 0x93, 0x68, 0x0a, 0x02, 0xa4, 0x0a, 0x0f,
				0xa1, 0x03, 0xa4, 0x00};
	EXPECT_EQ(bytes_of(b), want);
	EXPECT_EQ(b.finish(), want.size());
}

TEST(AmlEmitter, PackagesCountTheirElements)
{
	u8 room[64];
	aml::Builder b(room, sizeof(room));
	// Name (_PRT, Package () { Package () { 0x0001FFFF, Zero, LNKA, Zero } })
	b.name_package("_PRT", [&] { b.prt_entry(0x0001ffff, 0, "LNKA", 0); });
	std::vector<u8> want = {0x08, '_', 'P', 'R', 'T', 0x12, 0x10, 0x01, 0x12, 0x0d, 0x04,
				0x0c, 0xff, 0xff, 0x01, 0x00, 0x00, 'L', 'N', 'K', 'A', 0x00};
	EXPECT_EQ(bytes_of(b), want);
}

TEST(AmlEmitter, ResourceTemplateEndsWithItsTag)
{
	u8 room[64];
	aml::Builder b(room, sizeof(room));
	// Name (_CRS, ResourceTemplate () { IO (Decode16, 0x3F8, 0x3F8, 0, 8) IRQNoFlags () { 4 } })
	b.name_resources("_CRS", [&] {
		b.rs_io(true, 0x3f8, 0x3f8, 0, 8);
		b.rs_irq_noflags(1u << 4);
	});
	std::vector<u8> want = {0x08, '_', 'C', 'R', 'S', 0x11, 0x10, 0x0a, 0x0d,
				0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x00, 0x08,
				0x22, 0x10, 0x00, 0x79, 0x00};
	EXPECT_EQ(bytes_of(b), want);
}

TEST(AmlEmitter, FieldsRegionsAndDevices)
{
	u8 room[128];
	aml::Builder b(room, sizeof(room));
	b.device("DEV0", [&] {
		b.name("_HID", aml::EisaId{"PNP0C02"});
		b.operation_region("REG0", aml::Space::SystemIO, 0x80, 4);
		b.field("REG0", aml::field::ByteAcc | aml::field::Lock, [&] {
			b.field_unit("FLD0", 8);
			b.field_skip(8);
			b.field_unit("FLD1", 0x40);
		});
	});
	std::vector<u8> want = {0x5b, 0x82, 0x2f, 'D', 'E', 'V', '0',
				0x08, '_', 'H', 'I', 'D', 0x0c, 0x41, 0xd0, 0x0c, 0x02,
				0x5b, 0x80, 'R', 'E', 'G', '0', 0x01, 0x0a, 0x80, 0x0a, 0x04,
				0x5b, 0x81, 0x13, 'R', 'E', 'G', '0', 0x11,
				'F', 'L', 'D', '0', 0x08, 0x00, 0x08, 'F', 'L', 'D', '1', 0x40, 0x04};
	EXPECT_EQ(bytes_of(b), want);
}

TEST(AmlEmitter, TableHeaderCarriesLengthAndChecksum)
{
	u8 room[256];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTEST");
	b.scope("\\_SB_", [&] { b.name("VAL0", aml::Str{"hi"}); });
	u32 n = b.finish();
	ASSERT_EQ(n, 36u + 2 + 5 + 1 + 4 + 4);
	EXPECT_EQ(memcmp(room, "SSDT", 4), 0);
	EXPECT_EQ(room[4] | room[5] << 8 | room[6] << 16 | room[7] << 24, int(n));
	EXPECT_EQ(room[8], 2);
	u8 sum = 0;
	for (u32 i = 0; i < n; ++i)
		sum = u8(sum + room[i]);
	EXPECT_EQ(sum, 0);
}

TEST(AmlEmitter, OverflowStopsWritingAndFinishFails)
{
	u8 room[48] = {};
	u8 guard[8];
	memset(guard, 0xa5, sizeof(guard));
	aml::Builder b(room, 40);
	b.table("SSDT", "KTEST");
	b.method("MTH0", 0, false, [&] { b.ret(aml::Str{"a long string that does not fit"}); });
	EXPECT_TRUE(b.overflowed());
	EXPECT_EQ(b.finish(), 0u);
	EXPECT_LE(b.length(), 40u);
	for (u32 i = 40; i < sizeof(room); ++i)
		EXPECT_EQ(room[i], 0) << i;
}

TEST(AmlEmitter, BlockWithoutHeaderIsItsBytes)
{
	u8 room[16];
	aml::Builder b(room, sizeof(room));
	b.integer(5);
	EXPECT_EQ(b.finish(), 2u);
}

TEST(AmlEmitter, LargeDescriptorsCarryTheirLengths)
{
	u8 room[256];
	aml::Builder b(room, sizeof(room));
	b.rs_memory32_fixed(true, 0xfed00000, 0x400);
	EXPECT_EQ(bytes_of(b), (std::vector<u8>{0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xd0, 0xfe, 0x00, 0x04, 0x00, 0x00}));
	aml::Builder q(room, sizeof(room));
	q.rs_qword_space(aml::rs::MemoryRange, aml::rs::MinFixed | aml::rs::MaxFixed, aml::rs::ReadWrite, 0,
			 0x100000000ull, 0x17fffffffull, 0, 0x80000000ull);
	ASSERT_EQ(q.length(), 46u);
	EXPECT_EQ(room[0], 0x8a);
	EXPECT_EQ(room[1] | room[2] << 8, 43);
	u32 irqs[] = {5, 10};
	aml::Builder e(room, sizeof(room));
	e.rs_extended_irq(true, 0, 1, 1, irqs, 2);
	EXPECT_EQ(bytes_of(e), (std::vector<u8>{0x89, 0x0a, 0x00, 0x0d, 0x02, 5, 0, 0, 0, 10, 0, 0, 0}));
}

} // namespace
