// The partition-table readers over small disk images: for each format a
// builder writes a valid table, and the cases bend one field at a time
// (header checks, loops, entries past the end, CRC faults). The images go
// through the kernel's own readers and scan (partition_shim.cpp), which
// hand out each sector in a buffer of its own, so a read beyond a sector
// or a sector never released fails the test under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "partition_shim.h"

namespace {

struct Disk {
	std::vector<uint8_t> img;
	unsigned int lbs;
	int minors = 16;
	bool ext = false;
	std::string name = "tblk0";
	long long bad = -1;
	uint64_t capacity; // 512-byte sectors

	explicit Disk(uint64_t sectors, unsigned int lbs_ = 512) : img(sectors * 512), lbs(lbs_), capacity(sectors) {}

	uint8_t *at(uint64_t off) { return img.data() + off; }
	void u8(uint64_t off, uint8_t v) { img.at(off) = v; }
	void le16(uint64_t off, uint16_t v) { for (int i = 0; i < 2; i++) img.at(off + i) = uint8_t(v >> (8 * i)); }
	void le32(uint64_t off, uint32_t v) { for (int i = 0; i < 4; i++) img.at(off + i) = uint8_t(v >> (8 * i)); }
	void le64(uint64_t off, uint64_t v) { for (int i = 0; i < 8; i++) img.at(off + i) = uint8_t(v >> (8 * i)); }
	void be16(uint64_t off, uint16_t v) { for (int i = 0; i < 2; i++) img.at(off + i) = uint8_t(v >> (8 * (1 - i))); }
	void be32(uint64_t off, uint32_t v) { for (int i = 0; i < 4; i++) img.at(off + i) = uint8_t(v >> (8 * (3 - i))); }
	void text(uint64_t off, const char *s) { std::memcpy(at(off), s, std::strlen(s)); }

