// What the AGP chipset drivers know of their bridges without touching
// them: the aperture-size tables as the chipsets encode them, the lookup
// of a register value in such a table, and the small decisions of the
// VIA, SiS and Intel bridge drivers. Freestanding, so that the host tests
// run the routines and tables the kernel runs.
#pragma once

#include <varno/types.h>

namespace agp_chipset_rules {

// One row of an aperture-size table: MB, GATT entries, GATT allocation
// order and the register encoding. The drivers' typed tables
// (aper_size_info_8 and the rest) are made from these rows.
struct size_row {
	int size;
	int num_entries;
	int page_order;
	u32 size_value;
};

// A driver's typed table of N entries, made from the first N rows.
template <typename Entry, int N>
struct size_table {
	Entry rows[N];
	static constexpr int count = N;
};

template <typename Entry, int N, int M>
constexpr size_table<Entry, N> make_size_table(const size_row (&rows)[M])
{
	static_assert(N <= M, "a table cannot be longer than its rows");
	size_table<Entry, N> t{};
	for (int i = 0; i < N; i++) {
		t.rows[i].size = rows[i].size;
		t.rows[i].num_entries = rows[i].num_entries;
		if constexpr (requires { t.rows[i].page_order; })
			t.rows[i].page_order = rows[i].page_order;
		if constexpr (requires { t.rows[i].size_value; })
			t.rows[i].size_value = static_cast<decltype(t.rows[i].size_value)>(rows[i].size_value);
	}
	return t;
}

// The index of the first of `count` entries that `match` accepts; -1
// when none does.
template <typename Entry, typename Match>
constexpr int find_size(const Entry *table, int count, Match match)
{
	for (int i = 0; i < count; i++)
		if (match(table[i]))
			return i;
	return -1;
}

template <typename Entry>
constexpr int find_size_value(const Entry *table, int count, u32 value)
{
	return find_size(table, count, [value](const Entry &e) { return static_cast<u32>(e.size_value) == value; });
}

template <typename Entry>
constexpr int find_size_mb(const Entry *table, int count, int mb)
{
	return find_size(table, count, [mb](const Entry &e) { return e.size == mb; });
}

// Records entry idx of the table as the bridge's current and previous
// size (what a fetch_size operation sets); its size in MB.
template <typename Bridge, typename Entry>
constexpr int take_size(Bridge *bridge, const Entry *table, int idx)
{
	Entry *entry = const_cast<Entry *>(&table[idx]);
	bridge->current_size = entry;
	bridge->previous_size = entry;
	bridge->aperture_size_idx = idx;
	return table[idx].size;
}

// The AMD64 northbridge GART's sizes, matched against the control
// register's bits 1-3 (value & 0xE).
inline constexpr size_row amd64_aperture_rows[] = {
	{32, 8192, 4, 0},     {64, 16384, 5, 2},    {128, 32768, 6, 4},	   {256, 65536, 7, 6},
	{512, 131072, 8, 8}, {1024, 262144, 9, 10}, {2048, 524288, 10, 12},
};
// The table the generic GATT allocator steps down when a table of the
// size found cannot be had.
inline constexpr size_row amd_8151_rows[] = {
	{2048, 524288, 9, 0x000}, {1024, 262144, 8, 0x400}, {512, 131072, 7, 0x600}, {256, 65536, 6, 0x700},
	{128, 32768, 5, 0x720},	  {64, 16384, 4, 0x730},    {32, 8192, 3, 0x738},
};
// The companion chips' aperture-size encodings, looked up by MB.
inline constexpr size_row nforce3_rows[] = {
	{512, 131072, 7, 0}, {256, 65536, 6, 8}, {128, 32768, 5, 12}, {64, 16384, 4, 14}, {32, 8192, 3, 15},
};
inline constexpr size_row uli_rows[] = {
	{256, 65536, 6, 10}, {128, 32768, 5, 9}, {64, 16384, 4, 8}, {32, 8192, 3, 7},
	{16, 4096, 2, 6},    {8, 2048, 1, 4},	 {4, 1024, 0, 3},
};

// VIA's AGP 2.x aperture-size byte (register 0x84).
inline constexpr size_row via_rows[] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 128}, {64, 16384, 4, 192}, {32, 8192, 3, 224}, {16, 4096, 2, 240},
	{8, 2048, 1, 248},  {4, 1024, 0, 252},	  {2, 512, 0, 254},    {1, 256, 0, 255},
};
// The AGP 3.0 layout of VIA bridges uses the generic AGP 3.0 table
// without its last (4 MB) entry.
inline constexpr int via_agp3_size_count = 10;

