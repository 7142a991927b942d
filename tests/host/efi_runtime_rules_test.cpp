// The EFI runtime and variable rules: status numbers, variable names and
// the checks of boot variables, the store's reserve, the configuration
// table scan over a made-up table, the merge and high placement of runtime
// regions, the map buffer's growth, the revision check and the text of the
// /sys/firmware/efi files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varno/efi_runtime_rules.h>
#include <varno/efivars_rules.h>

namespace {

using namespace efivar_rules;
using namespace efi_runtime_rules;

std::vector<u16> name16(const char *s)
{
	std::vector<u16> v;
	for (; *s; s++)
		v.push_back(static_cast<u8>(*s));
	v.push_back(0);
	return v;
}

bool valid(const char *name, std::vector<u8> data)
{
	auto n = name16(name);
	return validate(n.data(), data.data(), data.size());
}

TEST(efivars_rules, status_table)
{
	struct Case {
		efi_status_t status;
		int err;
	} cases[] = {
		{EFI_SUCCESS, 0},           {EFI_DEVICE_ERROR, -EIO},          {EFI_WRITE_PROTECTED, -EROFS},
		{EFI_OUT_OF_RESOURCES, -ENOSPC}, {EFI_NOT_FOUND, -ENOENT},     {EFI_SECURITY_VIOLATION, -EACCES},
		{EFI_INVALID_PARAMETER, -EINVAL}, {EFI_BUFFER_TOO_SMALL, -EINVAL}, {0x7, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status_to_err(c.status), c.err) << std::hex << c.status;
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, 0x8000000000000009UL);
	EXPECT_EQ(EFI_NOT_FOUND, 0x800000000000000eUL);
	EXPECT_EQ(EFI_SECURITY_VIOLATION, 0x800000000000001aUL);
}

TEST(efivars_rules, name_size_is_cut_to_the_first_zero_and_to_the_firmware_size)
{
	auto n = name16("Boot0001");
	EXPECT_EQ(name_strnsize(n.data(), 1024), 18u);
	EXPECT_EQ(name_strnsize(n.data(), 10), 10u); // no 0 within what the firmware said
	u16 empty[1] = {0};
	EXPECT_EQ(name_strnsize(empty, 1024), 2u);
	EXPECT_EQ(name_strnsize(empty, 0), 2u);
	EXPECT_EQ(name_size(n.data()), 16u);
}

TEST(efivars_rules, a_name_without_a_zero_is_measured_within_its_buffer)
{
	// Firmware that fills the whole 1024-byte name buffer and reports a
	// larger size: nothing past the buffer is read or counted.
	std::vector<u16> full(NAME_CHARS, 'A');
	EXPECT_EQ(name_size(full.data()), NAME_BYTES);
	EXPECT_EQ(name_strnsize(full.data(), 4096), NAME_BYTES);
	EXPECT_EQ(name_strnsize(full.data(), 1000), 1000u);
}

TEST(efivars_rules, boot_variables_are_checked_by_their_table_row)
{
	struct Case {
		const char *name;
		std::vector<u8> data;
		bool ok;
	} cases[] = {
		{"BootOrder", {1, 0, 2}, false},
		{"BootOrder", {1, 0, 2, 0}, true},
		{"DriverOrder", {1}, false},
		{"BootNext", {1, 0, 0, 0}, false},
		{"BootNext", {1, 0}, true},
		{"Timeout", {5}, false},
		{"Lang", {'e', 'n'}, false},
		{"Lang", {'e', 'n', 0}, true},
		{"PlatformLang", {'e', 0x80, 0}, false},
		{"PlatformLang", {}, false},
		{"Boot00G1", {1}, true},         // not four hexadecimal digits: not a load option
		{"Boot00011", {0, 0, 0, 0, 0, 0, 0, 0}, false}, // five characters after the prefix
		{"Boot0001", {0, 0, 0, 0}, false},              // shorter than 8 bytes
		{"ConIn", {0x7f, 0xff, 2, 0}, false},           // a node of length 2
		{"ConIn", {0x7f, 0xff, 4, 0}, true},            // a lone end node
		{"ConInDev", {1, 1, 4, 0, 0x7f, 0xff, 4, 0}, true},
		{"ConOut", {1, 1, 4, 0, 0x7f, 0xff}, false},    // fewer than 4 bytes left
		{"ConOut", {1, 1, 9, 0, 0x7f, 0xff, 4, 0}, false}, // node beyond the data
		{"ErrOut", {1, 2, 3}, false},
		{"Other", {1, 2, 3}, true},
		{"ConInDevX", {1}, true}, // matches no row
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid(c.name, c.data), c.ok) << c.name << " " << c.data.size();
}

TEST(efivars_rules, a_load_option_needs_its_file_path_to_fit_and_be_well_formed)
{
	// attributes, file path length 4, description "A" + 0, end node.
	std::vector<u8> good = {1, 0, 0, 0, 4, 0, 'A', 0, 0, 0, 0x7f, 0xff, 4, 0};
	EXPECT_TRUE(valid("Boot0001", good));
	EXPECT_TRUE(valid("Driver00aF", good));
	auto short_path = good;
	short_path[4] = 2; // file-path length below 4
	EXPECT_FALSE(valid("Boot0001", short_path));
	auto long_path = good;
	long_path[4] = 8; // beyond the data
	EXPECT_FALSE(valid("Boot0001", long_path));
	auto bad_node = good;
	bad_node[12] = 3;
	EXPECT_FALSE(valid("Boot0001", bad_node));
}

TEST(efivars_rules, a_name_above_ascii_is_accepted_without_the_table)
{
	std::vector<u16> n = {'B', 'o', 0x100, 't', 'O', 0};
	u8 data[3] = {1, 2, 3};
	EXPECT_TRUE(validate(n.data(), data, 3));
	std::vector<u16> order = {'B', 'o', 'o', 't', 'O', 'r', 'd', 'e', 'r', 0};
	EXPECT_FALSE(validate(order.data(), data, 3));
}

TEST(efivars_rules, the_reserve_is_5120_bytes_and_a_too_large_write_is_left_to_the_firmware)
{
	EXPECT_FALSE(below_reserve(10000, 10000 - 5120)); // leaves exactly 5120
	EXPECT_TRUE(below_reserve(10000, 10000 - 5119));  // leaves 5119
	EXPECT_FALSE(below_reserve(100, 200));            // wraps: passes
	EXPECT_TRUE(below_reserve(6000, 1000));
}

efi_guid_t guid_of(u8 first)
{
	efi_guid_t g{};
	g.b[0] = first;
	return g;
}

void put_entry(std::vector<u8> &t, const efi_guid_t &g, u64 addr, bool is64)
{
	for (u8 b : g.b)
		t.push_back(b);
	for (int i = 0; i < (is64 ? 8 : 4); i++)
		t.push_back(static_cast<u8>(addr >> (8 * i)));
}

TEST(efi_runtime_rules, config_tables_are_found_by_guid_in_both_widths)
{
	for (bool is64 : {true, false}) {
		std::vector<u8> t;
		put_entry(t, ACPI_TABLE_GUID, 0x7fbfa000, is64);
		put_entry(t, guid_of(0x55), 0x1234, is64);
		put_entry(t, ACPI_20_TABLE_GUID, 0x7fbfa014, is64);
		put_entry(t, SMBIOS_TABLE_GUID, 0x7f9ee000, is64);
		put_entry(t, SMBIOS_TABLE_GUID, 0x7f9ef000, is64); // the later entry wins
		ASSERT_EQ(t.size(), 5 * config_entry_size(is64));
		struct efi e;
		memset(&e, 0xff, sizeof(e));
		for (unsigned long i = 0; i < 5; i++) {
			efi_guid_t g;
			u64 addr;
			config_entry(t.data(), i, is64, &g, &addr);
			const auto *row = match_config_table(g, common_tables, std::size(common_tables));
			if (row)
				e.*(row->ptr) = addr;
			else
				EXPECT_EQ(addr, 0x1234u);
		}
		EXPECT_EQ(e.acpi, 0x7fbfa000u);
		EXPECT_EQ(e.acpi20, 0x7fbfa014u);
		EXPECT_EQ(e.smbios, 0x7f9ef000u);
		EXPECT_EQ(e.mps, EFI_INVALID_TABLE_ADDR);
		char buf[256];
		int len = systab_text(e, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf, len), "ACPI20=0x7fbfa014\nACPI=0x7fbfa000\nSMBIOS=0x7f9ef000\n");
	}
	EXPECT_EQ(config_entry_size(true), 24u);
	EXPECT_EQ(config_entry_size(false), 20u);
}