	std::unique_ptr<host_scan> run(const char *reader) const
	{
		auto out = std::make_unique<host_scan>();
		host_disk d{img.data(), img.size(), capacity, lbs, minors, ext, name.c_str(), bad};
		host_run_reader(reader, &d, out.get());
		EXPECT_EQ(out->sectors_held, 0) << "a sector was never released";
		return out;
	}
};

struct Part {
	int n;
	uint64_t from, size;
};

// The partitions the reader recorded, in number order.
std::vector<Part> parts_of(const host_scan &s)
{
	std::vector<Part> v;
	for (int i = 1; i < s.limit && i < 256; i++)
		if (s.parts[i].size)
			v.push_back({i, s.parts[i].from, s.parts[i].size});
	return v;
}

std::string show(const std::vector<Part> &v)
{
	std::string r;
	for (const Part &p : v)
		r += " " + std::to_string(p.n) + ":" + std::to_string(p.from) + "+" + std::to_string(p.size);
	return r;
}

// A case of a reader on a disk bent from a good one: what it does, the
// bend, and the scan's answer, partitions and a text its log holds (or
// null).
struct BentCase {
	const char *what;
	void (*bend)(Disk &);
	int ret;
	const char *parts;
	const char *log;
};

// Runs reader on a copy of base bent by each case and checks the scan as
// the case says; more, where given, checks the rest of a case's scan.
template <std::size_t N>
void expect_bent_cases(const Disk &base, const char *reader, const BentCase (&cases)[N],
		       void (*more)(const BentCase &, const host_scan &) = nullptr)
{
	for (const BentCase &c : cases) {
		SCOPED_TRACE(c.what);
		Disk d = base;
		c.bend(d);
		auto s = d.run(reader);
		EXPECT_EQ(s->ret, c.ret);
		EXPECT_EQ(show(parts_of(*s)), c.parts);
		if (c.log) {
			EXPECT_NE(std::string(s->log).find(c.log), std::string::npos) << s->log;
		}
		if (more)
			more(c, *s);
	}
}

// ---- MBR ----

void mbr_slot(Disk &d, uint64_t sector, int i, uint8_t type, uint32_t start, uint32_t size, uint8_t boot = 0)
{
	uint64_t e = sector * 512 + 446 + 16 * i;
	d.u8(e, boot);
	d.u8(e + 4, type);
	d.le32(e + 8, start);
	d.le32(e + 12, size);
}
void sign(Disk &d, uint64_t sector) { d.u8(sector * 512 + 510, 0x55), d.u8(sector * 512 + 511, 0xAA); }

// Primary 1 (a data slot, type 0x83) and an extended slot 2 at 4096 with two logical
// partitions; disk signature 0x1234abcd.
Disk mbr_with_logicals()
{
	Disk d(32768);
	d.le32(440, 0x1234abcd);
	mbr_slot(d, 0, 0, 0x83, 2048, 1000, 0x80);
	mbr_slot(d, 0, 1, 0x05, 4096, 8192);
	sign(d, 0);
	mbr_slot(d, 4096, 0, 0x83, 63, 100);
	mbr_slot(d, 4096, 1, 0x05, 1000, 200);
	sign(d, 4096);
	mbr_slot(d, 5096, 0, 0x83, 63, 50);
	sign(d, 5096);
	return d;
}

TEST(PartitionMsdos, PrimaryExtendedAndLogical)
{
	Disk d = mbr_with_logicals();
	auto s = d.run("msdos");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:2048+1000 2:4096+2 5:4159+100 6:5159+50");
	EXPECT_STREQ(s->text, " p1 p2 < p5 p6 >\n");
	EXPECT_STREQ(s->parts[1].uuid, "1234abcd-01");
	EXPECT_STREQ(s->parts[5].uuid, "1234abcd-05");
	EXPECT_TRUE(s->parts[6].has_info);
	EXPECT_FALSE(s->parts[2].has_info); // the extended stub
}

TEST(PartitionMsdos, Cases)
{
	const BentCase cases[] = {
		{"no boot signature", [](Disk &d) { d.u8(510, 0); }, 0, ""},
		{"garbage boot indicator", [](Disk &d) { d.u8(446 + 16, 0x12); }, 0, ""},
		{"a FAT boot sector without table",
		 [](Disk &d) {
			 d.u8(446, 0x12);
			 d.le16(14, 1), d.u8(16, 2), d.u8(21, 0xF8);
		 },
		 1, ""},
		{"a protective GPT entry", [](Disk &d) { mbr_slot(d, 0, 3, 0xEE, 1, 100); }, 0, ""},
		{"an unreadable extended record ends the chain", [](Disk &d) { d.bad = 5096; }, 1,
		 " 1:2048+1000 2:4096+2 5:4159+100"},
		{"an unsigned extended record ends the chain", [](Disk &d) { d.u8(4096 * 512 + 510, 0); }, 1,
		 " 1:2048+1000 2:4096+2"},
		{"third slot past the extended partition is skipped, first is not",
		 [](Disk &d) {
			 mbr_slot(d, 5096, 2, 0x83, 100, 90000);
			 mbr_slot(d, 4096, 0, 0x83, 63, 90000);
		 },
		 1, " 1:2048+1000 2:4096+2 5:4159+90000 6:5159+50"},
		{"a primary entry past the end is left to the scan to drop",
		 [](Disk &d) { mbr_slot(d, 0, 2, 0x83, 4000000000u, 10); }, 1,
		 " 1:2048+1000 2:4096+2 3:4000000000+10 5:4159+100 6:5159+50"},
		{"DM and EZD marks", [](Disk &d) { mbr_slot(d, 0, 2, 0x54, 20000, 10); }, 1,
		 " 1:2048+1000 2:4096+2 3:20000+10 5:4159+100 6:5159+50"},
	};
	expect_bent_cases(mbr_with_logicals(), "msdos", cases);
}

TEST(PartitionMsdos, LoopingChains)
{
	// A record linking to itself without data: stops after 100 records.
	Disk d(8192);
	mbr_slot(d, 0, 0, 0x05, 100, 1000);
	sign(d, 0);
	mbr_slot(d, 100, 1, 0x05, 0, 1000);
	sign(d, 100);
	auto s = d.run("msdos");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:100+2");
	EXPECT_LE(s->sectors_read, 105);

	// With a data partition in every record: stops at the last number.
	mbr_slot(d, 100, 0, 0x83, 10, 20);
	s = d.run("msdos");
	auto v = parts_of(*s);
	ASSERT_EQ(v.size(), 12u);
	EXPECT_EQ(v.back().n, 15);

	// A disk with fewer numbers than the first logical one still stops.
	d.minors = 4;
	s = d.run("msdos");
	EXPECT_EQ(show(parts_of(*s)), " 1:100+2");
	EXPECT_LE(s->sectors_read, 105);
}

TEST(PartitionMsdos, LargeSectorsScaleEntries)
{
	Disk d(65536, 4096);
	mbr_slot(d, 0, 1, 0x05, 512, 1000);
	mbr_slot(d, 0, 0, 0x83, 256, 256);
	sign(d, 0);
	mbr_slot(d, 4096, 0, 0x83, 8, 16); // in 4096-byte blocks
	sign(d, 4096);
	auto s = d.run("msdos");
	EXPECT_EQ(show(parts_of(*s)), " 1:2048+2048 2:4096+8 5:4160+128");
}

TEST(PartitionMsdos, SubLabels)
{
	Disk d(65536);
	mbr_slot(d, 0, 0, 0xA5, 1000, 500); // BSD
	mbr_slot(d, 0, 1, 0x82, 2000, 500); // Solaris x86
	mbr_slot(d, 0, 2, 0x63, 3000, 500); // UnixWare
	mbr_slot(d, 0, 3, 0x81, 4000, 500); // Minix
	sign(d, 0);
	// BSD label: the slice itself, one inside, one outside.
	uint64_t l = 1001 * 512;
	d.le32(l, 0x82564557);
	d.le16(l + 138, 3);
	d.le32(l + 148, 500), d.le32(l + 152, 1000), d.u8(l + 160, 7);
	d.le32(l + 164, 100), d.le32(l + 168, 1100), d.u8(l + 176, 7);
	d.le32(l + 180, 100), d.le32(l + 184, 1450), d.u8(l + 192, 7);
	// Solaris VTOC: slots 0 and 2.
	l = 2001 * 512;
	d.le32(l + 12, 0x600DDEEE);
	d.le32(l + 16, 1);
	d.le16(l + 30, 8);
	d.le32(l + 72 + 4, 10), d.le32(l + 72 + 8, 20);
	d.le32(l + 72 + 24 + 4, 40), d.le32(l + 72 + 24 + 8, 30);
	// UnixWare: slice 0 (the disk) is never taken, slice 3 is.
	l = 3029 * 512;
	d.le32(l + 4, 0xCA5E600D);
	d.le32(l + 156, 0x600DDEEE);
	d.le16(l + 216, 1), d.le32(l + 216 + 4, 3000), d.le32(l + 216 + 8, 500);
	d.le16(l + 216 + 36, 1), d.le32(l + 216 + 36 + 4, 3100), d.le32(l + 216 + 36 + 8, 50);
	// Minix: two sub-partitions.
	mbr_slot(d, 4000, 0, 0x81, 4001, 10);
	mbr_slot(d, 4000, 1, 0x81, 4011, 10);
	sign(d, 4000);
	auto s = d.run("msdos");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)),
		  " 1:1000+500 2:2000+500 3:3000+500 4:4000+500 5:1100+100 6:2010+20 7:2040+30 8:3100+50 "
		  "9:4001+10 10:4011+10");
	EXPECT_STREQ(s->text, " p1 p2 p3 p4\n p1: <bsd: p5bad subpartition - ignored\n >\n"
			      " p2: <solaris: [s0] p6 [s2] p7 >\n p3: <unixware: p8 >\n p4: <minix: p9 p10 >\n");
	EXPECT_FALSE(s->parts[5].has_info);
}

TEST(PartitionMsdos, AixDiskIsLeftToOthers)
{
	Disk d(64);
	const uint8_t aix[4] = {0xC9, 0xC2, 0xD4, 0xC1};
	std::memcpy(d.at(0), aix, 4);
	d.text(7 * 512, "_LVM");
	auto s = d.run("scan");
	EXPECT_EQ(s->ret, 0);
	EXPECT_NE(std::string(s->log).find(" tblk0: [AIX] unknown partition table\n"), std::string::npos) << s->log;
}

// ---- GPT ----

uint32_t crc32(const uint8_t *p, size_t n)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
	}
	return ~c;
}

struct GptEntry {
	uint64_t start, end;
	std::u16string name = u"data";
	uint8_t uniq = 0x11;
};

