// The MSI, VPD and BIOS-routing decisions over plain values: the mask of
// an MSI block's vectors, MSI-X entry lists, tag and keyword walks over
// vital product data (bad tags, lengths past the end), the "$PIR" table
// checks, router nibbles and the penalty choice of an IRQ.
#include <gtest/gtest.h>

#include <asm/pci_irq_rules.h>
#include <varno/msi_rules.h>
#include <varno/vpd_rules.h>

#include <vector>

namespace {

TEST(MsiVectorMask, ByCapableField)
{
	const struct {
		unsigned int x;
		u32 mask;
	} rows[] = {{0, 0x1}, {1, 0x3}, {2, 0xf}, {3, 0xff}, {4, 0xffff}, {5, 0xffffffff}, {6, 0xffffffff}, {7, 0xffffffff}};
	for (const auto &r : rows)
		EXPECT_EQ(msi_vector_mask(r.x), r.mask) << r.x;
}

struct entry {
	u32 vector;
	u16 entry;
};

TEST(MsixEntries, IndexesInTableAndDistinct)
{
	const entry ok[] = {{0, 0}, {0, 3}, {0, 1}};
	const entry dup[] = {{0, 0}, {0, 3}, {0, 3}};
	const entry past[] = {{0, 0}, {0, 4}};
	EXPECT_TRUE(msix_entries_valid(ok, 3, 4));
	EXPECT_FALSE(msix_entries_valid(dup, 3, 4));
	EXPECT_FALSE(msix_entries_valid(past, 2, 4));
	EXPECT_TRUE(msix_entries_valid(past, 2, 5));
	EXPECT_TRUE(msix_entries_valid(ok, 0, 0));
}

// An identifier string, a read-only resource with two fields, the end.
const std::vector<u8> vpd_image = {
	0x82, 0x04, 0x00, 'c', 'a', 'r', 'd',				       // identifier string
	0x90, 0x0b, 0x00, 'P', 'N', 0x03, '1', '2', '3', 'S', 'N', 0x02, 'a', 'b', // read-only data
	0x78,								       // end
};

TEST(VpdFindTag, LargeAndSmallTags)
{
	const u8 *b = vpd_image.data();
	const unsigned int len = static_cast<unsigned int>(vpd_image.size());
	EXPECT_EQ(vpd_find_tag(b, 0, len, PCI_VPD_LRDT_ID_STRING), 0);
	EXPECT_EQ(vpd_find_tag(b, 0, len, PCI_VPD_LRDT_RO_DATA), 7);
	EXPECT_EQ(vpd_find_tag(b, 0, len, PCI_VPD_STIN_END), 21);
	EXPECT_EQ(vpd_find_tag(b, 0, len, PCI_VPD_LRDT_RW_DATA), -ENOENT);
	// From the second tag on, the first is not seen.
	EXPECT_EQ(vpd_find_tag(b, 7, len, PCI_VPD_LRDT_ID_STRING), -ENOENT);
}

TEST(VpdFindTag, EndsAtTheEndTagAndNeverReadsPast)
{
	const u8 end_first[] = {0x78, 0x90, 0x00, 0x00};
	EXPECT_EQ(vpd_find_tag(end_first, 0, 4, PCI_VPD_LRDT_RO_DATA), -ENOENT);
	// A large header cut short by the length ends the walk.
	const u8 cut[] = {0x82, 0x10};
	EXPECT_EQ(vpd_find_tag(cut, 0, 2, 0x82), -ENOENT);
	// A large resource whose length runs past the buffer: the next tag
	// would lie beyond it, so nothing more is found.
	const u8 overlong[] = {0x82, 0xff, 0xff, 0x90, 0x00, 0x00};
	EXPECT_EQ(vpd_find_tag(overlong, 0, 6, PCI_VPD_LRDT_RO_DATA), -ENOENT);
	// A small tag other than the end is stepped over by its length.
	const u8 small[] = {0x22, 0xaa, 0xbb, 0x90, 0x00, 0x00};
	EXPECT_EQ(vpd_find_tag(small, 0, 6, PCI_VPD_LRDT_RO_DATA), 3);
	EXPECT_EQ(vpd_find_tag(small, 0, 6, 0x20), 0);
	EXPECT_EQ(vpd_find_tag(small, 0, 0, 0x20), -ENOENT);
}

TEST(VpdFindKeyword, WithinTheResource)
{
	const u8 *b = vpd_image.data();
	const unsigned int ro = 7 + PCI_VPD_LRDT_TAG_SIZE;
	const unsigned int ro_len = pci_vpd_lrdt_size(&b[7]);
	EXPECT_EQ(vpd_find_info_keyword(b, ro, ro_len, "PN"), 10);
	EXPECT_EQ(vpd_find_info_keyword(b, ro, ro_len, "SN"), 16);
	EXPECT_EQ(vpd_find_info_keyword(b, ro, ro_len, "EC"), -ENOENT);
	// A field header that does not fit in the range is not read.
	EXPECT_EQ(vpd_find_info_keyword(b, ro, 2, "PN"), -ENOENT);
	EXPECT_EQ(vpd_find_info_keyword(b, ro, 3, "PN"), 10);
	// A field length past the range ends the walk.
	const u8 overlong[] = {'P', 'N', 0xff, 'S', 'N', 0x00};
	EXPECT_EQ(vpd_find_info_keyword(overlong, 0, 6, "SN"), -ENOENT);
}

// A table of `size` bytes with one slot per 16 past the header, its
// checksum making the sum 0.
std::vector<u8> pirq_table(u16 size, u16 version = 0x0100)
{
	std::vector<u8> t(size < 32 ? 32 : size, 0);
	t[0] = '$';
	t[1] = 'P';
	t[2] = 'I';
	t[3] = 'R';
	t[4] = version & 0xff;
	t[5] = version >> 8;
	t[6] = size & 0xff;
	t[7] = size >> 8;
	t[8] = 0;
	t[9] = 0x08;
	u8 sum = 0;
	for (unsigned int i = 0; i < t.size() && i < size; i++)
		sum = static_cast<u8>(sum + t[i]);
	t[31] = static_cast<u8>(-sum);
	return t;
}

TEST(PirqTable, Checks)
{
	EXPECT_TRUE(pirq_table_valid(pirq_table(32).data(), 32));
	EXPECT_TRUE(pirq_table_valid(pirq_table(48).data(), 64));
	EXPECT_FALSE(pirq_table_valid(pirq_table(40).data(), 64));
	EXPECT_FALSE(pirq_table_valid(pirq_table(32, 0x0101).data(), 32));
	EXPECT_FALSE(pirq_table_valid(pirq_table(16).data(), 32));
	// Larger than what is left of the area.
	EXPECT_FALSE(pirq_table_valid(pirq_table(48).data(), 32));
	std::vector<u8> bad_sum = pirq_table(32);
	bad_sum[20]++;
	EXPECT_FALSE(pirq_table_valid(bad_sum.data(), 32));
	std::vector<u8> bad_sig = pirq_table(32);
	bad_sig[0] = '#';
	EXPECT_FALSE(pirq_table_valid(bad_sig.data(), 32));
	EXPECT_FALSE(pirq_table_valid(pirq_table(32).data(), 31));
}

TEST(PirqNibble, ByNumber)
{
	EXPECT_EQ(pirq_nibble_offset(0), 0u);
	EXPECT_EQ(pirq_nibble_offset(5), 2u);
	EXPECT_EQ(pirq_nibble_get(0xa5, 0), 0x5);
	EXPECT_EQ(pirq_nibble_get(0xa5, 1), 0xa);
	EXPECT_EQ(pirq_nibble_put(0xa5, 0, 0x3), 0xa3);
	EXPECT_EQ(pirq_nibble_put(0xa5, 3, 0xc), 0xc5);
	EXPECT_EQ(pirq_nibble_put(0xa5, 1, 0x1f), 0xf5);
}

TEST(PirqChoose, LowestPenaltyFirstOnTies)
{
	int penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000, 0, 0, 7, 7, 1000, 100000, 100000, 100000};
	auto all = [](int) { return true; };
	EXPECT_EQ(pirq_choose_irq(0, 0x0c00, penalty, all), 10);
	penalty[10] = 8;
	EXPECT_EQ(pirq_choose_irq(0, 0x0c00, penalty, all), 11);
	// An IRQ that cannot be shared is passed over.
	EXPECT_EQ(pirq_choose_irq(0, 0x0c00, penalty, [](int i) { return i != 11; }), 10);
	// Nothing better than IRQ 0 in the mask: none.
	EXPECT_EQ(pirq_choose_irq(0, 0x0000, penalty, all), 0);
	EXPECT_EQ(pirq_choose_irq(0, 0x0001, penalty, all), 0);
}

} // namespace
