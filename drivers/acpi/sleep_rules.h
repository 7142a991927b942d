// The arithmetic of system sleep that needs no hardware: which S-state a
// system suspend state asks for, how an NVS range is cut into pieces that
// never cross a page, where a PCI reset register points, and how a word
// written to /proc/acpi/wakeup picks a device.
#pragma once

#include <varno/types.h>

namespace acpi_sleep_rules {

// The system-sleep core's states (PM_SUSPEND_*).
inline constexpr int SUSPEND_ON = 0;
inline constexpr int SUSPEND_FREEZE = 1;
inline constexpr int SUSPEND_STANDBY = 2;
inline constexpr int SUSPEND_MEM = 3;
inline constexpr int SUSPEND_MAX = 4;

// S0 to S5.
inline constexpr u32 S_STATE_COUNT = 6;

// The S-state of a system suspend state; S0 for anything unknown.
constexpr u32 suspend_state_to_s(int state)
{
	switch (state) {
	case SUSPEND_STANDBY:
		return 1;
	case SUSPEND_MEM:
		return 3;
	case SUSPEND_MAX:
		return 5;
	default:
		return 0;
	}
}

// Only on, standby and suspend-to-RAM can be valid.
constexpr bool suspend_state_considered(int state)
{
	return state == SUSPEND_ON || state == SUSPEND_STANDBY || state == SUSPEND_MEM;
}

inline constexpr u64 NVS_PAGE_SIZE = 4096;

// Calls piece(start, size) for each piece of [start, start + size) that
// ends at a page boundary or at the end; stops with the first false and
// returns it.
template <typename Piece>
constexpr bool for_each_nvs_piece(u64 start, u64 size, Piece &&piece)
{
	while (size > 0) {
		const u64 room = NVS_PAGE_SIZE - (start & (NVS_PAGE_SIZE - 1));
		const u64 n = size < room ? size : room;
		if (!piece(start, n))
			return false;
		start += n;
		size -= n;
	}
	return true;
}

// The FADT's reset register may be used: revision 2 or later and flags
// bit 10.
inline constexpr u32 FADT_RESET_REGISTER_SUPPORTED = 1u << 10;
constexpr bool reset_register_usable(u8 fadt_revision, u32 fadt_flags)
{
	return fadt_revision >= 2 && (fadt_flags & FADT_RESET_REGISTER_SUPPORTED);
}

// Where a reset register in PCI configuration space points on bus 0.
struct pci_reset_target {
	u8 device;
	u8 function;
	u16 offset;
};

constexpr pci_reset_target pci_reset_target_of(u64 address)
{
	return {static_cast<u8>((address >> 32) & 0xffff), static_cast<u8>((address >> 16) & 0x7),
		static_cast<u16>(address & 0xffff)};
}

// The devfn byte of a device and function.
constexpr u32 devfn_of(u8 device, u8 function)
{
	return (static_cast<u32>(device & 0x1f) << 3) | (function & 0x7);
}

// The first word of a write to /proc/acpi/wakeup: of at most the first
// four bytes, leading blanks skipped, up to the next blank. out has room
// for 5 bytes; returns the bytes of the write used (at most 4).
constexpr size_t wakeup_write_word(const char *buf, size_t len, char out[5])
{
	const size_t used = len < 4 ? len : 4;
	size_t i = 0;
	while (i < used && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n'))
		i++;
	size_t n = 0;
	while (i < used && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n' && buf[i] != '\0')
		out[n++] = buf[i++];
	out[n] = '\0';
	return used;
}

// A bus id matches the word over at most four characters.
constexpr bool wakeup_word_matches(const char *word, const char *bus_id)
{
	if (!word[0])
		return false;
	for (int i = 0; i < 4; i++) {
		if (word[i] != bus_id[i])
			return false;
		if (!word[i])
			return true;
	}
	return true;
}

} // namespace acpi_sleep_rules