struct Gpt {
	uint32_t num_entries = 128;
	uint32_t header_size = 92;
	bool protective = true;
	uint64_t alt_lba = 0; // 0: the last LBA
};

// Writes the header at lba with its entry array at entries_lba.
void gpt_header(Disk &d, const Gpt &g, uint64_t lba, uint64_t other, uint64_t entries_lba, uint64_t last_lba,
		uint32_t array_crc)
{
	uint64_t h = lba * d.lbs;
	std::memset(d.at(h), 0, d.lbs);
	d.text(h, "EFI PART");
	d.le32(h + 8, 0x00010000);
	d.le32(h + 12, g.header_size);
	d.le64(h + 24, lba);
	d.le64(h + 32, other);
	d.le64(h + 40, 34);
	d.le64(h + 48, last_lba - 34);
	for (int i = 0; i < 16; i++)
		d.u8(h + 56 + i, uint8_t(0xA0 + i));
	d.le64(h + 72, entries_lba);
	d.le32(h + 80, g.num_entries);
	d.le32(h + 84, 128);
	d.le32(h + 88, array_crc);
	d.le32(h + 16, crc32(d.at(h), g.header_size));
}

void rehash_header(Disk &d, uint64_t lba)
{
	uint64_t h = lba * d.lbs;
	uint32_t size = uint32_t(d.at(h)[12] | d.at(h)[13] << 8);
	d.le32(h + 16, 0);
	d.le32(h + 16, crc32(d.at(h), size));
}

// After a change to the primary entry array of gpt_disk(16384 sectors):
// both headers name the array's new CRC and are hashed again, and the
// alternate array is the primary's copy.
void reseal_both_tables(Disk &d)
{
	uint32_t crc = crc32(d.at(2 * 512), 128 * 128);
	d.le32(512 + 88, crc);
	rehash_header(d, 1);
	d.le32(16383 * 512 + 88, crc);
	std::memcpy(d.at((16383 - 32) * 512), d.at(2 * 512), 128 * 128);
	rehash_header(d, 16383);
}

// A protective MBR, the primary header at LBA 1 with its entries from LBA
// 2, the alternate entries and header at the end.
Disk gpt_disk(uint64_t sectors, unsigned int lbs, const std::vector<GptEntry> &entries, Gpt g = {})
{
	Disk d(sectors, lbs);
	uint64_t last_lba = sectors * 512 / lbs - 1;
	if (g.protective) {
		mbr_slot(d, 0, 0, 0xEE, 1, uint32_t(sectors - 1));
		sign(d, 0);
	}
	std::vector<uint8_t> array(128ull * (g.num_entries < 1024 ? g.num_entries : 128));
	for (size_t i = 0; i < entries.size(); i++) {
		uint8_t *e = array.data() + 128 * i;
		e[0] = 0xAF; // any non-zero type
		for (int k = 0; k < 16; k++)
			e[16 + k] = uint8_t(entries[i].uniq + k);
		for (int k = 0; k < 8; k++) {
			e[32 + k] = uint8_t(entries[i].start >> (8 * k));
			e[40 + k] = uint8_t(entries[i].end >> (8 * k));
		}
		for (size_t k = 0; k < entries[i].name.size() && k < 36; k++) {
			e[56 + 2 * k] = uint8_t(entries[i].name[k]);
			e[57 + 2 * k] = uint8_t(entries[i].name[k] >> 8);
		}
	}
	uint32_t array_crc = crc32(array.data(), array.size());
	uint64_t array_lbas = (array.size() + lbs - 1) / lbs;
	uint64_t alt = g.alt_lba ? g.alt_lba : last_lba;
	std::memcpy(d.at(2 * lbs), array.data(), array.size());
	std::memcpy(d.at((alt - array_lbas) * lbs), array.data(), array.size());
	gpt_header(d, g, 1, alt, 2, last_lba, array_crc);
	gpt_header(d, g, alt, 1, alt - array_lbas, last_lba, array_crc);
	return d;
}

std::vector<GptEntry> three_entries() { return {{34, 1033}, {2048, 4095, u"root"}, {4096, 8191}}; }

TEST(PartitionEfi, ValidTable)
{
	Disk d = gpt_disk(16384, 512, three_entries());
	auto s = d.run("efi");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:34+1000 2:2048+2048 3:4096+4096");
	EXPECT_STREQ(s->text, " p1 p2 p3\n");
	EXPECT_STREQ(s->parts[1].uuid, "14131211-1615-1817-191a-1b1c1d1e1f20");
	EXPECT_STREQ(reinterpret_cast<const char *>(s->parts[2].volname), "root");
	EXPECT_TRUE(s->parts[2].has_info);
	EXPECT_EQ(std::string(s->log), "");
}

TEST(PartitionEfi, Cases)
{
	const uint64_t sectors = 16384, last = sectors - 1;
	const BentCase cases[] = {
		{"no protective entry", [](Disk &d) { d.u8(446 + 4, 0x83); }, 0, "", nullptr},
		{"a hybrid MBR is accepted", [](Disk &d) { mbr_slot(d, 0, 1, 0x83, 34, 100); }, 1,
		 " 1:34+1000 2:2048+2048 3:4096+4096", nullptr},
		{"primary header CRC bad: not found without the boot option",
		 [](Disk &d) { d.u8(512 + 40, 35); }, 0, "", nullptr},
		{"primary header signature", [](Disk &d) { d.u8(512, 'X'); }, 0, "", nullptr},
		{"primary header size below 92",
		 [](Disk &d) {
			 d.le32(512 + 12, 91);
			 rehash_header(d, 1);
		 },
		 0, "", nullptr},
		{"primary header size above the block",
		 [](Disk &d) {
			 d.le32(512 + 12, 513);
			 d.le32(512 + 16, 0);
		 },
		 0, "", nullptr},
		{"my_lba wrong",
		 [](Disk &d) {
			 d.le64(512 + 24, 2);
			 rehash_header(d, 1);
		 },
		 0, "", nullptr},
		{"last usable below first usable",
		 [](Disk &d) {
			 d.le64(512 + 48, 33);
			 rehash_header(d, 1);
		 },
		 0, "", nullptr},
		{"an entry count no disk could hold",
		 [](Disk &d) {
			 d.le32(512 + 80, 0xFFFFFFFF);
			 rehash_header(d, 1);
		 },
		 0, "", nullptr},
		{"entry array CRC bad in the primary", [](Disk &d) { d.u8(2 * 512 + 32, 35); }, 0, "", nullptr},
		{"alternate header bad: the primary is used", [](Disk &d) { d.u8(16383 * 512 + 40, 1); }, 1,
		 " 1:34+1000 2:2048+2048 3:4096+4096", "Alternate GPT is invalid, using primary GPT.\n"},
		{"entry array CRC bad in the alternate only",
		 [](Disk &d) { d.u8((16383 - 32) * 512 + 32, 1); }, 1, " 1:34+1000 2:2048+2048 3:4096+4096",
		 "Alternate GPT is invalid, using primary GPT.\n"},
		{"an entry ending past the last LBA is skipped",
		 [](Disk &d) {
			 d.le64(2 * 512 + 128 + 40, 16384);
			 reseal_both_tables(d);
		 },
		 1, " 1:34+1000 3:4096+4096", nullptr},
		{"an entry ending before it starts is skipped",
		 [](Disk &d) {
			 d.le64(2 * 512 + 128 + 40, 100);
			 reseal_both_tables(d);
		 },
		 1, " 1:34+1000 3:4096+4096", nullptr},
		{"an unreadable alternate", [](Disk &d) { d.bad = 16383; }, 1, " 1:34+1000 2:2048+2048 3:4096+4096",
		 "Alternate GPT is invalid, using primary GPT.\n"},
	};
	(void)last;
	expect_bent_cases(gpt_disk(sectors, 512, three_entries()), "efi", cases);
}

