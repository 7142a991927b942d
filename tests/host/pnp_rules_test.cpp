// The PnP layer's rules: id matching and the stored and ACPI id forms,
// the compressed EISA id, the option flag word and names, the sysfs page
// accumulator, the IRQ and DMA lists of "options" and the grammar of the
// "resources" commands.
#include <gtest/gtest.h>

#include <string>

#include <varno/pnp_rules.h>

namespace {

using namespace pnp_rules;

TEST(pnp_rules, id_matching_is_exact_on_vendor_and_caseless_or_wild_on_digits)
{
	struct Case {
		const char *stored, *table;
		bool match;
	} cases[] = {
		{"PNP0c01", "PNP0c01", true}, {"PNP0c01", "PNP0C01", true}, {"PNP0c02", "PNP0CXX", true},
		{"PNP0c01", "pnp0c01", false}, {"PNP0c01", "PNP0c02", false}, {"PNPXXXX", "PNP0501", true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(id_matches(c.stored, c.table), c.match) << c.stored << " " << c.table;
}

TEST(pnp_rules, table_text_must_be_seven_characters_and_anydevs_matches_all)
{
	EXPECT_TRUE(id_text_usable("PNP0c01"));
	EXPECT_FALSE(id_text_usable("PNP0c0"));
	EXPECT_FALSE(id_text_usable("PNP0c011"));
	EXPECT_FALSE(id_text_usable(nullptr));
	EXPECT_TRUE(id_text_matches_any("ANYDEVS"));
	EXPECT_FALSE(id_text_matches_any("ANYDEVX"));
}

TEST(pnp_rules, stored_ids_lower_case_the_digits_only)
{
	char out[8];
	store_id(out, "PNP0C0F");
	EXPECT_STREQ(out, "PNP0c0f");
}

TEST(pnp_rules, acpi_pnp_ids_need_upper_case_hex_digits)
{
	EXPECT_TRUE(is_acpi_pnp_id("PNP0303"));
	EXPECT_TRUE(is_acpi_pnp_id("PNP0C0F"));
	EXPECT_FALSE(is_acpi_pnp_id("PNP030b"));
	EXPECT_FALSE(is_acpi_pnp_id("pNP0303"));
	EXPECT_FALSE(is_acpi_pnp_id("PNP03031"));
	EXPECT_FALSE(is_acpi_pnp_id("ACPI0003"));
	EXPECT_FALSE(is_acpi_pnp_id("PNP0G03"));
}

TEST(pnp_rules, acpi_pnp_list_entries_take_hex_digits_with_x_as_wildcard)
{
	struct Case {
		const char *entry, *id;
		bool match;
	} cases[] = {
		{"WACFXXX", "WACF004", true}, {"WACFXXX", "WACF00-", false}, {"WACFXXX", "WACF00G", false},
		{"PNP0c02", "PNP0C02", true}, {"PNP0c02", "PNP0c02", true},  {"PNP0c02", "pnp0c02", false},
		{"PNP0501", "PNP050", false}, {"WACFXXX", "WACF2200", false}, {"PNP0501", "PNP05011", false},
		{"WACFXXX", "WACF220", true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(acpi_pnp_id_can_match(c.id) && acpi_pnp_entry_takes(c.entry, c.id), c.match) << c.entry << " " << c.id;
}

TEST(pnp_rules, an_id_no_list_entry_can_take_is_refused_before_the_list_is_searched)
{
	struct Case {
		const char *id;
		bool can_match;
	} cases[] = {
		{"PNP0C02", true}, {"PNP0c02", true}, {"WACF220", true}, {"pnp0c02", true},
		{"PNP050", false}, {"PNP05011", false}, {"WACF00G", false}, {"WACF00-", false}, {nullptr, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(acpi_pnp_id_can_match(c.id), c.can_match) << (c.id ? c.id : "(null)");
	// Past that check, an entry decides alone; a lower-case vendor never
	// equals the list's upper-case one.
	EXPECT_FALSE(acpi_pnp_entry_takes("PNP0c02", "pnp0c02"));
	EXPECT_TRUE(acpi_pnp_entry_takes("WACFXXX", "WACF220"));
}

TEST(pnp_rules, eisa_id_decodes_big_endian_letters_and_hex_digits)
{
	char out[8];
	// "PNP0501" compressed: letters P=0x10, N=0x0e, P=0x10, then 0x0501,
	// stored little-endian as the bytes 41 d0 05 01.
	eisa_id_to_string(0x0105d041, out);
	EXPECT_STREQ(out, "PNP0501");
	eisa_id_to_string(0x0c0cd041, out);
	EXPECT_STREQ(out, "PNP0c0c");
}

TEST(pnp_rules, option_flags_carry_set_and_priority)
{
	const unsigned f = dependent_option_flags(3, PRIORITY_ACCEPTABLE);
	EXPECT_TRUE(option_is_dependent(f));
	EXPECT_EQ(option_set(f), 3u);
	EXPECT_STREQ(priority_name(f), "acceptable");
	EXPECT_FALSE(option_is_dependent(0));
	EXPECT_STREQ(priority_name(dependent_option_flags(0, 0)), "preferred");
	EXPECT_STREQ(priority_name(dependent_option_flags(0, 2)), "functional");
	EXPECT_STREQ(priority_name(dependent_option_flags(0, 7)), "invalid");
	EXPECT_STREQ(resource_type_name(0x100), "io");
	EXPECT_STREQ(resource_type_name(0x1000), "bus");
	EXPECT_STREQ(resource_type_name(0x2000), "unknown");
}

TEST(pnp_rules, ranges_conflict_when_they_share_an_address)
{
	EXPECT_TRUE(ranged_conflict(0x10, 0x1f, 0x1f, 0x2f));
	EXPECT_FALSE(ranged_conflict(0x10, 0x1f, 0x20, 0x2f));
	EXPECT_TRUE(ranged_conflict(0x10, 0x1f, 0x00, 0x10));
}

TEST(pnp_rules, info_buffer_drops_the_first_piece_that_reaches_capacity_and_all_after)
{
	char page[16];
	pnp_info_buffer b{page, page, 0, sizeof(page), 0, 0};
	EXPECT_TRUE(info_take(b, 10));
	EXPECT_TRUE(info_take(b, 5));
	EXPECT_FALSE(info_take(b, 1)); // 16 reaches the capacity
	EXPECT_EQ(b.size, 15u);
	EXPECT_FALSE(info_take(b, 0));
	EXPECT_EQ(b.curr, page + 15);
}

TEST(pnp_rules, irq_list_shows_2_and_9_as_2_9_and_an_empty_map_as_none)
{
	unsigned long map[4] = {};
	char out[64];
	irq_list_text(map, out, sizeof(out));
	EXPECT_STREQ(out, "<none>");
	map[0] = (1UL << 2) | (1UL << 5) | (1UL << 9);
	irq_list_text(map, out, sizeof(out));
	EXPECT_STREQ(out, "2/9,5,2/9");
	map[0] = 1UL << 15;
	map[3] = 1UL << 63;
	irq_list_text(map, out, sizeof(out));
	EXPECT_STREQ(out, "15,255");
	char dma[16];
	dma_list_text(0x0a, dma, sizeof(dma));
	EXPECT_STREQ(dma, "1,3");
	dma_list_text(0, dma, sizeof(dma));
	EXPECT_STREQ(dma, "<none>");
}

TEST(pnp_rules, commands_match_by_prefix_after_blanks_ignoring_case)
{
	struct Case {
		const char *text;
		Command command;
	} cases[] = {
		{"disable", Command::disable},	{"  ACTIVATE\n", Command::activate}, {"fillme", Command::fill},
		{"auto", Command::auto_config}, {"clear", Command::clear},	     {"get", Command::get},
		{"set io 1", Command::set},	{"disabl", Command::unknown},	     {"", Command::unknown},
	};
	for (const Case &c : cases) {
		const char *rest = nullptr;
		EXPECT_EQ(parse_command(c.text, &rest), c.command) << c.text;
	}
}

std::string parse_all(const char *text)
{
	std::string out;
	SetEntry e{};
	const char *p = text;
	while (parse_set_entry(p, e))
		out += std::to_string(e.kind) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end) + " ";
	return out;
}

TEST(pnp_rules, set_entries_read_ranges_and_numbers_in_the_base_of_their_prefix)
{
	EXPECT_EQ(parse_all(" io 0x3f8-0x3ff irq 4"), "256:1016-1023 1024:4-4 ");
	EXPECT_EQ(parse_all(" io 0x300"), "256:768-768 ");
	EXPECT_EQ(parse_all(" mem 0xd0000 - 0xdffff dma 010 bus 0-7"), "512:851968-917503 2048:8-8 4096:0-7 ");
	// Reading stops at the first text that is not an entry.
	EXPECT_EQ(parse_all(" irq 5 junk irq 6"), "1024:5-5 ");
	EXPECT_EQ(parse_all(" irq"), "");
	EXPECT_EQ(parse_all(" io 0x10 -"), "");
}

TEST(pnp_rules, set_entries_refuse_reversed_ranges_and_numbers_past_64_bits)
{
	// A range whose end lies below its start ends the reading there.
	EXPECT_EQ(parse_all(" io 0x300-0x100"), "");
	EXPECT_EQ(parse_all(" irq 4 mem 0xe0000-0xd0000 irq 5"), "1024:4-4 ");
	EXPECT_EQ(parse_all(" io 0x300-0x300"), "256:768-768 ");
	// 2^64 - 1 still fits; one more digit does not, in any base.
	EXPECT_EQ(parse_all(" mem 0xffffffffffffffff"), "512:18446744073709551615-18446744073709551615 ");
	EXPECT_EQ(parse_all(" mem 0x10000000000000000"), "");
	EXPECT_EQ(parse_all(" irq 18446744073709551616"), "");
	EXPECT_EQ(parse_all(" io 0x10-0x10000000000000000"), "");
	EXPECT_EQ(parse_all(" dma 02000000000000000000000"), "");
}

TEST(pnp_rules, uncovered_parts_of_a_window_lie_below_and_above_the_resource)
{
	const UncoveredParts inner = uncovered_parts(0xe0000000, 0xefffffff, 0xe8000000, 0xe8ffffff);
	ASSERT_TRUE(inner.has_below());
	ASSERT_TRUE(inner.has_above());
	EXPECT_EQ(inner.below_start, 0xe0000000u);
	EXPECT_EQ(inner.below_end, 0xe7ffffffu);
	EXPECT_EQ(inner.above_start, 0xe9000000u);
	EXPECT_EQ(inner.above_end, 0xefffffffu);
	const UncoveredParts low = uncovered_parts(0xe0000000, 0xefffffff, 0xe0000000, 0xe7ffffff);
	EXPECT_FALSE(low.has_below());
	EXPECT_TRUE(low.has_above());
	const UncoveredParts wider = uncovered_parts(0xe0000000, 0xefffffff, 0xd0000000, 0xf0000000);
	EXPECT_FALSE(wider.has_below());
	EXPECT_FALSE(wider.has_above());
}

TEST(pnp_rules, preference_orders_cover_every_isa_irq_and_channel_once)
{
	unsigned seen_irq = 0, seen_dma = 0;
	for (u8 irq : irq_order)
		seen_irq |= 1u << irq;
	for (u8 ch : dma_order)
		seen_dma |= 1u << ch;
	EXPECT_EQ(seen_irq, 0xffffu);
	EXPECT_EQ(seen_dma, 0xffu);
	EXPECT_EQ(irq_order[0], 5);
	EXPECT_EQ(dma_order[0], 1);
}

} // namespace