// SiS's aperture-size byte (register 0x94).
inline constexpr size_row sis_rows[] = {
	{256, 65536, 6, 99}, {128, 32768, 5, 83}, {64, 16384, 4, 67}, {32, 8192, 3, 51},
	{16, 4096, 2, 35},   {8, 2048, 1, 19},	  {4, 1024, 0, 3},
};

// Intel's aperture-size register (0xB4): the 440 family reads it as a
// word, the 8xx family as a byte, with the same values; the 830MP has only
// the four largest sizes; the i815 knows two, told apart by bit 3.
inline constexpr size_row intel_rows[] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
	{16, 4096, 2, 60},  {8, 2048, 1, 62},	 {4, 1024, 0, 63},
};
inline constexpr int intel_830mp_size_count = 4;
inline constexpr size_row intel_815_rows[] = {{64, 16384, 4, 0}, {32, 8192, 3, 8}};

// The apertures the integrated graphics' fake bridge can report.
inline constexpr size_row intel_fake_agp_rows[] = {
	{32, 8192, 3, 0}, {64, 16384, 4, 0}, {128, 32768, 5, 0}, {256, 65536, 6, 0}, {512, 131072, 7, 0},
};

// VIA: register 0xFD with bit 1 clear means the bridge runs the AGP 3.0
// register layout.
inline constexpr int via_agp3_mode_reg = 0xFD;
constexpr bool via_uses_agp3_layout(u8 mode_reg) { return !(mode_reg & 0x2); }
// A KT400 that reports itself as a KT266.
constexpr bool via_kt400_in_disguise(u16 device, u16 subsystem_device)
{
	return device == 0x3099 && subsystem_device == 0x3189;
}
// The GATT base word of the AGP 2.x layout: the table's page with the
// two enable bits.
constexpr u32 via_gatt_base_word(unsigned long gatt_bus_addr) { return static_cast<u32>((gatt_bus_addr & ~0xFFFUL) | 3); }

// SiS: the aperture byte matches an entry equal to it, or equal in bits
// 3-7 (firmware sets the low bits as it likes).
constexpr bool sis_size_matches(u32 entry_value, u8 reg)
{
	return entry_value == reg || (entry_value & 0xF8) == (reg & 0xF8u);
}
inline constexpr u16 sis_broken_chipsets[] = {0x0648, 0x0746};
// The delayed enable is used on the listed bridges, or on all when forced.
constexpr bool sis_needs_delayed_enable(u16 device, bool forced)
{
	if (forced)
		return true;
	for (u16 d : sis_broken_chipsets)
		if (d == device)
			return true;
	return false;
}
// The AGP 3.0 register layout: forced by spec 1, forbidden by spec 0,
// otherwise chosen for bridges of AGP 3.5 or later.
constexpr bool sis_uses_agp3_layout(int major, int minor, int spec)
{
	const bool v35 = major > 3 || (major == 3 && minor >= 5);
	return (v35 && spec != 0) || spec == 1;
}

// Intel i815: the GATT must lie below 512 MiB; the size byte keeps only
// bit 3.
constexpr bool intel_815_gatt_too_high(unsigned long gatt_bus_addr) { return gatt_bus_addr > 0x1FFFFFFFUL; }
constexpr u8 intel_815_size_value(u8 reg) { return reg & 0x8; }
// The i815's GATT base register keeps its top three bits.
constexpr u32 intel_815_gatt_base_word(u32 old, unsigned long gatt_bus_addr)
{
	return (old & 0xE0000000u) | static_cast<u32>(gatt_bus_addr);
}

} // namespace agp_chipset_rules