TEST(PartitionEfi, ImageOnALargerDisk)
{
	Disk small = gpt_disk(16384, 512, three_entries());
	Disk d(32768);
	std::memcpy(d.at(0), small.img.data(), small.img.size());
	auto s = d.run("efi");
	EXPECT_EQ(s->ret, 1);
	std::string log = s->log;
	EXPECT_NE(log.find("GPT:Primary header thinks Alt. header is not at the end of the disk.\nGPT:16383 != 32767\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("GPT:Alternate GPT header not at the end of the disk.\n"), std::string::npos);
	EXPECT_NE(log.find("GPT: Use GNU Parted to correct GPT errors.\n"), std::string::npos);
}

TEST(PartitionEfi, LimitsSectorsAndNames)
{
	// 20 entries on a disk with 16 minors: partitions 1 to 15.
	std::vector<GptEntry> many;
	for (uint64_t i = 0; i < 20; i++)
		many.push_back({100 + 10 * i, 109 + 10 * i});
	auto s = gpt_disk(16384, 512, many).run("efi");
	auto v = parts_of(*s);
	ASSERT_EQ(v.size(), 15u);
	EXPECT_EQ(v.back().n, 15);

	// 4096-byte blocks: LBA 256 to 511 is sector 2048, 2048 sectors long.
	s = gpt_disk(65536, 4096, {{256, 511}}).run("efi");
	EXPECT_EQ(show(parts_of(*s)), " 1:2048+2048");

	// Names are cut to their low bytes; control bytes become "!".
	std::u16string name = {0x00E9, 0x0085, 0x4E2D, u'a'};
	s = gpt_disk(16384, 512, {{34, 99, name}}).run("efi");
	const unsigned char want[] = {0xE9, '!', '-', 'a', 0};
	EXPECT_EQ(std::memcmp(s->parts[1].volname, want, sizeof(want)), 0);
	std::u16string full(36, u'x');
	s = gpt_disk(16384, 512, {{34, 99, full}}).run("efi");
	EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(s->parts[1].volname)), 36u);
}

// ---- The other formats ----

Disk ics_disk(int32_t size2)
{
	Disk d(4096);
	d.le32(0, 100), d.le32(4, 50);
	d.le32(8, 200), d.le32(12, uint32_t(size2));
	d.text(200 * 512, "VarnoPart");
	uint32_t sum = 0x50617274;
	for (int i = 0; i < 508; i++)
		sum += d.img[i];
	d.le32(508, sum);
	return d;
}

void be32_sum_fix(Disk &d, uint64_t off, unsigned int words, uint64_t csum_off)
{
	uint32_t sum = 0;
	d.be32(csum_off, 0);
	for (unsigned int i = 0; i < words; i++) {
		const uint8_t *p = d.at(off + 4 * i);
		sum += uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
	}
	d.be32(csum_off, uint32_t(0 - sum));
}

Disk amiga_disk(int rdb_block)
{
	Disk d(4096);
	uint64_t r = uint64_t(rdb_block) * 512;
	d.text(r, "RDSK");
	d.be32(r + 4, 64);
	d.be32(r + 16, 512);
	d.be32(r + 28, 20);
	be32_sum_fix(d, r, 64, r + 8);
	uint64_t p = 20 * 512;
	d.text(p, "PART");
	d.be32(p + 4, 64);
	d.be32(p + 16, 0xFFFFFFFF);
	d.be32(p + 128 + 12, 2);  // surfaces
	d.be32(p + 128 + 16, 1);  // sectors per block
	d.be32(p + 128 + 20, 16); // blocks per track
	d.be32(p + 128 + 24, 2);  // reserved
	d.be32(p + 128 + 36, 10); // low cylinder
	d.be32(p + 128 + 40, 19); // high cylinder
	d.text(p + 128 + 64, "DOS");
	d.u8(p + 128 + 67, 1);
	be32_sum_fix(d, p, 64, p + 8);
	return d;
}

void atari_entry(Disk &d, uint64_t sector, uint64_t off, const char *id, uint32_t st, uint32_t siz)
{
	uint64_t e = sector * 512 + off;
	d.u8(e, 1);
	std::memcpy(d.at(e + 1), id, 3);
	d.be32(e + 4, st);
	d.be32(e + 8, siz);
}

// An entry of an Atari root sector or of an extended one: where it
// stands, its id, start and size.
struct AtariEntry {
	uint64_t sector, off;
	const char *id;
	uint32_t st, siz;
};

// A disk of 8192 sectors holding the entries.
Disk atari_disk(std::initializer_list<AtariEntry> entries)
{
	Disk d(8192);
	for (const AtariEntry &e : entries)
		atari_entry(d, e.sector, e.off, e.id, e.st, e.siz);
	return d;
}

