// The SMBIOS entry point and structure table readers against made-up
// firmware blobs, good and broken: nothing is read past the bytes given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <varno/dmi.h>

namespace {

using Bytes = std::vector<u8>;

// A 32-byte window: an optional SMBIOS 2.x entry point at 0 (31 bytes
// long, as QEMU's is) and the legacy one at 16.
Bytes window(bool smbios, u8 major, u8 minor, u32 base, u16 len, u16 num, bool good_sums = true)
{
	Bytes w(32, 0);
	if (smbios) {
		memcpy(w.data(), "_SM_", 4);
		w[5] = 31;
		w[6] = major;
		w[7] = minor;
	}
	memcpy(w.data() + 16, "_DMI_", 5);
	w[22] = static_cast<u8>(len);
	w[23] = static_cast<u8>(len >> 8);
	for (int i = 0; i < 4; i++)
		w[24 + i] = static_cast<u8>(base >> (8 * i));
	w[28] = static_cast<u8>(num);
	w[29] = static_cast<u8>(num >> 8);
	w[30] = 0x28;
	auto fix = [&](size_t at, size_t from, size_t n) {
		u8 sum = 0;
		for (size_t i = from; i < from + n; i++)
			sum = static_cast<u8>(sum + w[i]);
		w[at] = static_cast<u8>(w[at] - sum + (good_sums ? 0 : 1));
	};
	fix(16 + 5, 16, 15);
	if (smbios)
		fix(4, 0, 31);
	return w;
}

TEST(DmiEntryPoint, Windows)
{
	struct {
		const char *what;
		Bytes w;
		int result;
		u16 version;
	} cases[] = {
		{"SMBIOS 2.8", window(true, 2, 8, 0xf0000, 0x100, 9), 0, 0x0208},
		{"2.51 is taken as 2.6", window(true, 2, 0x33, 0xf0000, 0x100, 9), 0, 0x0206},
		{"2.31 is taken as 2.3", window(true, 2, 0x1f, 0xf0000, 0x100, 9), 0, 0x0203},
		{"legacy only", window(false, 0, 0, 0xf0000, 0x100, 9), 0, 0},
		{"bad legacy checksum", window(true, 2, 8, 0xf0000, 0x100, 9, false), -1, 0},
	};
	for (auto &c : cases) {
		struct dmi_entry_point ep {};
		ASSERT_EQ(dmi_parse_entry_point(c.w.data(), &ep), c.result) << c.what;
		if (c.result)
			continue;
		EXPECT_EQ(ep.version, c.version) << c.what;
		EXPECT_EQ(ep.base, 0xf0000u) << c.what;
		EXPECT_EQ(ep.len, 0x100) << c.what;
		EXPECT_EQ(ep.num, 9) << c.what;
		EXPECT_EQ(ep.legacy_revision, 0x28) << c.what;
	}

	// A bad SMBIOS checksum, or an entry point that claims 32 bytes or
	// more, leaves only the legacy part: no version.
	Bytes w = window(true, 2, 8, 0xf0000, 0x100, 9);
	w[6]++;
	struct dmi_entry_point ep {};
	ASSERT_EQ(dmi_parse_entry_point(w.data(), &ep), 0);
	EXPECT_EQ(ep.version, 0);
	w = window(true, 2, 8, 0xf0000, 0x100, 9);
	w[5] = 200;
	ASSERT_EQ(dmi_parse_entry_point(w.data(), &ep), 0);
	EXPECT_EQ(ep.version, 0);
	// No anchor.
	w = window(true, 2, 8, 0xf0000, 0x100, 9);
	w[17] = 'X';
	EXPECT_EQ(dmi_parse_entry_point(w.data(), &ep), -1);
	// The legacy anchor's fifth byte counts as much as its first four,
	// checksum kept right.
	w = window(true, 2, 8, 0xf0000, 0x100, 9);
	w[20] = 'X';
	w[21] = static_cast<u8>(w[21] - ('X' - '_'));
	EXPECT_EQ(dmi_parse_entry_point(w.data(), &ep), -1);
	// An SMBIOS anchor with a wrong last byte and a right sum leaves only
	// the legacy part.
	w = window(true, 2, 8, 0xf0000, 0x100, 9);
	w[3] = 'X';
	w[4] = static_cast<u8>(w[4] - ('X' - '_'));
	ASSERT_EQ(dmi_parse_entry_point(w.data(), &ep), 0);
	EXPECT_EQ(ep.version, 0);
}

// One structure: header, formatted area (fields after the header), the
// strings and the closing double 0.
Bytes structure(u8 type, Bytes fields, std::vector<std::string> strings)
{
	Bytes s = {type, static_cast<u8>(4 + fields.size()), 0x34, 0x12};
	s.insert(s.end(), fields.begin(), fields.end());
	for (auto &str : strings) {
		s.insert(s.end(), str.begin(), str.end());
		s.push_back(0);
	}
	if (strings.empty())
		s.push_back(0);
	s.push_back(0);
	return s;
}

// A type 1 (system) structure with vendor 1, product 2, version 3.
Bytes system_structure(std::vector<std::string> strings)
{
	return structure(1, {1, 2, 3, 0}, strings);
}

// The saved copies, kept like the kernel's for as long as they are looked
// at: until the next walk.
char arena[4096];
size_t arena_used;

char *test_alloc(size_t size)
{
	if (size > sizeof(arena) - arena_used)
		return nullptr;
	char *p = arena + arena_used;
	arena_used += size;
	return p;
}

struct Decoded {
	const char *ident[DMI_STRING_MAX] = {};
	int structures = 0;
};

// Walks a copy of exactly the table's bytes, so that a read past its end
// is caught by the address checker.
void walk(const Bytes &table, int num, Decoded &out)
{
	arena_used = 0;
	u8 *copy = static_cast<u8 *>(malloc(table.size() ? table.size() : 1));
	if (!table.empty())
		memcpy(copy, table.data(), table.size());
	dmi_table_walk(
		copy, static_cast<u32>(table.size()), num,
		[](const struct dmi_header *dm, void *priv) {
			auto *d = static_cast<Decoded *>(priv);
			d->structures++;
			dmi_decode_idents(dm, d->ident, test_alloc);
		},
		&out);
	free(copy);
}

std::string str(const char *s)
{
	return s ? s : "(none)";
}

TEST(DmiTable, IdentificationStrings)
{
	Bytes table = structure(0, {1, 2, 0, 0, 3}, {"SeaBIOS", "1.16", "04/01/2014"});
	Bytes sys = system_structure({"QEMU", "Standard PC", "pc-7.2"});
	Bytes board = structure(2, {1, 2}, {"Board Co", "B1"});
	Bytes chassis = structure(3, {1, 0x81}, {"Case Co"});
	// A second system structure fills nothing: the first one won.
	Bytes sys2 = system_structure({"Other", "Other"});
	for (auto *b : {&sys, &board, &chassis, &sys2})
		table.insert(table.end(), b->begin(), b->end());
	Decoded d;
	walk(table, 5, d);
	EXPECT_EQ(d.structures, 5);
	EXPECT_EQ(str(d.ident[DMI_BIOS_VENDOR]), "SeaBIOS");
	EXPECT_EQ(str(d.ident[DMI_BIOS_VERSION]), "1.16");
	EXPECT_EQ(str(d.ident[DMI_BIOS_DATE]), "04/01/2014");
	EXPECT_EQ(str(d.ident[DMI_SYS_VENDOR]), "QEMU");
	EXPECT_EQ(str(d.ident[DMI_PRODUCT_NAME]), "Standard PC");
	EXPECT_EQ(str(d.ident[DMI_PRODUCT_VERSION]), "pc-7.2");
	// String number 0: an empty string.
	EXPECT_EQ(str(d.ident[DMI_PRODUCT_SERIAL]), "");
	EXPECT_EQ(str(d.ident[DMI_BOARD_VENDOR]), "Board Co");
	EXPECT_EQ(str(d.ident[DMI_BOARD_NAME]), "B1");
	// Past the board structure's formatted area: absent.
	EXPECT_EQ(d.ident[DMI_BOARD_VERSION], nullptr);
	EXPECT_EQ(str(d.ident[DMI_CHASSIS_VENDOR]), "Case Co");
	EXPECT_EQ(str(d.ident[DMI_CHASSIS_TYPE]), "1");

	char line[128];
	dmi_format_ids(d.ident, line, sizeof(line));
	EXPECT_STREQ(line, "QEMU Standard PC/B1, BIOS 1.16 04/01/2014");
	char small[12];
	dmi_format_ids(d.ident, small, sizeof(small));
	EXPECT_STREQ(small, "QEMU Standa");
}

TEST(DmiTable, StringEdgeCases)
{
	struct {
		const char *what;
		std::vector<std::string> strings;
		const char *vendor, *product;
	} cases[] = {
		{"eight spaces are the blank marker", {"          ", "P"}, "        ", "P"},
		{"three spaces stay", {"   ", "P"}, "   ", "P"},
		{"a missing string number is empty", {"V"}, "V", ""},
		{"no strings at all", {}, "", ""},
	};
	for (auto &c : cases) {
		Decoded d;
		walk(system_structure(c.strings), 1, d);
		EXPECT_EQ(str(d.ident[DMI_SYS_VENDOR]), c.vendor) << c.what;
		EXPECT_EQ(str(d.ident[DMI_PRODUCT_NAME]), c.product) << c.what;
	}
	// Control characters in the machine line come out as \xNN.
	const char *ident[DMI_STRING_MAX] = {};
	ident[DMI_SYS_VENDOR] = "A\x01";
	char line[64];
	dmi_format_ids(ident, line, sizeof(line));
	EXPECT_STREQ(line, "A\\x01 , BIOS  ");
}

TEST(DmiTable, BrokenTablesStopInside)
{
	Bytes good = system_structure({"QEMU", "PC"});
	struct {
		const char *what;
		Bytes table;
		int num;
		int structures;
	} cases[] = {
		{"count 0", good, 0, 0},
		{"negative count", good, -1, 0},
		{"count larger than the table", good, 50, 1},
		{"no closing double 0", Bytes(good.begin(), good.end() - 1), 1, 0},
		{"cut inside the strings", Bytes(good.begin(), good.begin() + 12), 1, 0},
		{"cut inside the header", Bytes(good.begin(), good.begin() + 3), 1, 0},
		{"empty", Bytes{}, 3, 0},
		{"formatted area longer than the table", Bytes{1, 200, 0, 0, 1, 2, 0, 0}, 1, 0},
		{"formatted area shorter than its header", Bytes{1, 0, 0, 0, 0, 0}, 1, 1},
		// Zero-length structures with empty string sets: each one counts,
		// and the walk stops where no header fits.
		{"all zeros", Bytes(64, 0), 100, 31},
	};
	for (auto &c : cases) {
		Decoded d;
		walk(c.table, c.num, d);
		EXPECT_EQ(d.structures, c.structures) << c.what;
	}
	// The second structure lacks its end: only the first is decoded.
	Bytes two = good;
	Bytes tail = system_structure({"X", "Y"});
	two.insert(two.end(), tail.begin(), tail.end() - 2);
	Decoded d;
	walk(two, 2, d);
	EXPECT_EQ(d.structures, 1);
	EXPECT_EQ(str(d.ident[DMI_SYS_VENDOR]), "QEMU");
	// A string number past the last string reads nothing beyond the set.
	Decoded far;
	walk(structure(1, {9, 255}, {"only"}), 1, far);
	EXPECT_EQ(str(far.ident[DMI_SYS_VENDOR]), "");
	EXPECT_EQ(str(far.ident[DMI_PRODUCT_NAME]), "");
}

TEST(DmiMatch, Entries)
{
	const char *ident[DMI_STRING_MAX] = {};
	ident[DMI_SYS_VENDOR] = "Dell Inc.";
	ident[DMI_PRODUCT_NAME] = "Model X1";
	struct {
		const char *what;
		struct dmi_system_id id;
		bool match;
	} cases[] = {
		{"substring", {nullptr, "", {dmi_match_entry(DMI_PRODUCT_NAME, "Model")}, nullptr}, true},
		{"exact, not equal", {nullptr, "", {dmi_match_entry(DMI_PRODUCT_NAME, "Model", true)}, nullptr}, false},
		{"exact, equal", {nullptr, "", {dmi_match_entry(DMI_PRODUCT_NAME, "Model X1", true)}, nullptr}, true},
		{"all must match",
		 {nullptr,
		  "",
		  {dmi_match_entry(DMI_SYS_VENDOR, "Dell"), dmi_match_entry(DMI_PRODUCT_NAME, "Model Y")},
		  nullptr},
		 false},
		{"an absent slot fails", {nullptr, "", {dmi_match_entry(DMI_BOARD_NAME, "")}, nullptr}, false},
		{"no matches at all", {nullptr, "", {}, nullptr}, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(dmi_matches_idents(&c.id, ident), c.match) << c.what;
	// A slot number outside the table never matches.
	struct dmi_system_id bad {};
	bad.matches[0].slot = 100;
	EXPECT_FALSE(dmi_matches_idents(&bad, ident));
}

} // namespace
