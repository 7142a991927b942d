// The pure rules of the Simple Firmware Interface tables: the length and
// checksum a table must have, where SYST may lie, how many entries a
// table holds and when a table matches a lookup. The kernel's discovery
// calls these; the host tests run them on made-up tables.
#pragma once

#include <varno/sfi.h>
#include <varno/types.h>

namespace sfi_rules {

constexpr u32 sfi_table_max_len = 0x100000; // 1 MiB
constexpr u32 syst_max_len = 4096;
constexpr u64 sfi_page_size = 4096;
constexpr u64 syst_search_begin = 0xE0000;
constexpr u64 syst_search_end = 0xFFFFF; // last byte
constexpr u64 syst_search_step = 16;
constexpr size_t syst_early_map_len = 32;
constexpr size_t acpi_header_len = 36;

// The 8-bit sum of len bytes.
constexpr u8 sfi_sum(const u8 *table, u32 len)
{
	u8 sum = 0;
	for (u32 i = 0; i < len; i++)
		sum = static_cast<u8>(sum + table[i]);
	return sum;
}

enum class Verdict { ok, bad_length, bad_checksum };

struct Verification {
	Verdict verdict;
	u8 stored;   // the checksum byte as found
	u8 expected; // the byte that would make the sum 0
};

// A table of len bytes at table. A length shorter than the header is as
// invalid as one above 1 MiB: its sum could not cover the checksum byte.
constexpr Verification sfi_verify(const u8 *table, u32 len)
{
	if (len < sizeof(struct sfi_table_header) || len > sfi_table_max_len)
		return {Verdict::bad_length, 0, 0};
	u8 sum = sfi_sum(table, len);
	u8 stored = table[__builtin_offsetof(struct sfi_table_header, csum)];
	if (sum)
		return {Verdict::bad_checksum, stored, static_cast<u8>(stored - sum)};
	return {Verdict::ok, stored, stored};
}

// Whether a SYST at pa of len bytes leaves the 4 KiB page it starts on:
// its start and its start + length must share the page.
constexpr bool syst_crosses_page(u64 pa, u32 len)
{
	return pa / sfi_page_size != (pa + len) / sfi_page_size;
}

// Whether the bytes [pa, pa + size) lie on the page of page_pa.
constexpr bool on_page(u64 page_pa, u64 pa, u64 size)
{
	u64 page = page_pa / sfi_page_size;
	return pa / sfi_page_size == page && (pa + (size ? size : 1) - 1) / sfi_page_size == page;
}

// Entries of entry_size after a header of header_len in a table of len.
constexpr size_t entry_count(u32 len, size_t header_len, size_t entry_size)
{
	return len < header_len ? 0 : (len - header_len) / entry_size;
}

constexpr bool same_chars(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return true;
}

// The first 4 characters of the signature, and the OEM id and OEM table
// id when the key gives them.
constexpr bool key_matches(const struct sfi_table_header *th, const struct sfi_table_key *key)
{
	return same_chars(th->sig, key->sig, SFI_SIGNATURE_SIZE) &&
	       (!key->oem_id || same_chars(th->oem_id, key->oem_id, SFI_OEM_ID_SIZE)) &&
	       (!key->oem_table_id || same_chars(th->oem_table_id, key->oem_table_id, SFI_OEM_TABLE_ID_SIZE));
}

enum class SystCandidate { none, too_long, outside_area, candidate };

// The SYST search at offset of a mapped area of area_len bytes: a
// "SYST" signature, a length of at most 4096 and, so that neither the
// header nor the sum is read past the mapping, header and table inside
// the area. Verification and the page rule follow for a candidate.
inline SystCandidate syst_candidate(const u8 *area, size_t area_len, size_t offset)
{
	if (offset + sizeof(struct sfi_table_header) > area_len)
		return SystCandidate::none;
	auto *th = reinterpret_cast<const struct sfi_table_header *>(area + offset);
	if (!same_chars(th->sig, SFI_SIG_SYST, SFI_SIGNATURE_SIZE))
		return SystCandidate::none;
	if (th->len > syst_max_len)
		return SystCandidate::too_long;
	if (offset + th->len > area_len)
		return SystCandidate::outside_area;
	return SystCandidate::candidate;
}

} // namespace sfi_rules