Disk mac_disk(uint16_t block_size, uint32_t map_count)
{
	Disk d(8192);
	d.be16(0, 0x4552);
	d.be16(2, block_size);
	for (uint32_t slot = 1; slot <= 3; slot++) {
		uint64_t pos = uint64_t(slot) * block_size;
		d.be16(pos, 0x504D);
		d.be32(pos + 4, map_count);
		d.be32(pos + 8, 100 * slot);
		d.be32(pos + 12, 10);
	}
	return d;
}

Disk sun_disk(uint16_t nparts, uint16_t id2)
{
	Disk d(8192);
	d.be32(128, 1);
	d.be16(140, nparts);
	d.be16(142 + 8, id2);
	d.be32(188, 0x600DDEEE);
	d.be16(436, 4), d.be16(438, 8); // 32 sectors a cylinder
	d.be32(444, 0), d.be32(448, 64);
	d.be32(444 + 16, 0), d.be32(448 + 16, 4096);
	d.be16(508, 0xDABE);
	uint16_t x = 0;
	for (int i = 0; i < 255; i++)
		x ^= uint16_t(d.img[2 * i] << 8 | d.img[2 * i + 1]);
	d.be16(510, x);
	return d;
}

Disk sgi_disk(int used)
{
	Disk d(8192);
	d.be32(0, 0x0BE5A941);
	for (int i = 0; i < used; i++)
		d.be32(312 + 12 * i, 8), d.be32(316 + 12 * i, 100 + 10 * i);
	be32_sum_fix(d, 0, 128, 504);
	return d;
}

Disk osf_disk(uint16_t n)
{
	Disk d(8192);
	d.le32(64, 0x82564557);
	d.le32(64 + 132, 0x82564557);
	d.le16(64 + 138, n);
	d.le32(64 + 148, 10), d.le32(64 + 152, 100);
	d.le32(64 + 148 + 32, 20), d.le32(64 + 152 + 32, 200);
	return d;
}

Disk ultrix_disk(uint64_t sectors)
{
	Disk d(sectors);
	uint64_t l = 31 * 512 + 440;
	d.le32(l, 0x032957);
	d.le32(l + 4, 1);
	d.le32(l + 8, 10), d.le32(l + 12, 100);
	d.le32(l + 8 + 16, uint32_t(-1)), d.le32(l + 12 + 16, 200);
	return d;
}

Disk karma_disk(uint32_t size1)
{
	Disk d(8192);
	d.le16(510, 0xAB56);
	d.u8(270 + 4, 0x4D), d.le32(270 + 8, 100), d.le32(270 + 12, size1);
	d.u8(286 + 4, 0x4D), d.le32(286 + 8, 200), d.le32(286 + 12, 20);
	return d;
}

