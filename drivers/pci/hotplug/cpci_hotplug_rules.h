// CompactPCI hot-swap decisions over plain values: the bits of a board's
// Hot Swap Control and Status register, what one look at a slot found,
// and what a whole slot check tells the service thread. The CompactPCI
// core calls them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

namespace cpci_rules {

// HS_CSR: the 16-bit word at offset 2 of the hot-swap capability.
inline constexpr int HS_CSR_OFFSET = 2;
inline constexpr u16 HS_CSR_LOO = 0x0008; // the "may be removed" LED: 1 = on
inline constexpr u16 HS_CSR_EXT = 0x0040; // extraction request; write 1 to clear
inline constexpr u16 HS_CSR_INS = 0x0080; // insertion; write 1 to clear
// What a read answers when the board is gone.
inline constexpr u16 HS_CSR_ABSENT = 0xffff;

constexpr bool hs_csr_ins(u16 hs_csr) { return hs_csr & HS_CSR_INS; }
constexpr bool hs_csr_ext(u16 hs_csr) { return hs_csr & HS_CSR_EXT; }
constexpr bool hs_csr_loo(u16 hs_csr) { return hs_csr & HS_CSR_LOO; }

// The value that switches LOO on or off. Writing back what was read
// clears whichever of INS and EXT it holds, so neither is written here.
constexpr u16 hs_csr_set_loo(u16 hs_csr, bool on)
{
	const u16 keep = static_cast<u16>(hs_csr & ~(HS_CSR_INS | HS_CSR_EXT));
	return on ? static_cast<u16>(keep | HS_CSR_LOO) : static_cast<u16>(keep & ~HS_CSR_LOO);
}

// What one look at a slot found, in the order the check tests for it:
// a pending insertion (INS, cleared by the look), an extraction request
// (EXT), or, for a slot whose extraction is pending, a board that went
// away without being disabled (HS_CSR reads all ones).
enum class SlotEvent { none, inserted, extraction_requested, improperly_removed };

constexpr SlotEvent classify_slot(bool ins_cleared, bool ext, bool extracting, u16 hs_csr)
{
	if (ins_cleared)
		return SlotEvent::inserted;
	if (ext)
		return SlotEvent::extraction_requested;
	if (extracting && hs_csr == HS_CSR_ABSENT)
		return SlotEvent::improperly_removed;
	return SlotEvent::none;
}

// The result of a whole check: the number of extraction requests seen
// when anything was inserted or extracted; else 0 while an extraction is
// still pending, or -1 when nothing explains ENUM# (the thread then
// stops).
constexpr int check_slots_result(int inserted, int extracted, int extracting)
{
	if (inserted || extracted)
		return extracted;
	if (!extracting)
		return -1;
	return 0;
}

} // namespace cpci_rules
