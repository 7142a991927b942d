// Swap entries and their page-table form; the swap header checks in both
// byte orders; the slot count continuation digits against the plain sum
// they stand for; the cluster lists of solid-state areas; the swap-in
// readahead window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varno/swapfile_rules.h>
#include <varno/swapops.h>

namespace {

using namespace swapfile_rules;

// ---- Swap entries ---------------------------------------------------------

TEST(swap_entry, type_and_offset_survive_both_forms)
{
	struct Case {
		unsigned int type;
		unsigned long offset;
	} cases[] = {
		{0, 1}, {1, 0}, {28, 12345}, {5, MAX_SWAP_PTE_OFFSET}, {SWP_HWPOISON, 77}, {SWP_MIGRATION_WRITE, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		const swp_entry_t e = swp_entry(c.type, c.offset);
		EXPECT_EQ(swp_type(e), c.type);
		EXPECT_EQ(swp_offset(e), c.offset);
		EXPECT_EQ(e.val, (static_cast<unsigned long>(c.type) << 57) | c.offset);
		const pte_t pte = swp_entry_to_pte(e);
		EXPECT_EQ(pte.pte & 1, 0u) << "present bit";
		EXPECT_EQ(pte.pte & 0x40, 0u) << "file bit";
		EXPECT_EQ(pte.pte, (c.offset << 10) | (static_cast<unsigned long>(c.type) << 1));
		EXPECT_TRUE(pte_is_swap(pte) || e.val == 0);
		EXPECT_EQ(pte_to_swp_entry(pte).val, e.val);
		// The soft-dirty bit rides along without changing the entry.
		const pte_t dirty = pte_swp_mksoft_dirty(pte);
		EXPECT_TRUE(pte_swp_soft_dirty(dirty));
		EXPECT_EQ(pte_to_swp_entry(dirty).val, e.val);
		EXPECT_EQ(non_swap_entry(e), c.type >= 29);
	}
}

TEST(swap_entry, page_table_values_that_are_not_swap_entries)
{
	EXPECT_FALSE(pte_is_swap(pte_t{0}));
	EXPECT_FALSE(pte_is_swap(pte_t{0x1000 | 0x1}));	// present
	EXPECT_FALSE(pte_is_swap(pte_t{0x1000 | 0x100})); // protection none
	EXPECT_FALSE(pte_is_swap(pte_t{0x1000 | 0x200})); // NUMA hinting
	EXPECT_FALSE(pte_is_swap(pte_t{0x5000 | 0x40}));	// nonlinear file entry
	EXPECT_TRUE(pte_is_swap(pte_t{(9UL << 10) | (2UL << 1)}));
}

// ---- Swap header ----------------------------------------------------------

struct Header {
	std::vector<unsigned char> bytes = std::vector<unsigned char>(HEADER_SIZE, 0);
	bool swapped;

	explicit Header(bool other_order = false) : swapped(other_order)
	{
		memcpy(&bytes[HEADER_MAGIC_OFFSET], "SWAPSPACE2", 10);
		put(HEADER_VERSION_OFFSET, 1);
	}
	void put(unsigned int offset, unsigned int v)
	{
		if (swapped)
			v = __builtin_bswap32(v);
		memcpy(&bytes[offset], &v, 4);
	}
	Header &last_page(unsigned int v)
	{
		put(HEADER_LAST_PAGE_OFFSET, v);
		return *this;
	}
	Header &badpages(std::vector<unsigned int> list, unsigned int count_override = ~0u)
	{
		put(HEADER_NR_BADPAGES_OFFSET, count_override != ~0u ? count_override : static_cast<unsigned int>(list.size()));
		for (size_t i = 0; i < list.size(); i++)
			put(HEADER_BADPAGES_OFFSET + 4 * static_cast<unsigned int>(i), list[i]);
		return *this;
	}
};

TEST(swap_header, checks_in_both_byte_orders)
{
	struct Case {
		const char *name;
		Header header;
		unsigned long size_pages;
		bool regular_file;
		HeaderCheck want;
		unsigned long maxpages;
	};
	auto with_magic = [](Header h, const char *magic) {
		memcpy(&h.bytes[HEADER_MAGIC_OFFSET], magic, 10);
		return h;
	};
	auto with_version = [](Header h, unsigned int v) {
		h.put(HEADER_VERSION_OFFSET, v);
		return h;
	};
	for (bool other_order : {false, true}) {
		SCOPED_TRACE(other_order ? "other byte order" : "native byte order");
		Case cases[] = {
			{"plain", Header(other_order).last_page(1023), 1024, false, HeaderCheck::ok, 1024},
			{"size unknown", Header(other_order).last_page(99), 0, false, HeaderCheck::ok, 100},
			{"bad signature", with_magic(Header(other_order).last_page(10), "SWAP-SPACE"), 0, false,
			 HeaderCheck::bad_signature, 0},
			{"version 2", with_version(Header(other_order).last_page(10), 2), 0, false, HeaderCheck::bad_version,
			 0},
			{"shorter than the header says", Header(other_order).last_page(2047), 1024, false,
			 HeaderCheck::too_short, 2048},
			{"bad pages in a file", Header(other_order).last_page(100).badpages({5}), 0, true,
			 HeaderCheck::badpages_in_file, 101},
			{"bad pages on a device", Header(other_order).last_page(100).badpages({5, 9}), 0, false,
			 HeaderCheck::ok, 101},
			{"637 bad pages", Header(other_order).last_page(1000).badpages(std::vector<unsigned int>(637, 3)), 0,
			 false, HeaderCheck::ok, 1001},
			{"638 bad pages", Header(other_order).last_page(1000).badpages({}, 638), 0, false,
			 HeaderCheck::too_many_badpages, 0},
			{"last page wraps the count", Header(other_order).last_page(0xffffffff), 0, false, HeaderCheck::ok,
			 0xffffffffUL},
		};
		for (Case &c : cases) {
			SCOPED_TRACE(c.name);
			HeaderInfo info;
			EXPECT_EQ(check_swap_header(c.header.bytes.data(), c.size_pages, c.regular_file, &info), c.want);
			if (c.want == HeaderCheck::ok || c.want == HeaderCheck::too_short) {
				EXPECT_EQ(info.maxpages, c.maxpages);
			}
		}
	}
}

TEST(swap_header, other_byte_order_bad_page_list_reads_correctly)
{
	Header h(true);
	h.last_page(500).badpages({7, 300, 499});
	HeaderInfo info;
	ASSERT_EQ(check_swap_header(h.bytes.data(), 0, false, &info), HeaderCheck::ok);
	EXPECT_EQ(info.version, 1u);
	EXPECT_EQ(info.last_page, 500u);
	ASSERT_EQ(info.nr_badpages, 3u);
	EXPECT_EQ(badpage(h.bytes.data(), 0), 7u);
	EXPECT_EQ(badpage(h.bytes.data(), 1), 300u);
	EXPECT_EQ(badpage(h.bytes.data(), 2), 499u);
	// Entries past the count are left as they were.
	unsigned int untouched;
	memcpy(&untouched, &h.bytes[HEADER_BADPAGES_OFFSET + 12], 4);
	EXPECT_EQ(untouched, 0u);
}

// ---- Count continuation -----------------------------------------------------

struct Chain {
	bool present = false;
	std::vector<unsigned char> digits;
	bool has_chain() { return present; }
	unsigned long pages() { return digits.size(); }
	unsigned char &digit(unsigned long i) { return digits.at(i); }
};

// A slot's count as the kernel keeps it: the byte plus the chain, with a
// page added whenever the carry asks for one.
struct Slot {
	unsigned char byte = 1;
	Chain chain;

	unsigned long total() const
	{
		unsigned long sum = 0, weight = 63;
		bool carry = byte & CARRY;
		for (unsigned char d : chain.digits) {
			if (!carry)
				break;
			sum += weight * (d & 0x7f);
			weight *= 128;
			carry = d & CARRY;
		}
		return (byte & 0x7f) + sum;
	}
	void add_page() // as add_swap_count_continuation does
	{
		if (!chain.present) {
			chain.present = true;
		}
		if (chain_has_room(chain, byte))
			return;
		chain.digits.push_back(0);
	}
	void get()
	{
		for (;;) {
			if ((byte & ~CARRY) < SLOT_MAX) {
				byte++;
				return;
			}
			const Continued r = count_continued(chain, byte);
			ASSERT_NE(r, Continued::corrupt);
			if (r == Continued::done_with_carry) {
				byte = CARRY;
				return;
			}
			add_page();
		}
	}
	void put()
	{
		if (byte == CARRY) {
			const Continued r = count_continued(chain, byte);
			ASSERT_NE(r, Continued::corrupt);
			byte = r == Continued::done_with_carry ? (SLOT_MAX | CARRY) : SLOT_MAX;
			return;
		}
		byte--;
	}
};

TEST(count_continuation, the_63rd_reference_starts_the_first_digit)
{
	Slot s;
	for (int i = 1; i < 62; i++)
		s.get();
	EXPECT_EQ(s.byte, 62);
	s.get();
	EXPECT_EQ(s.byte, CARRY);
	ASSERT_EQ(s.chain.digits.size(), 1u);
	EXPECT_EQ(s.chain.digits[0], 1);
	EXPECT_EQ(s.total(), 63u);
	s.put();
	EXPECT_EQ(s.byte, SLOT_MAX);
	EXPECT_EQ(s.total(), 62u);
}

TEST(count_continuation, counts_up_and_down_through_two_pages)
{
	// 63 + 63 x 127 references need a second page.
	const unsigned long top = 63 + 63 * 127 + 200;
	Slot s;
	for (unsigned long n = 1; n < top; n++) {
		s.get();
		ASSERT_EQ(s.total(), n + 1) << "after get to " << n + 1;
	}
	EXPECT_EQ(s.chain.digits.size(), 2u);
	for (unsigned long n = top; n > 1; n--) {
		s.put();
		ASSERT_EQ(s.total(), n - 1) << "after put to " << n - 1;
	}
	EXPECT_EQ(s.byte, 1);
}

TEST(count_continuation, corrupt_chains_are_refused)
{
	Chain none;
	EXPECT_EQ(count_continued(none, CARRY), Continued::corrupt);
	EXPECT_EQ(count_continued(none, SLOT_MAX), Continued::needs_page);
	Chain zero{true, {0}};
	EXPECT_EQ(count_continued(zero, CARRY), Continued::corrupt);
	Chain full{true, {DIGIT_TOP | CARRY}};
	EXPECT_EQ(count_continued(full, SLOT_MAX | CARRY), Continued::corrupt);
	EXPECT_EQ(count_continued(zero, 17), Continued::corrupt);
}

// ---- Clusters ---------------------------------------------------------------

struct Area {
	std::vector<cluster> info;
	cluster free_head, free_tail;
	explicit Area(unsigned int n) : info(n)
	{
		cluster_set_null(free_head);
		cluster_set_null(free_tail);
		for (unsigned int i = 0; i < n; i++)
			cluster_mark_free(info.data(), list(), i);
	}
	cluster_list list() { return {free_head, free_tail}; }
	std::vector<unsigned int> free_order()
	{
		std::vector<unsigned int> out;
		if (cluster_is_null(free_head))
			return out;
		for (unsigned int i = free_head.data;; i = info[i].data) {
			out.push_back(i);
			if (i == free_tail.data)
				break;
		}
		return out;
	}
};

TEST(clusters, taking_and_freeing_moves_clusters_through_the_free_list)
{
	Area a(3);
	EXPECT_EQ(a.free_order(), (std::vector<unsigned int>{0, 1, 2}));
	// Only the head of the free list may be taken.
	EXPECT_FALSE(inc_cluster_use(a.info.data(), a.list(), 1 * CLUSTER_SLOTS));
	ASSERT_TRUE(inc_cluster_use(a.info.data(), a.list(), 0));
	ASSERT_TRUE(inc_cluster_use(a.info.data(), a.list(), 5));
	EXPECT_EQ(a.info[0].data, 2u);
	EXPECT_FALSE(cluster_is_free(a.info[0]));
	EXPECT_EQ(a.free_order(), (std::vector<unsigned int>{1, 2}));
	for (unsigned int c = 1; c <= 2; c++)
		ASSERT_TRUE(inc_cluster_use(a.info.data(), a.list(), c * CLUSTER_SLOTS + 7));
	EXPECT_TRUE(cluster_is_null(a.free_head));
	EXPECT_FALSE(dec_cluster_use(a.info.data(), 0));
	EXPECT_TRUE(dec_cluster_use(a.info.data(), 5));
	cluster_mark_free(a.info.data(), a.list(), 0);
	EXPECT_TRUE(dec_cluster_use(a.info.data(), 2 * CLUSTER_SLOTS + 7));
	cluster_mark_free(a.info.data(), a.list(), 2);
	EXPECT_EQ(a.free_order(), (std::vector<unsigned int>{0, 2}));
	EXPECT_EQ(cluster_list_del_first(a.info.data(), a.list()), 0u);
	EXPECT_EQ(cluster_list_del_first(a.info.data(), a.list()), 2u);
	EXPECT_TRUE(cluster_is_null(a.free_head) && cluster_is_null(a.free_tail));
}

// ---- Swap-in readahead window ---------------------------------------------------

TEST(swapin_window, sizes_by_hits_neighbours_and_the_previous_window)
{
	struct Step {
		unsigned int page_cluster, hits;
		unsigned long offset;
		unsigned int want;
	} steps[] = {
		{0, 5, 100, 1},	 // no readahead at all
		{3, 0, 100, 1},	 // no hits, not a neighbour
		{3, 0, 101, 2},	 // one above the last swap-in
		{3, 0, 100, 2},	 // one below
		{3, 1, 500, 4},	 // hits: at least 4
		{3, 5, 600, 8},	 // hits + 2 = 7 rounds to 8
		{3, 40, 700, 8}, // capped at 2^page_cluster
		{3, 0, 900, 4},	 // never below half the previous window
		{3, 0, 950, 2},
	};
	ReadaheadMemory memory{};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.offset);
		EXPECT_EQ(swapin_window(s.page_cluster, s.hits, s.offset, &memory), s.want);
	}
	unsigned long start, end;
	swapin_window_range(21, 8, &start, &end);
	EXPECT_EQ(start, 16u);
	EXPECT_EQ(end, 23u);
	swapin_window_range(3, 8, &start, &end);
	EXPECT_EQ(start, 1u) << "slot 0 is the header";
	EXPECT_EQ(end, 7u);
}

} // namespace