TEST(PartitionOtherFormats, Cases)
{
	struct Case {
		const char *what;
		const char *reader;
		Disk disk;
		int ret;
		const char *parts;
		const char *text; // the reader's line, or null
	} cases[] = {
		{"ICS: -1 is one sector, -10 with the mark hides one", "ics", ics_disk(-10), 1, " 1:100+50 2:201+9",
		 " [ICS] p1 p2\n"},
		{"ICS: check value wrong", "ics",
		 [] {
			 Disk d = ics_disk(5);
			 d.u8(20, 1);
			 return d;
		 }(),
		 0, "", nullptr},
		{"Amiga: RDB in block 3", "amiga", amiga_disk(3), 1, " 1:320+320",
		 " RDSK (512) p1 (DOS^A)(res 2 spb 1)\n"},
		{"Amiga: bad RDB checksum", "amiga",
		 [] {
			 Disk d = amiga_disk(0);
			 d.u8(100, 1);
			 return d;
		 }(),
		 0, "", nullptr},
		{"Amiga: trashed word at 0xdc ignored", "amiga",
		 [] {
			 Disk d = amiga_disk(0);
			 d.u8(0xDC, 7);
			 return d;
		 }(),
		 1, " 1:320+320", nullptr},
		{"Amiga: unreadable block 0", "amiga",
		 [] {
			 Disk d = amiga_disk(3);
			 d.bad = 0;
			 return d;
		 }(),
		 -1, "", nullptr},
		{"Atari: primary and XGM chain", "atari",
		 atari_disk({{0, 454, "GEM", 10, 100},
			     {0, 466, "XGM", 1000, 2000},
			     {1000, 454, "GEM", 5, 50},
			     {1000, 466, "XGM", 100, 100},
			     {1100, 454, "BGM", 5, 60}}),
		 1, " 1:10+100 2:1005+50 3:1105+60", " AHDI p1 XGM< p2 p3 >\n"},
		{"Atari: XGM chain looping", "atari",
		 atari_disk({{0, 454, "XGM", 1000, 2000}, {1000, 454, "GEM", 5, 50}, {1000, 466, "XGM", 0, 100}}),
		 1, " 1:1005+50 2:1005+50 3:1005+50 4:1005+50 5:1005+50 6:1005+50 7:1005+50 8:1005+50 9:1005+50 "
		    "10:1005+50 11:1005+50 12:1005+50 13:1005+50 14:1005+50 15:1005+50",
		 nullptr},
		{"Atari: ICD entries from 5", "atari",
		 atari_disk({{0, 454, "GEM", 10, 100}, {0, 342, "BGM", 200, 20}, {0, 354, "RAW", 300, 30}}),
		 1, " 1:10+100 5:200+20 6:300+30", " AHDI p1 ICD< p5 p6 >\n"},
		{"Atari: an entry past the disk is not plausible", "atari",
		 atari_disk({{0, 454, "GEM", 10, 0xFFFFFFF8}}),
		 0, "", nullptr},
		{"Mac: 512-byte blocks", "mac", mac_disk(512, 3), 1, " 1:100+10 2:200+10 3:300+10", " [mac] p1 p2 p3\n"},
		{"Mac: 2048-byte blocks", "mac", mac_disk(2048, 2), 1, " 1:400+40 2:800+40", nullptr},
		{"Mac: a count of 300", "mac", mac_disk(512, 300), 0, "", nullptr},
		{"Mac: a map entry across the sector's end", "mac", mac_disk(510, 3), 0, "", nullptr},
		{"Sun: VTOC whole-disk id", "sun", sun_disk(8, 5), 1, " 1:0+64 3:0+4096", nullptr},
		{"Sun: bad checksum", "sun",
		 [] {
			 Disk d = sun_disk(8, 5);
			 d.u8(3, 1);
			 return d;
		 }(),
		 0, "", nullptr},
		{"SGI: 16 slots on 16 minors", "sgi", sgi_disk(16), 1,
		 " 1:100+8 2:110+8 3:120+8 4:130+8 5:140+8 6:150+8 7:160+8 8:170+8 9:180+8 10:190+8 11:200+8 "
		 "12:210+8 13:220+8 14:230+8 15:240+8",
		 nullptr},
		{"SGI: bad sum", "sgi",
		 [] {
			 Disk d = sgi_disk(2);
			 d.u8(400, 1);
			 return d;
		 }(),
		 0, "", nullptr},
		{"OSF: valid", "osf", osf_disk(3), 1, " 1:100+10 3:200+20", " p1 p3\n"},
		{"OSF: 19 partitions", "osf", osf_disk(19), 0, "", nullptr},
		{"Ultrix: a disk of 32 sectors", "ultrix", ultrix_disk(32), 1, " 1:100+10 3:200+18446744073709551615",
		 nullptr},
		{"Ultrix: a disk of 31 sectors", "ultrix", Disk(31), -1, "", nullptr},
		{"Karma: first entry of size 0", "karma", karma_disk(0), 1, " 2:200+20", " p2\n"},
		{"Karma: no magic", "karma", Disk(64), 0, "", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto s = c.disk.run(c.reader);
		EXPECT_EQ(s->ret, c.ret);
		EXPECT_EQ(show(parts_of(*s)), c.parts);
		if (c.text) {
			EXPECT_STREQ(s->text, c.text);
		}
	}
}

TEST(PartitionOtherFormats, SunWholeDiskFlag)
{
	auto s = sun_disk(8, 5).run("sun");
	EXPECT_EQ(s->parts[3].flags, 2); // PART_FLAG_WHOLEDISK
	EXPECT_EQ(s->parts[1].flags, 0);
	// A VTOC of 9 parts: all eight slots, ids ignored.
	s = sun_disk(9, 5).run("sun");
	EXPECT_EQ(s->parts[3].flags, 0);
	EXPECT_EQ(show(parts_of(*s)), " 1:0+64 3:0+4096");
}

// The messages and bounds the table of cases does not show: a reader's
// log, a chain stopped at the limit, a map count cut to the limit.
TEST(PartitionOtherFormats, MessagesAndLimits)
{
	struct Case {
		const char *what;
		const char *reader;
		Disk disk;
		int ret;
		const char *parts;
		const char *log;
	};
	Disk mac20(8192);
	mac20.be16(0, 0x4552);
	mac20.be16(2, 512);
	for (uint32_t slot = 1; slot <= 20; slot++) {
		mac20.be16(slot * 512, 0x504D);
		mac20.be32(slot * 512 + 4, 20);
		mac20.be32(slot * 512 + 8, 100 * slot);
		mac20.be32(slot * 512 + 12, 10);
	}
	std::string mac15;
	for (int i = 1; i <= 15; i++)
		mac15 += " " + std::to_string(i) + ":" + std::to_string(100 * i) + "+10";
	const Case cases[] = {
		{"Atari: four empty primary entries", "atari", atari_disk({{0, 342, "GEM", 200, 20}}), 0, "", nullptr},
		{"Atari: a chain longer than the limit", "atari",
		 atari_disk({{0, 454, "XGM", 1000, 2000}, {1000, 454, "GEM", 5, 50}, {1000, 466, "XGM", 0, 100}}), 1,
		 " 1:1005+50 2:1005+50 3:1005+50 4:1005+50 5:1005+50 6:1005+50 7:1005+50 8:1005+50 9:1005+50 "
		 "10:1005+50 11:1005+50 12:1005+50 13:1005+50 14:1005+50 15:1005+50",
		 "\nMaximum number of partitions reached!\n"},
		{"Atari: a chain link not named XGM", "atari",
		 atari_disk({{0, 454, "XGM", 1000, 2000}, {1000, 454, "GEM", 5, 50}, {1000, 466, "BGM", 0, 100}}), 1,
		 " 1:1005+50", "\nID of extended partition is not XGM!\n"},
		{"Mac: a count of 20 on 16 minors", "mac", mac20, 1, mac15.c_str(), nullptr},
		{"Sun: a bad checksum is logged", "sun",
		 [] {
			 Disk d = sun_disk(8, 5);
			 d.u8(3, 1);
			 return d;
		 }(),
		 0, "", "Dev tblk0 Sun disklabel: Csum bad, label corrupted\n"},
		{"SGI: a bad sum is logged", "sgi",
		 [] {
			 Disk d = sgi_disk(2);
			 d.u8(400, 1);
			 return d;
		 }(),
		 0, "", "Dev tblk0 SGI disklabel: csum bad, label corrupted\n"},
		{"Amiga: an unreadable block 0 ends the search", "amiga",
		 [] {
			 Disk d = amiga_disk(3);
			 d.bad = 0;
			 return d;
		 }(),
		 -1, "", "Dev tblk0: unable to read RDB block 0\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto s = c.disk.run(c.reader);
		EXPECT_EQ(s->ret, c.ret);
		EXPECT_EQ(show(parts_of(*s)), c.parts);
		if (c.log) {
			EXPECT_NE(std::string(s->log).find(c.log), std::string::npos) << s->log;
		}
		if (c.reader == std::string("amiga")) {
			EXPECT_EQ(std::string(s->log).find("block 1"), std::string::npos) << s->log;
		}
	}
}

// ---- LDM ----

constexpr uint64_t LDM_BASE = 6144, LDM_START = 63;

void be64(Disk &d, uint64_t off, uint64_t v)
{
	d.be32(off, uint32_t(v >> 32));
	d.be32(off + 4, uint32_t(v));
}

void ldm_privhead(Disk &d, uint64_t sector, uint16_t minor = 11)
{
	uint64_t p = sector * 512;
	d.text(p, "PRIVHEAD");
	d.be16(p + 0x0C, 2);
	d.be16(p + 0x0E, minor);
	d.text(p + 0x30, "01234567-89ab-cdef-0123-456789ABCDEF");
	be64(d, p + 0x11B, LDM_START);
	be64(d, p + 0x123, 6000);
	be64(d, p + 0x12B, LDM_BASE);
	be64(d, p + 0x133, 2048);
}

void ldm_tocblock(Disk &d, uint64_t sector, const char *name1 = "config")
{
	uint64_t t = sector * 512;
	d.text(t, "TOCBLOCK");
	d.text(t + 0x24, name1);
	be64(d, t + 0x2E, 0x12);
	be64(d, t + 0x36, 1000);
	d.text(t + 0x46, "log");
	be64(d, t + 0x50, 1100);
	be64(d, t + 0x58, 100);
}

// The byte offset of VBLK slot n (128-byte slots from the sector after
// the VMDB).
uint64_t slot_at(int n) { return (LDM_BASE + 17 + 1 + n / 4) * 512 + 128 * (n % 4); }

void vblk_head(Disk &d, int n, uint8_t type, uint32_t len, uint16_t num = 1, uint16_t rec = 0, uint32_t group = 0)
{
	uint64_t v = slot_at(n);
	d.text(v, "VBLK");
	d.be32(v + 8, group);
	d.be16(v + 0x0C, rec);
	d.be16(v + 0x0E, num);
	d.u8(v + 0x13, type);
	d.be32(v + 0x14, len);
}

void vblk_partition(Disk &d, int n, uint8_t obj, uint8_t disk, uint16_t start, uint16_t size, uint16_t num = 1,
		    uint32_t group = 0)
{
	vblk_head(d, n, 0x33, 40, num, 0, group);
	uint64_t v = slot_at(n);
	const uint8_t fields[] = {1, obj, 2, 'P', '0'};
	std::memcpy(d.at(v + 0x18), fields, sizeof(fields));
	be64(d, v + 0x29, start); // 0x24 + r_name
	d.u8(v + 0x39, 2), d.be16(v + 0x3A, size);
	d.u8(v + 0x3C, 1), d.u8(v + 0x3D, 9); // parent
	d.u8(v + 0x3E, 1), d.u8(v + 0x3F, disk);
}

// A dynamic disk: an MBR entry of type 0x42, the three PRIVHEADs, four
// TOCBLOCKs, the VMDB and eight VBLK slots: this disk (object 5), two of
// its partitions in reverse start order, one of another disk, a third of
// its own split over two slots, and two unused slots.
Disk ldm_disk()
{
	Disk d(8192);
	mbr_slot(d, 0, 0, 0x42, 63, 8192 - 63);
	sign(d, 0);
	ldm_privhead(d, 6);
	ldm_privhead(d, LDM_BASE + 1856);
	ldm_privhead(d, LDM_BASE + 2047);
	for (uint64_t off : {1, 2, 2045, 2046})
		ldm_tocblock(d, LDM_BASE + off);
	uint64_t m = (LDM_BASE + 17) * 512;
	d.text(m, "VMDB");
	d.be32(m + 4, 12);
	d.be32(m + 8, 128);
	d.be32(m + 12, 512);
	d.be16(m + 0x10, 1);
	d.be16(m + 0x12, 4);
	d.be16(m + 0x14, 10);
	// This disk, version 4: its id as 16 raw bytes after the name.
	vblk_head(d, 0, 0x44, 52);
	const uint8_t disk_fields[] = {1, 5, 4, 'D', 'i', 's', 'k'};
	std::memcpy(d.at(slot_at(0) + 0x18), disk_fields, sizeof(disk_fields));
	const uint8_t id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
				0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	std::memcpy(d.at(slot_at(0) + 0x1F), id, 16);
	vblk_partition(d, 1, 10, 5, 1000, 100);
	vblk_partition(d, 2, 11, 5, 10, 50);
	vblk_partition(d, 3, 12, 6, 0, 10);
	vblk_partition(d, 4, 13, 5, 2000, 30, 2, 77);
	vblk_head(d, 5, 0, 0, 2, 1, 77);
	vblk_head(d, 6, 0, 0, 0);
	vblk_head(d, 7, 0, 0, 0);
	return d;
}

TEST(PartitionLdm, Cases)
{
	const BentCase cases[] = {
		{"valid", [](Disk &) {}, 1, " 1:73+50 2:1063+100 3:2063+30", nullptr},
		{"no entry of type 0x42", [](Disk &d) { d.u8(446 + 4, 0x07); }, 0, "", nullptr},
		{"a corrupt third PRIVHEAD is tolerated", [](Disk &d) { d.u8((LDM_BASE + 2047) * 512, 'X'); }, 1,
		 " 1:73+50 2:1063+100 3:2063+30", "Cannot find PRIVHEAD 3."},
		{"a corrupt second PRIVHEAD", [](Disk &d) { d.u8((LDM_BASE + 1856) * 512, 'X'); }, -1, "",
		 "ldm_validate_privheads(): Cannot find PRIVHEAD 2.\n"},
		{"PRIVHEAD version 2.10", [](Disk &d) { ldm_privhead(d, 6, 10); }, -1, "",
		 "Expected PRIVHEAD version 2.11 or 2.12, got 2.10. Aborting."},
		{"a bad GUID", [](Disk &d) { d.u8(6 * 512 + 0x30 + 3, 'g'); }, -1, "", "PRIVHEAD contains an invalid GUID."},
		{"a database size that wraps", [](Disk &d) { be64(d, 6 * 512 + 0x133, ~0ULL - 100); }, -1, "",
		 "Database extends beyond the end of the disk."},
		{"PRIVHEADs that differ",
		 [](Disk &d) { be64(d, (LDM_BASE + 1856) * 512 + 0x123, 5000); }, -1, "",
		 "Primary and backup PRIVHEADs don't match."},
		{"one TOCBLOCK of four",
		 [](Disk &d) {
			 for (uint64_t off : {1, 2, 2045})
				 d.u8((LDM_BASE + off) * 512, 'X');
		 },
		 1, " 1:73+50 2:1063+100 3:2063+30", "Cannot find TOCBLOCK, database may be corrupt."},
		{"a TOCBLOCK naming its bitmap conf",
		 [](Disk &d) {
			 std::memset(d.at((LDM_BASE + 1) * 512 + 0x24), 0, 10);
			 d.text((LDM_BASE + 1) * 512 + 0x24, "conf");
		 },
		 1, " 1:73+50 2:1063+100 3:2063+30", "TOCBLOCK's first bitmap is 'conf', should be 'config'."},
		{"two TOCBLOCKs that differ", [](Disk &d) { be64(d, (LDM_BASE + 2) * 512 + 0x58, 99); }, -1, "",
		 "TOCBLOCKs 0 and 1 do not match."},
		{"bitmaps out of range",
		 [](Disk &d) {
			 for (uint64_t off : {1, 2, 2045, 2046})
				 be64(d, (LDM_BASE + off) * 512 + 0x36, ~0ULL);
		 },
		 -1, "", "The bitmaps are out of range.  Giving up."},
		{"a database not consistent", [](Disk &d) { d.be16((LDM_BASE + 17) * 512 + 0x10, 2); }, -1, "",
		 "Database is not in a consistent state.  Aborting."},
		{"a VBLK size of 0", [](Disk &d) { d.be32((LDM_BASE + 17) * 512 + 8, 0); }, -1, "", "Illegal VBLK size"},
		{"a slot without the VBLK mark", [](Disk &d) { d.u8(slot_at(6), 'X'); }, -1, "",
		 "Expected to find a VBLK."},
		{"fragments 0 and 2 of three",
		 [](Disk &d) {
			 vblk_partition(d, 4, 13, 5, 2000, 30, 3, 77);
			 vblk_head(d, 5, 0, 0, 3, 2, 77);
		 },
		 -1, "", "VBLK group 77 is incomplete (0xfd)."},
		{"a duplicated fragment", [](Disk &d) { vblk_head(d, 5, 0x33, 40, 2, 0, 77); }, -1, "",
		 "Duplicate VBLK, part 0."},
		{"a fragment count above 4", [](Disk &d) { vblk_head(d, 5, 0, 0, 5, 1, 78); }, -1, "",
		 "A VBLK claims to have 5 parts."},
		{"an unknown record type", [](Disk &d) { d.u8(slot_at(3) + 0x13, 0x36); }, -1, "",
		 "Failed to parse VBLK 0xc (type: 0x36)."},
		{"a field running past the record", [](Disk &d) { d.u8(slot_at(1) + 0x3C, 200); }, -1, "",
		 "base (60) + buffer[base] (200) >= buflen (128)"},
		{"a name running past the record", [](Disk &d) { d.u8(slot_at(1) + 0x1A, 120); }, -1, "",
		 "VBLK header is corrupt."},
		{"this disk's id missing", [](Disk &d) { d.u8(slot_at(0) + 0x1F, 0); }, -1, "",
		 "Can't find the ID of this disk in the database."},
		{"a VBLK slot too small for its header",
		 [](Disk &d) {
			 // Slots of 8 bytes: each one's fragment count would lie in the
			 // next slot, and the last one's past the sector.
			 uint64_t m = (LDM_BASE + 17) * 512;
			 d.be32(m + 4, 128);
			 d.be32(m + 8, 8);
			 for (int i = 0; i < 64; i++)
				 std::memcpy(d.at((LDM_BASE + 18) * 512 + 8 * i), "VBLK\0\0\0\0", 8);
		 },
		 -1, "", "Illegal VBLK size"},
		{"a version 4 disk id running past its slot",
		 [](Disk &d) {
			 // The last slot of a sector: the name fills the slot, so the
			 // 16 id bytes after it would be read from beyond the sector.
			 std::memset(d.at(slot_at(3)), 0, 128);
			 vblk_head(d, 3, 0x44, 104 + 45);
			 const uint8_t fields[] = {1, 14, 101};
			 std::memcpy(d.at(slot_at(3) + 0x18), fields, sizeof(fields));
		 },
		 -1, "", "Failed to parse VBLK 0xe (type: 0x44)."},
		{"this disk with object id 0",
		 [](Disk &d) {
			 d.u8(slot_at(0) + 0x19, 0);
			 for (int n : {1, 2, 4})
				 d.u8(slot_at(n) + 0x3F, 0);
		 },
		 1, " 1:73+50 2:1063+100 3:2063+30", nullptr},
	};
	// A found database lists its partitions.
	expect_bent_cases(ldm_disk(), "ldm", cases, [](const BentCase &c, const host_scan &s) {
		if (c.ret == 1) {
			EXPECT_STREQ(s.text, " [LDM] p1 p2 p3\n");
		}
	});
}

TEST(PartitionLdm, AFailedDatabaseLeavesTheMbrEntry)
{
	Disk d = ldm_disk();
	auto s = d.run("scan");
	EXPECT_EQ(show(parts_of(*s)), " 1:73+50 2:1063+100 3:2063+30");
	d.u8(slot_at(6), 'X');
	s = d.run("scan");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:63+8129");
}

// ---- The ordered scan ----

TEST(PartitionScan, ReadersInOrder)
{
	// A GPT disk: the GPT reader runs before the MBR reader sees 0xEE.
	auto s = gpt_disk(16384, 512, three_entries()).run("scan");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:34+1000 2:2048+2048 3:4096+4096");
	EXPECT_NE(std::string(s->log).find(" tblk0: p1 p2 p3\n"), std::string::npos) << s->log;

	// An MBR disk named sda.
	Disk m = mbr_with_logicals();
	m.name = "sda";
	s = m.run("scan");
	EXPECT_NE(std::string(s->log).find(" sda: sda1 sda2 < sda5 sda6 >\n"), std::string::npos) << s->log;

	// Nothing recognised.
	s = Disk(64).run("scan");
	EXPECT_EQ(s->ret, 0);
	EXPECT_NE(std::string(s->log).find(" tblk0: unknown partition table\n"), std::string::npos) << s->log;

	// An error from one reader, then a later one that recognises.
	Disk k = karma_disk(10);
	k.bad = 31;
	s = k.run("scan");
	EXPECT_EQ(s->ret, 1);
	EXPECT_EQ(show(parts_of(*s)), " 1:100+10 2:200+20");

	// An unreadable sector 0: every reader fails.
	Disk b(64);
	b.bad = 0;
	s = b.run("scan");
	EXPECT_EQ(s->ret, -1);
	EXPECT_NE(std::string(s->log).find(" unable to read partition table\n"), std::string::npos) << s->log;

	// A disk shorter than the Ultrix label: a read beyond the end.
	Disk e(16);
	s = e.run("scan");
	EXPECT_EQ(s->ret, -28); // -ENOSPC
}

} // namespace
