// The raw and identification views' rules: structure length with its
// strings, the type-15 header, the field text cut at a page and the
// module alias.
#include <varno/dmi_rules.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace dmi_rules;

namespace {

const struct dmi_header *header(const std::vector<u8> &bytes)
{
	return reinterpret_cast<const struct dmi_header *>(bytes.data());
}

TEST(DmiEntryLength, CountsFormattedAreaStringsAndDoubleZero)
{
	struct Case {
		std::vector<u8> bytes;
		size_t length;
	};
	const Case cases[] = {
		// No strings: the formatted area and the double 0.
		{{127, 4, 0x34, 0x12, 0, 0}, 6},
		// Two strings "ab" and "c".
		{{1, 5, 1, 0, 9, 'a', 'b', 0, 'c', 0, 0}, 11},
		// A zero inside the formatted area is not the end of the strings.
		{{2, 6, 0, 0, 0, 0, 'x', 0, 0}, 9},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dmi_entry_length(header(c.bytes)), c.length);
}

std::vector<u8> sel_structure(u8 length)
{
	std::vector<u8> b(length + 2, 0);
	b[0] = 15;
	b[1] = length;
	b[4] = 0x00; // area_length 0x100
	b[5] = 0x01;
	b[6] = 2; // header_start_offset
	b[8] = 0x10; // data_start_offset
	b[10] = 3; // access method
	b[11] = 1; // status
	b[12] = 0x78;
	b[13] = 0x56;
	b[14] = 0x34;
	b[15] = 0x12;
	b[16] = 0x00; // 0x000f0000
	b[18] = 0x0f;
	if (length > 20)
		b[20] = 1;
	if (length > 22) {
		b[21] = 2;
		b[22] = 2;
	}
	return b;
}

TEST(DmiSel, HeaderDecodedAtItsOffsets)
{
	auto b = sel_structure(23);
	dmi_system_event_log sel;
	ASSERT_TRUE(dmi_sel_header(header(b), &sel));
	EXPECT_EQ(sel.area_length, 0x100);
	EXPECT_EQ(sel.header_start_offset, 2);
	EXPECT_EQ(sel.data_start_offset, 0x10);
	EXPECT_EQ(sel.access_method, 3);
	EXPECT_EQ(sel.status, 1);
	EXPECT_EQ(sel.change_token, 0x12345678u);
	EXPECT_EQ(sel.access_method_address.phys_addr32, 0xf0000u);
	EXPECT_EQ(sel.access_method_address.io.index_addr, 0);
	EXPECT_EQ(sel.access_method_address.io.data_addr, 0xf);
	EXPECT_EQ(sel.header_format, 1);
	EXPECT_EQ(sel.type_descriptors_supported_count, 2);
	EXPECT_EQ(sel.per_log_type_descriptor_length, 2);
}

TEST(DmiSel, StructureOf22BytesHasNoHeader)
{
	auto b = sel_structure(22);
	dmi_system_event_log sel;
	EXPECT_FALSE(dmi_sel_header(header(b), &sel));
}

TEST(DmiSel, ReadSpanStopsAtTheAreaEnd)
{
	struct Case {
		u16 area;
		loff_t pos;
		size_t count;
		size_t span;
	};
	const Case cases[] = {
		{0x100, 0, 16, 16},   {0x100, 0xf8, 16, 8}, {0x100, 0x100, 16, 0},
		{0x100, 0x1000, 1, 0}, {0x100, -1, 1, 0},   {0, 0, 4, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dmi_sel_read_span(c.area, c.pos, c.count), c.span) << c.pos;
}

TEST(DmiFieldText, NewlineEndsTheTextEvenWhenCut)
{
	char buf[8];
	EXPECT_EQ(dmi_field_text(buf, sizeof(buf), "QEMU"), 5u);
	EXPECT_STREQ(buf, "QEMU\n");
	EXPECT_EQ(dmi_field_text(buf, sizeof(buf), "123456"), 7u);
	EXPECT_STREQ(buf, "123456\n");
	// Cut at the page: the last kept character gives way to the newline.
	EXPECT_EQ(dmi_field_text(buf, sizeof(buf), "1234567"), 7u);
	EXPECT_STREQ(buf, "123456\n");
	EXPECT_EQ(dmi_field_text(buf, sizeof(buf), "123456789"), 7u);
	EXPECT_STREQ(buf, "123456\n");
	EXPECT_EQ(dmi_field_text(buf, sizeof(buf), ""), 1u);
	EXPECT_STREQ(buf, "\n");
}

struct Idents {
	const char *s[DMI_STRING_MAX] = {};
};

TEST(DmiModalias, FieldsInOrderWithColonsAndBlanksRemoved)
{
	Idents id;
	id.s[DMI_BIOS_VENDOR] = "SeaBIOS";
	id.s[DMI_BIOS_VERSION] = "1.16.3";
	id.s[DMI_SYS_VENDOR] = "QEMU";
	id.s[DMI_PRODUCT_NAME] = "Standard PC (i440FX + PIIX, 1996)";
	id.s[DMI_BOARD_NAME] = "Main:Board 2";
	id.s[DMI_CHASSIS_TYPE] = "1";
	id.s[DMI_PRODUCT_SERIAL] = "not in the alias";
	char buf[256];
	auto alias = dmi_modalias(id.s, buf, sizeof(buf));
	EXPECT_FALSE(alias.truncated);
	EXPECT_STREQ(buf, "dmi:bvnSeaBIOS:bvr1.16.3:svnQEMU:pnStandardPC(i440FX+PIIX,1996):rnMainBoard2:ct1:");
	EXPECT_EQ(alias.len, strlen(buf));
}

TEST(DmiModalias, CharactersOutsidePrintableRangeDropped)
{
	Idents id;
	id.s[DMI_SYS_VENDOR] = "A\tB\x7f" "C\xc3\xa9";
	char buf[64];
	dmi_modalias(id.s, buf, sizeof(buf));
	EXPECT_STREQ(buf, "dmi:svnABC:");
}

TEST(DmiModalias, NoStringsGivesTheBareAlias)
{
	Idents id;
	char buf[16];
	auto alias = dmi_modalias(id.s, buf, sizeof(buf));
	EXPECT_STREQ(buf, "dmi:");
	EXPECT_FALSE(alias.truncated);
}

TEST(DmiModalias, CutAliasStillEndsInColonInsideTheBuffer)
{
	Idents id;
	id.s[DMI_BIOS_VENDOR] = "0123456789";
	id.s[DMI_SYS_VENDOR] = "later";
	for (size_t size = 5; size < 24; size++) {
		std::vector<char> buf(size + 8, '#');
		auto alias = dmi_modalias(id.s, buf.data(), size);
		std::string text(buf.data());
		EXPECT_LT(text.size(), size) << size;
		EXPECT_EQ(text.back(), ':') << size;
		EXPECT_EQ(text.rfind("dmi", 0), 0u) << size;
		EXPECT_EQ(alias.len, text.size());
		EXPECT_EQ(buf[size], '#') << "wrote past the buffer at size " << size;
		// Whole only when both fields fit: "dmi:bvn0123456789:svnlater:" is 27.
		EXPECT_TRUE(alias.truncated) << size;
	}
	char whole[28];
	EXPECT_FALSE(dmi_modalias(id.s, whole, sizeof(whole)).truncated);
	EXPECT_STREQ(whole, "dmi:bvn0123456789:svnlater:");
}

} // namespace

namespace {

// Firmware dates as SMBIOS gives them: four- and two-digit years, and
// texts without a day or without any '/'.
TEST(DmiParseDate, ReadsYearMonthAndDay)
{
	struct Case {
		const char *text;
		bool found;
		int year, month, day;
	};
	const Case cases[] = {
		{"04/01/2014", true, 2014, 4, 1},
		{"12/31/99", true, 1999, 12, 31},
		{"01/02/03", true, 2003, 1, 2},
		{"2000", true, 2000, 0, 0},
		{"07/2010", true, 2010, 7, 0},
		{"", false, 0, 0, 0},
		{nullptr, false, 0, 0, 0},
	};
	for (const auto &c : cases) {
		dmi_date d{};
		EXPECT_EQ(dmi_parse_date(c.text, &d), c.found) << (c.text ? c.text : "null");
		EXPECT_EQ(d.year, c.year) << (c.text ? c.text : "null");
		EXPECT_EQ(d.month, c.month) << (c.text ? c.text : "null");
		EXPECT_EQ(d.day, c.day) << (c.text ? c.text : "null");
	}
}

} // namespace
