// The rules of the ACPI OS services layer and the deny list: mapping spans,
// access widths, stall slices, the sleep hooks' answers, the "acpi_osi="
// slots, "acpi_os_name=" filtering, "acpi_enforce_resources=" values, the
// checks of replacement tables from the initial RAM disk, and the match of
// a firmware table against a deny-list entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <acpi/bgrt_rules.h>
#include <acpi/blacklist_rules.h>
#include <acpi/osl_rules.h>

namespace {

using namespace osl_rules;

TEST(acpi_osl_rules, mapping_spans_cover_whole_pages)
{
	struct Case {
		u64 phys, size, start, length;
	} cases[] = {
		{0x1000, 1, 0x1000, 0x1000},
		{0x1fff, 2, 0x1000, 0x2000},       // straddles a page boundary
		{0x7fe1234, 0x80, 0x7fe1000, 0x1000},
		{0x2000, 0x1000, 0x2000, 0x1000},  // exactly one page
		{0x2000, 0x1001, 0x2000, 0x2000},
	};
	for (const Case &c : cases) {
		const page_span s = span_of(c.phys, c.size);
		EXPECT_EQ(s.start, c.start) << std::hex << c.phys;
		EXPECT_EQ(s.length, c.length) << std::hex << c.phys;
	}
}

TEST(acpi_osl_rules, a_range_inside_an_entry_shares_it_and_one_past_its_end_does_not)
{
	EXPECT_TRUE(covers(0x1000, 0x2000, 0x1800, 0x100));
	EXPECT_TRUE(covers(0x1000, 0x2000, 0x1000, 0x2000));
	EXPECT_FALSE(covers(0x1000, 0x2000, 0x2f00, 0x101)); // straddles the end
	EXPECT_FALSE(covers(0x1000, 0x2000, 0xfff, 2));      // starts before
}

TEST(acpi_osl_rules, a_range_running_past_the_top_of_memory_fits_no_entry)
{
	// Its end wraps to a small number, below every entry's end.
	EXPECT_FALSE(covers(0xfed00000, 0x1000, ~0ULL - 3, 8));
	EXPECT_FALSE(covers(0x1000, 0x2000, 0xfffffffffffff000ULL, 0x2000));
	EXPECT_FALSE(covers(0x1000, 0x2000, 0x1000, 0x3000)); // larger than the entry
	EXPECT_TRUE(covers(0xfffffffffffff000ULL, 0x1000, 0xfffffffffffffff8ULL, 8));
}

TEST(acpi_osl_rules, port_and_configuration_widths)
{
	EXPECT_EQ(port_bytes(8), 1u);
	EXPECT_EQ(port_bytes(1), 1u);
	EXPECT_EQ(port_bytes(16), 2u);
	EXPECT_EQ(port_bytes(24), 4u);
	EXPECT_EQ(port_bytes(32), 4u);
	EXPECT_EQ(port_bytes(64), 0u);
	EXPECT_EQ(pci_config_bytes(8), 1);
	EXPECT_EQ(pci_config_bytes(16), 2);
	EXPECT_EQ(pci_config_bytes(32), 4);
	EXPECT_EQ(pci_config_bytes(64), 0);
	EXPECT_EQ(pci_config_bytes(24), 0);
	EXPECT_EQ(pci_devfn(3, 2), 0x1au);
	EXPECT_EQ(pci_devfn(0x1f, 9), 0xf9u); // the function keeps three bits
	EXPECT_EQ(pci_devfn(0x21, 0), 0x08u); // the device keeps five
}

TEST(acpi_osl_rules, a_stall_of_2500_us_runs_in_slices_of_1000_1000_and_500)
{
	std::vector<u32> slices;
	for (u32 left = 2500; left;) {
		const u32 s = stall_slice(left);
		slices.push_back(s);
		left -= s;
	}
	EXPECT_EQ(slices, (std::vector<u32>{1000, 1000, 500}));
}

TEST(acpi_osl_rules, sleep_hook_answers)
{
	EXPECT_EQ(prepare_sleep_status(-22), AE_ERROR);
	EXPECT_EQ(prepare_sleep_status(0), AE_OK);
	EXPECT_EQ(prepare_sleep_status(1), AE_CTRL_SKIP);
}

struct Slots {
	osi_setup_entry e[OSI_STRING_ENTRIES] = {
		{"Module Device", true},
		{"Processor Device", true},
		{"3.0 _SCP Extensions", true},
		{"Processor Aggregator Device", true},
	};
	int used() const
	{
		int n = 0;
		for (const auto &x : e)
			n += x.string[0] != 0;
		return n;
	}
};

TEST(acpi_osl_rules, osi_values)
{
	Slots s;
	EXPECT_EQ(osi_setup_apply(s.e, "Windows 2009", false), OsiSetup::Stored);
	EXPECT_STREQ(s.e[4].string, "Windows 2009");
	EXPECT_TRUE(s.e[4].enable);
	// A leading "!" disables a known slot in place.
	EXPECT_EQ(osi_setup_apply(s.e, "!Windows 2009", false), OsiSetup::Stored);
	EXPECT_FALSE(s.e[4].enable);
	EXPECT_EQ(s.used(), 5);
	// "!" alone asks for the vendor strings to go; "!*" disables every slot.
	EXPECT_EQ(osi_setup_apply(s.e, "!", false), OsiSetup::DefaultDisabling);
	EXPECT_EQ(osi_setup_apply(s.e, "!*", false), OsiSetup::DisableAll);
	for (const auto &x : s.e)
		EXPECT_FALSE(x.enable);
	EXPECT_STREQ(s.e[0].string, "Module Device"); // the strings stay
	// "!Windows 2006" takes a disabled slot of its own.
	EXPECT_EQ(osi_setup_apply(s.e, "!Windows 2006", false), OsiSetup::Stored);
	EXPECT_STREQ(s.e[5].string, "Windows 2006");
	EXPECT_FALSE(s.e[5].enable);
}

TEST(acpi_osl_rules, an_empty_osi_value_disables_osi_and_later_values_are_ignored)
{
	Slots s;
	EXPECT_EQ(osi_setup_apply(s.e, "", false), OsiSetup::DisableOsiMethod);
	EXPECT_EQ(osi_setup_apply(s.e, nullptr, false), OsiSetup::DisableOsiMethod);
	EXPECT_EQ(osi_setup_apply(s.e, "Windows 2009", true), OsiSetup::Ignored);
	EXPECT_EQ(s.used(), 4);
}

TEST(acpi_osl_rules, the_17th_osi_string_is_dropped)
{
	Slots s;
	for (int i = 0; i < 12; i++) {
		const std::string v = "Vendor " + std::to_string(i);
		EXPECT_EQ(osi_setup_apply(s.e, v.c_str(), false), OsiSetup::Stored);
	}
	EXPECT_EQ(s.used(), 16);
	EXPECT_EQ(osi_setup_apply(s.e, "One too many", false), OsiSetup::Dropped);
	// A string already held still changes its slot.
	EXPECT_EQ(osi_setup_apply(s.e, "!Vendor 3", false), OsiSetup::Stored);
	EXPECT_FALSE(s.e[7].enable);
}

TEST(acpi_osl_rules, long_osi_strings_are_cut_to_63_characters)
{
	Slots s;
	const std::string v(80, 'x');
	EXPECT_EQ(osi_setup_apply(s.e, v.c_str(), false), OsiSetup::Stored);
	EXPECT_EQ(std::strlen(s.e[4].string), 63u);
	EXPECT_EQ(osi_setup_apply(s.e, v.c_str(), false), OsiSetup::Stored);
	EXPECT_EQ(s.used(), 5); // the same (cut) string, not a new slot
}

TEST(acpi_osl_rules, os_name_values)
{
	struct Case {
		const char *value, *stored;
	} cases[] = {
		{"\"Microsoft Windows NT\"", "Microsoft Windows NT"},
		{"'Linux'", "Linux"},
		{"Vendor:OS 2", "Vendor:OS 2"},
		{"abc;rm", "abc"},
		{"abc\ndef", "abc"},
		{"", ""},
		{nullptr, ""},
	};
	for (const Case &c : cases) {
		char name[100];
		std::memset(name, 'z', sizeof(name));
		copy_os_name(name, sizeof(name), c.value);
		EXPECT_STREQ(name, c.stored) << (c.value ? c.value : "(none)");
	}
	char name[100];
	const std::string longest(150, 'a');
	copy_os_name(name, sizeof(name), longest.c_str());
	EXPECT_EQ(std::strlen(name), 99u);
}

TEST(acpi_osl_rules, enforce_resources_values)
{
	EXPECT_EQ(enforce_mode("strict"), 2);
	EXPECT_EQ(enforce_mode("lax"), 1);
	EXPECT_EQ(enforce_mode("no"), 0);
	EXPECT_EQ(enforce_mode("nope"), -1);
	EXPECT_EQ(enforce_mode("stric"), -1);
	EXPECT_EQ(enforce_mode(""), -1);
	EXPECT_EQ(enforce_mode(nullptr), -1);
}

std::vector<u8> table(const char *sig, u32 length, bool fix = true)
{
	std::vector<u8> t(length);
	std::memcpy(t.data(), sig, 4);
	std::memcpy(&t[4], &length, 4);
	std::memcpy(&t[16], "VARNOTBL", 8);
	if (fix && length >= 10) {
		u8 sum = 0;
		for (u8 b : t)
			sum = static_cast<u8>(sum + b);
		t[9] = static_cast<u8>(-sum);
	}
	return t;
}

TEST(acpi_osl_rules, replacement_table_checks_in_order)
{
	struct Case {
		const char *name;
		std::vector<u8> data;
		size_t size;
		OverrideCheck check;
	};
	std::vector<Case> cases;
	cases.push_back({"accepted SSDT", table("SSDT", 40), 40, OverrideCheck::Accepted});
	cases.push_back({"accepted APIC", table("APIC", 44), 44, OverrideCheck::Accepted});
	cases.push_back({"shorter than a header", table("SSDT", 35), 35, OverrideCheck::TooSmall});
	cases.push_back({"unknown signature", table("ABCD", 40), 40, OverrideCheck::UnknownSignature});
	cases.push_back({"FACS is not accepted", table("FACS", 64), 64, OverrideCheck::UnknownSignature});
	auto longer = table("DSDT", 40);
	longer.resize(48);
	cases.push_back({"length field differs", longer, 48, OverrideCheck::LengthMismatch});
	auto bad = table("DSDT", 40);
	bad[20] ^= 1;
	cases.push_back({"bad checksum", bad, 40, OverrideCheck::BadChecksum});
	for (const Case &c : cases)
		EXPECT_EQ(check_override(c.data.data(), c.size), c.check) << c.name;
}

TEST(acpi_osl_rules, a_replacement_matches_by_signature_and_oem_table_id)
{
	auto a = table("SSDT", 40), b = table("SSDT", 60), c = table("DSDT", 40);
	auto h = [](const std::vector<u8> &t) { return *reinterpret_cast<const acpi_table_header *>(t.data()); };
	EXPECT_TRUE(override_matches(h(a), h(b)));
	EXPECT_FALSE(override_matches(h(a), h(c)));
	std::memcpy(&b[16], "VARNOTBX", 8);
	EXPECT_FALSE(override_matches(h(a), h(b)));
}

acpi_table_header header(const char *oem_id, const char *table_id, u32 revision)
{
	acpi_table_header h{};
	std::memcpy(h.signature, "DSDT", 4);
	std::memcpy(h.oem_id, oem_id, 6);
	std::memcpy(h.oem_table_id, table_id, 8);
	h.oem_revision = revision;
	return h;
}

TEST(acpi_blacklist_rules, sony_u0_up_to_its_revision_is_denied)
{
	using namespace blacklist_rules;
	const acpi_blacklist_item sony = {"SONY  ", "U0      ", 0x20010313, "DSDT", Predicate::less_than_or_equal,
					  "ACPI driver problem", 1};
	EXPECT_TRUE(header_matches(sony, header("SONY  ", "U0      ", 0x20010312)));
	EXPECT_TRUE(header_matches(sony, header("SONY  ", "U0      ", 0x20010313)));
	EXPECT_FALSE(header_matches(sony, header("SONY  ", "U0      ", 0x20010314)));
	EXPECT_FALSE(header_matches(sony, header("SONY  ", "U1      ", 0x20010312)));
}

TEST(acpi_blacklist_rules, padding_is_part_of_the_ids)
{
	using namespace blacklist_rules;
	const acpi_blacklist_item ibm = {"IBM   ", "TP600E  ", 0x105, "DSDT", Predicate::less_than_or_equal,
					 "Incorrect _ADR", 1};
	EXPECT_TRUE(header_matches(ibm, header("IBM   ", "TP600E  ", 0x100)));
	const char nul_oem[6] = {'I', 'B', 'M', 0, 0, 0};
	EXPECT_FALSE(header_matches(ibm, header(nul_oem, "TP600E  ", 0x100)));
}

TEST(acpi_blacklist_rules, revision_predicates)
{
	using namespace blacklist_rules;
	struct Case {
		Predicate p;
		u32 table, entry;
		bool match;
	} cases[] = {
		{Predicate::all_versions, 9, 1, true},
		{Predicate::less_than_or_equal, 1, 1, true},
		{Predicate::less_than_or_equal, 2, 1, false},
		{Predicate::equal, 1, 1, true},
		{Predicate::equal, 0, 1, false},
		{Predicate::greater_than_or_equal, 1, 1, true},
		{Predicate::greater_than_or_equal, 0, 1, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(revision_matches(c.p, c.table, c.entry), c.match) << static_cast<int>(c.p) << " " << c.table;
}

TEST(acpi_bgrt_rules, only_a_displayed_version_1_bitmap_with_an_address_is_copied)
{
	acpi_table_bgrt good{};
	good.version = 1;
	good.status = 1;
	good.image_type = 0;
	good.image_address = 0x7f000000;
	EXPECT_TRUE(bgrt_rules::image_acceptable(good, 56));
	EXPECT_FALSE(bgrt_rules::image_acceptable(good, 55));
	struct Case {
		const char *name;
		void (*spoil)(acpi_table_bgrt &);
	} cases[] = {
		{"version 2", [](acpi_table_bgrt &t) { t.version = 2; }},
		{"not displayed", [](acpi_table_bgrt &t) { t.status = 0; }},
		{"not a bitmap", [](acpi_table_bgrt &t) { t.image_type = 1; }},
		{"no address", [](acpi_table_bgrt &t) { t.image_address = 0; }},
	};
	for (const Case &c : cases) {
		acpi_table_bgrt t = good;
		c.spoil(t);
		EXPECT_FALSE(bgrt_rules::image_acceptable(t, 56)) << c.name;
	}
}

TEST(acpi_bgrt_rules, the_image_size_is_the_bitmaps_file_size)
{
	const u8 header[bgrt_rules::BMP_HEADER_BYTES] = {'B', 'M', 0x36, 0x10, 0x0e, 0x00};
	EXPECT_EQ(bgrt_rules::image_size(header), 0x0e1036u);
}

} // namespace
