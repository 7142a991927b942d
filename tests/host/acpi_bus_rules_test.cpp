// The ACPI bus rules: the "_OSC" UUID text and the reading of its answer,
// the system notifications, the interrupt models, device objects' bus
// ids, the packed records of acpi_extract_package, the "_DSM" query mask,
// and the processor declarations' APIC ids and "_PDC" capabilities.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../drivers/acpi/bus_rules.h"
#include "../../drivers/acpi/processor_rules.h"
#include "../../drivers/acpi/scan_rules.h"
#include "../../drivers/acpi/utils_rules.h"

namespace {

namespace b = acpi_bus_rules;
namespace p = acpi_processor_rules;
namespace u = acpi_utils_rules;

TEST(AcpiBusRules, UuidTextGivesItsBytesWithTheFirstGroupsReversed)
{
	unsigned char uuid[16];
	ASSERT_TRUE(b::str_to_uuid("0811B06E-4A27-44F9-8D60-3CBBC22E7B48", uuid));
	const unsigned char expect[16] = {0x6E, 0xB0, 0x11, 0x08, 0x27, 0x4A, 0xF9, 0x44,
					  0x8D, 0x60, 0x3C, 0xBB, 0xC2, 0x2E, 0x7B, 0x48};
	EXPECT_EQ(0, memcmp(uuid, expect, sizeof(expect)));
	unsigned char lower[16];
	ASSERT_TRUE(b::str_to_uuid("0811b06e-4a27-44f9-8d60-3cbbc22e7b48", lower));
	EXPECT_EQ(0, memcmp(lower, expect, sizeof(expect)));
}

TEST(AcpiBusRules, UuidTextOfAnotherShapeIsRefused)
{
	unsigned char uuid[16];
	for (const char *text : {"", "0811B06E-4A27-44F9-8D60-3CBBC22E7B4", "0811B06E-4A27-44F9-8D60-3CBBC22E7B488",
				 "0811B06E4A27-44F9-8D60-3CBBC22E7B48-", "0811B06E-4A27-44F9-8D60-3CBBC22E7BX8",
				 "0811B06E-4A27-44F9+8D60-3CBBC22E7B48"})
		EXPECT_FALSE(b::str_to_uuid(text, uuid)) << text;
	EXPECT_FALSE(b::str_to_uuid(nullptr, uuid));
}

TEST(AcpiBusRules, OscAnswerErrorsAndMaskedCapabilities)
{
	struct Case {
		unsigned int returned, sent;
		b::OscResult result;
	} cases[] = {
		{0x0, 0x0, b::OscResult::ok},
		{0x1, 0x1, b::OscResult::ok}, // the query bit alone is no error
		{0x10, 0x1, b::OscResult::ok}, // masked capabilities answer a query
		{0x10, 0x0, b::OscResult::support}, // and fail a real request
		{0x12, 0x1, b::OscResult::error},
		{0x4, 0x1, b::OscResult::error},
		{0x8, 0x0, b::OscResult::error},
		{0x20, 0x0, b::OscResult::error},
	};
	for (const Case &c : cases)
		EXPECT_EQ(b::osc_result(c.returned, c.sent), c.result) << c.returned << " " << c.sent;
}

TEST(AcpiBusRules, PlatformCapabilitiesOfferApeiUnlessGhesIsOff)
{
	EXPECT_EQ(b::osc_sb_capabilities(false), 0x1Fu);
	EXPECT_EQ(b::osc_sb_capabilities(true), 0x0Fu);
}

TEST(AcpiBusRules, NotificationsAreLoggedAndHotPlugEventsMarked)
{
	for (unsigned int type : {0u, 1u, 3u})
		EXPECT_TRUE(b::notify_rule(type).hotplug) << type;
	for (unsigned int type : {2u, 4u, 5u, 6u, 7u, 8u, 0x7fu})
		EXPECT_FALSE(b::notify_rule(type).hotplug) << type;
	EXPECT_FALSE(b::notify_rule(2).error_level);
	EXPECT_STREQ(b::notify_rule(3).text, "ACPI_NOTIFY_EJECT_REQUEST event\n");
	EXPECT_TRUE(b::notify_rule(7).error_level);
	EXPECT_STREQ(b::notify_rule(7).text, "Device has suffered a power fault\n");
	EXPECT_STREQ(b::notify_rule(0x42).text, "Unknown event type 0x%x\n");
}

TEST(AcpiBusRules, InterruptModelsHaveNamesUpToThree)
{
	EXPECT_STREQ(b::irq_model_name(0), "PIC");
	EXPECT_STREQ(b::irq_model_name(1), "IOAPIC");
	EXPECT_STREQ(b::irq_model_name(2), "IOSAPIC");
	EXPECT_STREQ(b::irq_model_name(3), "platform specific model");
	EXPECT_EQ(b::irq_model_name(4), nullptr);
	EXPECT_EQ(b::irq_model_name(-1), nullptr);
}

TEST(AcpiScanRules, BusIdLosesTrailingUnderscores)
{
	struct Case {
		const char *name, *bus_id;
	} cases[] = {{"_SB_", "_SB"}, {"PCI0", "PCI0"}, {"FAN_", "FAN"}, {"S1__", "S1"}, {"A___", "A_"}, {"____", "__"}};
	for (const Case &c : cases) {
		char out[8] = "xxxxxxx";
		acpi_scan_rules::bus_id_from_name(c.name, out);
		EXPECT_STREQ(out, c.bus_id) << c.name;
	}
}

TEST(AcpiUtilsRules, PackedRecordOfIntegerAndString)
{
	unsigned long size = 0, tail = 0;
	EXPECT_EQ(u::element_size(u::ElementKind::integer, 0, 'N', size, tail), u::SizeResult::ok);
	EXPECT_EQ(u::element_size(u::ElementKind::string, 2, 'S', size, tail), u::SizeResult::ok);
	EXPECT_EQ(size, 19u); // two slots, "AB" and a NUL
	EXPECT_EQ(tail, 16u);
}

TEST(AcpiUtilsRules, PackedRecordSizesAndRefusals)
{
	unsigned long size = 0, tail = 0;
	EXPECT_EQ(u::element_size(u::ElementKind::integer, 0, 'S', size, tail), u::SizeResult::ok);
	EXPECT_EQ(size, 8u + 9u);
	EXPECT_EQ(u::element_size(u::ElementKind::buffer, 4, 'B', size, tail), u::SizeResult::ok);
	EXPECT_EQ(size, 17u + 12u);
	EXPECT_EQ(tail, 16u);
	EXPECT_EQ(u::element_size(u::ElementKind::integer, 0, 'B', size, tail), u::SizeResult::bad_number);
	EXPECT_EQ(u::element_size(u::ElementKind::string, 3, 'N', size, tail), u::SizeResult::bad_string);
	EXPECT_EQ(u::element_size(u::ElementKind::other, 0, 'N', size, tail), u::SizeResult::unsupported);
}

TEST(AcpiUtilsRules, DsmQueryMask)
{
	const unsigned char query[] = {0x03, 0x00};
	const unsigned long long mask = u::dsm_mask_from_buffer(query, sizeof(query));
	EXPECT_EQ(mask, 3u);
	EXPECT_TRUE(u::dsm_supports(mask, 0x2));
	EXPECT_FALSE(u::dsm_supports(mask, 0x4));
	EXPECT_FALSE(u::dsm_supports(0x02, 0x2)); // bit 0 clear
	EXPECT_FALSE(u::dsm_supports(mask, 0));
	const unsigned char long_query[10] = {1, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0xff};
	EXPECT_EQ(u::dsm_mask_from_buffer(long_query, sizeof(long_query)), 0x8000000000000001ull);
}

// A MADT of a header and the given subtables.
std::vector<unsigned char> madt(std::initializer_list<std::vector<unsigned char>> subtables)
{
	std::vector<unsigned char> table(p::madt_header_length, 0);
	for (const auto &s : subtables)
		table.insert(table.end(), s.begin(), s.end());
	return table;
}

std::vector<unsigned char> lapic(unsigned char proc_id, unsigned char apic_id, bool enabled)
{
	return {0, 8, proc_id, apic_id, static_cast<unsigned char>(enabled ? 1 : 0), 0, 0, 0};
}

std::vector<unsigned char> lsapic(unsigned char proc_id, unsigned char id, unsigned char eid, unsigned int uid,
				  unsigned char length)
{
	std::vector<unsigned char> s = {7, length, proc_id, id, eid, 0, 0, 0, 1, 0, 0, 0};
	for (int i = 0; i < 4; i++)
		s.push_back(static_cast<unsigned char>(uid >> (8 * i)));
	s.resize(length, 0);
	return s;
}

std::vector<unsigned char> x2apic(unsigned int id, unsigned int uid)
{
	std::vector<unsigned char> s = {9, 16, 0, 0};
	for (unsigned int v : {id, 1u, uid})
		for (int i = 0; i < 4; i++)
			s.push_back(static_cast<unsigned char>(v >> (8 * i)));
	return s;
}

TEST(AcpiProcessorRules, DisabledEntryIsSkippedForALaterEnabledOne)
{
	const auto table = madt({lapic(1, 5, false), lapic(1, 6, true)});
	EXPECT_EQ(p::madt_apic_id(table.data(), table.size(), false, 1), 6);
	EXPECT_EQ(p::madt_apic_id(table.data(), table.size(), false, 2), -1);
}

TEST(AcpiProcessorRules, SapicMatchesDevicesOnlyByUidOfLongEntries)
{
	const auto long_entry = madt({lsapic(3, 0x12, 0x34, 7, 16)});
	EXPECT_EQ(p::madt_apic_id(long_entry.data(), long_entry.size(), true, 7), 0x1234);
	EXPECT_EQ(p::madt_apic_id(long_entry.data(), long_entry.size(), true, 3), -1);
	EXPECT_EQ(p::madt_apic_id(long_entry.data(), long_entry.size(), false, 3), 0x1234);
	const auto short_entry = madt({lsapic(3, 0x12, 0x34, 7, 12)});
	EXPECT_EQ(p::madt_apic_id(short_entry.data(), short_entry.size(), true, 7), -1);
}

TEST(AcpiProcessorRules, X2apicMatchesDevicesByUidInTheMadtOnly)
{
	const auto table = madt({x2apic(0x100, 9)});
	EXPECT_EQ(p::madt_apic_id(table.data(), table.size(), true, 9), 0x100);
	EXPECT_EQ(p::madt_apic_id(table.data(), table.size(), false, 9), -1);
	const auto entry = x2apic(0x100, 9);
	EXPECT_EQ(p::subtable_apic_id(entry.data(), entry.size(), true, 9, false), -1);
}

TEST(AcpiProcessorRules, WalkStopsAtTruncatedOrEmptySubtables)
{
	auto table = madt({lapic(0, 1, true)});
	table[p::madt_header_length + 1] = 0; // length 0 would never advance
	EXPECT_EQ(p::madt_apic_id(table.data(), table.size(), false, 0), -1);
	auto cut = madt({lapic(0, 1, true)});
	cut.resize(cut.size() - 1);
	EXPECT_EQ(p::madt_apic_id(cut.data(), cut.size(), false, 0), -1);
	EXPECT_EQ(p::madt_apic_id(cut.data(), p::madt_header_length, false, 0), -1);
}

TEST(AcpiProcessorRules, PdcCapabilitiesFollowTheProcessorsFeatures)
{
	EXPECT_EQ(p::pdc_capabilities(false, false, true, false), 0x39Au);
	EXPECT_EQ(p::pdc_capabilities(true, false, true, false), 0x39Au | 0x829u);
	EXPECT_EQ(p::pdc_capabilities(false, true, true, false), 0x39Au | 0x004u);
	EXPECT_EQ(p::pdc_capabilities(false, false, false, false), 0x39Au & ~0x200u);
	EXPECT_EQ(p::pdc_capabilities(true, true, true, true), (0x39Au | 0x829u | 0x004u) & ~0x300u);
}

} // namespace
