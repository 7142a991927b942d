// Decisions of the BIOS PCI interrupt routing over plain values: whether
// bytes in the BIOS area hold a routing table, the nibble a router keeps a
// link's IRQ in, and the IRQ chosen for a pin by the penalty scheme. The
// x86 routing code applies them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

inline constexpr u32 PIRQ_SIGNATURE = 0x52495024; // "$PIR"
inline constexpr u16 PIRQ_VERSION = 0x0100;

// A table at `p` (with `avail` bytes readable from there) is accepted when
// it has the signature and version, a size that is a multiple of 16 and at
// least 32, fits, and all its bytes sum to 0.
constexpr bool pirq_table_valid(const u8 *p, unsigned long avail)
{
	if (avail < 32)
		return false;
	const u32 sig = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
	const u16 version = static_cast<u16>(p[4] | (p[5] << 8));
	const u16 size = static_cast<u16>(p[6] | (p[7] << 8));
	if (sig != PIRQ_SIGNATURE || version != PIRQ_VERSION || size % 16 || size < 32 || size > avail)
		return false;
	u8 sum = 0;
	for (unsigned int i = 0; i < size; i++)
		sum = static_cast<u8>(sum + p[i]);
	return sum == 0;
}

// Nibble n of the bytes starting at a router register: byte n / 2, the low
// half for even n.
constexpr unsigned int pirq_nibble_offset(unsigned int nr) { return nr >> 1; }
constexpr u8 pirq_nibble_get(u8 byte, unsigned int nr) { return (nr & 1) ? byte >> 4 : byte & 0xf; }
constexpr u8 pirq_nibble_put(u8 byte, unsigned int nr, u8 val)
{
	const unsigned int shift = (nr & 1) * 4;
	return static_cast<u8>((byte & ~(0xf << shift)) | ((val & 0xf) << shift));
}

// The IRQ offered for a pin: from `candidate` (0 for none), the first of
// the IRQs 0-15 in `mask` whose penalty is strictly lower than the current
// choice's and that `usable` accepts; ties keep the lower IRQ.
template <typename Usable>
constexpr int pirq_choose_irq(int candidate, u16 mask, const int *penalty, Usable usable)
{
	for (int i = 0; i < 16; i++) {
		if (!(mask & (1 << i)))
			continue;
		if (penalty[i] < penalty[candidate] && usable(i))
			candidate = i;
	}
	return candidate;
}
