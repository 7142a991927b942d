// The evaluation helpers on a definition block of the tests' own:
// integers, reference lists, packed records, the "_DSM" query and "_PLD".
#include "acpi_ktest_tables.h"

#include <acpi/acbuffer.h>
#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

namespace t = acpi_ktest_tables;

bool block_loaded;

// One block for every test of the suite, loaded once.
bool load_block()
{
	if (block_loaded)
		return true;
	static u8 room[2048];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "KTUTIL");
	b.device("\\KTU0", [&] {
		b.method("STRM", 0, false, [&] { b.ret(aml::Str{"text"}); });
		b.method("INTM", 0, false, [&] { b.ret(0x1234); });
		b.device("DEV1", [&] {});
		b.device("DEV2", [&] {});
		b.name_package("REF2", [&] { b.path("\\KTU0.DEV1"); b.path("\\KTU0.DEV2"); });
		b.name_package("REFB", [&] {
			for (int i = 0; i < 11; i++)
				b.path("\\KTU0.DEV1");
		});
		b.name_package("REF0", [&] {});
		b.name_package("REFI", [&] { b.integer(1); });
		b.name_package("PKG5", [&] { b.integer(5); b.string("AB"); });
		b.method("_DSM", 4, false, [&] {
			const u8 mask[2] = {0x03, 0x00};
			b.ret([&] { b.buffer(mask, sizeof(mask)); });
		});
		b.name_package("_PLD", [&] {
			const u8 pld[16] = {0x81, 0, 0, 0, 0x10, 0, 0x20, 0, 0x09, 0, 0, 0, 0x01, 0, 0, 0};
			b.buffer(pld, sizeof(pld));
		});
	});
	block_loaded = t::load(b);
	return block_loaded;
}

} // namespace

KTEST(acpi_utils, integers_and_references)
{
	KT_ASSERT(load_block());
	acpi_handle dev = t::handle_of("\\KTU0");
	KT_ASSERT(dev != nullptr);
	unsigned long long value = 0;
	KT_EXPECT_EQ(acpi_evaluate_integer(dev, "INTM", nullptr, &value), AE_OK);
	KT_EXPECT_EQ(value, 0x1234u);
	KT_EXPECT_EQ(acpi_evaluate_integer(dev, "STRM", nullptr, &value), AE_BAD_DATA);
	KT_EXPECT_EQ(acpi_evaluate_integer(dev, "NONE", nullptr, &value), AE_NOT_FOUND);
	KT_EXPECT_EQ(acpi_evaluate_integer(dev, "INTM", nullptr, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT(acpi_has_method(dev, "INTM"));
	KT_EXPECT(!acpi_has_method(dev, "NONE"));

	struct acpi_handle_list list;
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "REF2", nullptr, &list), AE_OK);
	KT_EXPECT_EQ(list.count, 2u);
	KT_EXPECT(list.handles[0] == t::handle_of("\\KTU0.DEV1"));
	KT_EXPECT(list.handles[1] == t::handle_of("\\KTU0.DEV2"));
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "REFB", nullptr, &list), AE_NO_MEMORY);
	KT_EXPECT_EQ(list.count, 0u);
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "REF0", nullptr, &list), AE_BAD_DATA);
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "REFI", nullptr, &list), AE_BAD_DATA);
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "INTM", nullptr, &list), AE_BAD_DATA);
	KT_EXPECT_EQ(acpi_evaluate_reference(dev, "REF2", nullptr, nullptr), AE_BAD_PARAMETER);
}

// (5, "AB") with "NS": two slots, then "AB" and its NUL, 19 bytes; a
// caller's buffer must be exactly that long.
KTEST(acpi_utils, package_packed_into_a_record)
{
	KT_ASSERT(load_block());
	struct acpi_buffer result = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_evaluate_object(t::handle_of("\\KTU0"), "PKG5", nullptr, &result), AE_OK);
	auto *package = static_cast<union acpi_object *>(result.pointer);
	char ns[] = "NS";
	struct acpi_buffer format = {sizeof(ns), ns};
	struct acpi_buffer record = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_ASSERT_EQ(acpi_extract_package(package, &format, &record), AE_OK);
	KT_EXPECT_EQ(record.length, 19u);
	u64 number;
	memcpy(&number, record.pointer, sizeof(number));
	KT_EXPECT_EQ(number, 5u);
	char *text;
	memcpy(&text, static_cast<u8 *>(record.pointer) + 8, sizeof(text));
	KT_EXPECT(text == static_cast<char *>(record.pointer) + 16);
	KT_EXPECT_STREQ(text, "AB");
	kfree(record.pointer);

	u8 room[32];
	struct acpi_buffer exact = {20, room};
	KT_EXPECT_EQ(acpi_extract_package(package, &format, &exact), AE_BAD_PARAMETER);
	struct acpi_buffer small = {10, room};
	KT_EXPECT_EQ(acpi_extract_package(package, &format, &small), AE_BUFFER_OVERFLOW);
	KT_EXPECT_EQ(small.length, 19u);
	char nsn[] = "NSN";
	struct acpi_buffer long_format = {sizeof(nsn), nsn};
	KT_EXPECT_EQ(acpi_extract_package(package, &long_format, &record), AE_BAD_DATA);
	char bn[] = "BN";
	struct acpi_buffer wrong = {sizeof(bn), bn};
	record = {ACPI_ALLOCATE_BUFFER, nullptr};
	KT_EXPECT_EQ(acpi_extract_package(package, &wrong, &record), AE_BAD_DATA);
	KT_EXPECT_EQ(acpi_extract_package(nullptr, &format, &record), AE_BAD_PARAMETER);
	kfree(package);
}

KTEST(acpi_utils, dsm_query_and_physical_location)
{
	KT_ASSERT(load_block());
	acpi_handle dev = t::handle_of("\\KTU0");
	static constexpr u8 uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	KT_EXPECT(acpi_check_dsm(dev, uuid, 1, 0x2));
	KT_EXPECT(!acpi_check_dsm(dev, uuid, 1, 0x4));
	KT_EXPECT(!acpi_check_dsm(dev, uuid, 1, 0));
	KT_EXPECT(!acpi_check_dsm(t::handle_of("\\KTU0.DEV1"), uuid, 1, 0x2));

	struct acpi_pld_info *pld = nullptr;
	KT_ASSERT_EQ(acpi_get_physical_device_location(dev, &pld), AE_OK);
	KT_ASSERT(pld != nullptr);
	KT_EXPECT_EQ(pld->revision, 1);
	KT_EXPECT_EQ(pld->ignore_color, 1);
	KT_EXPECT_EQ(pld->width, 0x10);
	KT_EXPECT_EQ(pld->height, 0x20);
	KT_EXPECT_EQ(pld->user_visible, 1);
	KT_EXPECT_EQ(pld->panel, 1);
	KT_EXPECT_EQ(pld->ejectable, 1);
	kfree(pld);
	KT_EXPECT_EQ(acpi_get_physical_device_location(t::handle_of("\\KTU0.DEV1"), &pld), AE_NOT_FOUND);
}