TEST(efi_runtime_rules, a_table_count_whose_size_wraps_is_refused)
{
	unsigned long bytes = 1;
	EXPECT_TRUE(config_table_bytes(5, true, &bytes));
	EXPECT_EQ(bytes, 120u);
	EXPECT_TRUE(config_table_bytes(5, false, &bytes));
	EXPECT_EQ(bytes, 100u);
	EXPECT_TRUE(config_table_bytes(0, true, &bytes));
	EXPECT_EQ(bytes, 0u);
	// 24 x this count is 2^64 + 8: a wrapped size of 8 bytes would map one
	// entry's worth and the scan would read far past it.
	bytes = 1;
	EXPECT_FALSE(config_table_bytes(0x0aaaaaaaaaaaaaabULL, true, &bytes));
	EXPECT_EQ(bytes, 1u);
	EXPECT_FALSE(config_table_bytes(~0ULL, false, &bytes));
	EXPECT_TRUE(config_table_bytes(~0UL / 20, false, &bytes));
}

TEST(efi_runtime_rules, guids_are_stored_little_endian_in_their_first_three_fields)
{
	const u8 expect[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
			       0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
	EXPECT_EQ(memcmp(ACPI_20_TABLE_GUID.b, expect, 16), 0);
}

TEST(efi_runtime_rules, adjacent_regions_of_equal_type_and_attribute_are_merged)
{
	constexpr unsigned long stride = 48;
	std::vector<u8> map(stride * 5);
	auto md = [&](unsigned long i) { return desc_at(map.data(), i, stride); };
	const u64 rt = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
	*md(0) = {EFI_RUNTIME_SERVICES_DATA, 0, 0x100000, 0, 2, rt};
	*md(1) = {EFI_RUNTIME_SERVICES_DATA, 0, 0x102000, 0, 3, rt};
	*md(2) = {EFI_RUNTIME_SERVICES_DATA, 0, 0x105000, 0, 1, rt};
	*md(3) = {EFI_RUNTIME_SERVICES_CODE, 0, 0x106000, 0, 1, rt};
	*md(4) = {EFI_RUNTIME_SERVICES_CODE, 0, 0x200000, 0, 1, rt}; // not adjacent
	merge_regions(map.data(), 5, stride);
	EXPECT_EQ(md(0)->num_pages, 6u);
	EXPECT_EQ(md(1)->type, EFI_RESERVED_TYPE);
	EXPECT_EQ(md(1)->attribute, 0u);
	EXPECT_EQ(md(2)->type, EFI_RESERVED_TYPE);
	EXPECT_EQ(md(3)->num_pages, 1u);
	EXPECT_EQ(md(4)->type, EFI_RUNTIME_SERVICES_CODE);
	EXPECT_FALSE(should_map_region(*md(1)));
	EXPECT_TRUE(should_map_region(*md(0)));
}

TEST(efi_runtime_rules, high_addresses_keep_the_offset_within_2_mib)
{
	u64 va = next_efi_va(EFI_VA_START, 0x7f945000, 0x3000);
	EXPECT_EQ(va & (PMD_BYTES - 1), 0x145000u);
	EXPECT_LE(va + 0x3000, EFI_VA_START);
	u64 aligned = next_efi_va(va, 0x80000000, 0x1000);
	EXPECT_EQ(aligned & (PMD_BYTES - 1), 0u);
	EXPECT_LT(aligned, va);
	EXPECT_TRUE(efi_va_in_window(aligned));
	// More than the 64 GiB window: out of it.
	u64 full = next_efi_va(EFI_VA_START, 0x100000000ULL, 65ULL << 30);
	EXPECT_FALSE(efi_va_in_window(full));
}

TEST(efi_runtime_rules, the_map_buffer_grows_from_two_pages_counting_one_then_three)
{
	// 200 descriptors of 48 bytes.
	unsigned long pages = 0, left = 0, used = 0;
	int grows = 0;
	for (int i = 0; i < 200; i++) {
		if (left < 48) {
			auto g = grow_map_buffer(pages, 4096);
			pages = g.pages;
			left += g.added;
			grows++;
		}
		left -= 48;
		used += 48;
	}
	EXPECT_EQ(pages, 4u);
	EXPECT_EQ(grows, 2);
	EXPECT_EQ(used + left, 3u * 4096);
}

TEST(efi_runtime_rules, mapped_addresses_and_the_system_table_are_found_in_mapped_regions)
{
	constexpr unsigned long stride = 40;
	std::vector<u8> map(stride * 3);
	auto md = [&](unsigned long i) { return desc_at(map.data(), i, stride); };
	*md(0) = {EFI_CONVENTIONAL_MEMORY, 0, 0x0, 0x0, 16, EFI_MEMORY_WB};
	*md(1) = {EFI_RUNTIME_SERVICES_DATA, 0, 0x7f000000, 0xfffffffeff000000ULL, 4,
		  EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	*md(2) = {EFI_BOOT_SERVICES_DATA, 0, 0x7e000000, 0, 4, EFI_MEMORY_WB}; // not mapped high
	EXPECT_EQ(lookup_mapped_addr(map.data(), 3, stride, 0x7f000010), 0xfffffffeff000010ULL);
	EXPECT_EQ(lookup_mapped_addr(map.data(), 3, stride, 0x7f004000), 0u);
	EXPECT_EQ(lookup_mapped_addr(map.data(), 3, stride, 0x7e000010), 0u);
	EXPECT_EQ(lookup_mapped_addr(map.data(), 3, stride, 0x10), 0u);
	EXPECT_EQ(systab_virt_addr(*md(1), 0x7f003f00), 0xfffffffeff003f00ULL);
	EXPECT_EQ(systab_virt_addr(*md(1), 0x7f004000), 0u);
	EXPECT_TRUE(saved_in_runtime_map(*md(1)));
	EXPECT_FALSE(saved_in_runtime_map(*md(2)));
}

TEST(efi_runtime_rules, services_of_uefi_2_are_refused_below_revision_2)
{
	EXPECT_TRUE(needs_version_2(0x1000a)); // 1.10
	EXPECT_FALSE(needs_version_2(0x20000));
}

TEST(efi_runtime_rules, runtime_map_files)
{
	efi_memory_desc_t md = {EFI_RUNTIME_SERVICES_CODE, 0, 0x7f9bf000, 0xfffffffeffdbf000ULL, 0x20,
				EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
	struct Case {
		runtime_map_field f;
		const char *text;
	} cases[] = {
		{runtime_map_field::type, "0x5\n"},
		{runtime_map_field::phys_addr, "0x7f9bf000\n"},
		{runtime_map_field::virt_addr, "0xfffffffeffdbf000\n"},
		{runtime_map_field::num_pages, "0x20\n"},
		{runtime_map_field::attribute, "0x8000000000000008\n"},
	};
	for (const auto &c : cases) {
		char buf[64];
		int len = runtime_map_text(md, c.f, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf, len), c.text);
	}
}

} // namespace
