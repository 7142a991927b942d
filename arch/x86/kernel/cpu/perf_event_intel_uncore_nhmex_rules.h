// The field arithmetic of the Nehalem-EX and Westmere-EX uncore boxes,
// apart from the boxes: the M-box's FVC register, whose four 3-bit fields
// belong to four equivalent events and whose common part all of them
// share, and the R-box's port sets, where two events of a pair may swap
// positions. Pure and allocation-free: the kernel's box code
// (perf_event_intel_uncore_nhmex.cpp) calls these, host tests table them.
#pragma once

#include <varno/types.h>

namespace nhmex_rules {

// ---- M-box FVC register -------------------------------------------------------------------

// Shared-register indexes of the M-box; 7 to 10 are the FVC fields 0 to 3.
inline constexpr int EXTRA_REG_NHMEX_M_FILTER = 0;
inline constexpr int EXTRA_REG_NHMEX_M_DSP = 1;
inline constexpr int EXTRA_REG_NHMEX_M_ISS = 2;
inline constexpr int EXTRA_REG_NHMEX_M_MAP = 3;
inline constexpr int EXTRA_REG_NHMEX_M_MSC_THR = 4;
inline constexpr int EXTRA_REG_NHMEX_M_PGT = 5;
inline constexpr int EXTRA_REG_NHMEX_M_PLD = 6;
inline constexpr int EXTRA_REG_NHMEX_M_ZDP_CTL_FVC = 7;
inline constexpr int NHMEX_M_FVC_FIELDS = 4;

// The event select of the four events that share the FVC register, and
// one step of it (inc_sel, config bits 9-13).
inline constexpr u64 NHMEX_M_FVC_INC_SEL_FIRST = 0xd;
inline constexpr u64 NHMEX_M_INC_SEL_STEP = 0x200;

// Where the fields sit: Nehalem-EX and Westmere-EX differ by one bit.
struct fvc_layout {
	u64 common; // the part every field's event shares
	int shift;  // bit of field 0; field n is 3 bits at shift + 3n
};
inline constexpr fvc_layout NHMEX_FVC = {0x8007ffULL, 11};
inline constexpr fvc_layout WSMEX_FVC = {0x1000fffULL, 12};

constexpr u64 fvc_field_mask(const fvc_layout &l, int field) { return 0x7ULL << (l.shift + 3 * field); }

// The value an event of field `from` has when moved to field `to`: its own
// field's bits shifted to the new field, plus the common part.
constexpr u64 fvc_move_value(const fvc_layout &l, u64 value, int from, int to)
{
	const u64 field = (value & fvc_field_mask(l, from)) >> (l.shift + 3 * from);
	return (field << (l.shift + 3 * to)) | (value & l.common);
}

// The event's config when moved from field `from` to field `to`: inc_sel
// follows the field.
constexpr u64 fvc_move_config(u64 config, int from, int to)
{
	return to >= from ? config + NHMEX_M_INC_SEL_STEP * static_cast<u64>(to - from)
			  : config - NHMEX_M_INC_SEL_STEP * static_cast<u64>(from - to);
}

// Whether an event's value may join the register as it stands: it must
// agree with the common part, and with field n when that field has users.
constexpr bool fvc_compatible(const fvc_layout &l, u64 reg_value, u64 value, int field, bool register_used,
			      bool field_used)
{
	if (!register_used)
		return true;
	u64 mask = l.common;
	if (field_used)
		mask |= fvc_field_mask(l, field);
	return ((reg_value ^ value) & mask) == 0;
}

// The register after an event of field n joined: its common part and
// field n come from the event's value.
constexpr u64 fvc_join(const fvc_layout &l, u64 reg_value, u64 value, int field)
{
	const u64 mask = l.common | fvc_field_mask(l, field);
	return (reg_value & ~mask) | (value & mask);
}

// Counts of users per FVC field, four 8-bit counts in one word.
constexpr int fvc_users(int ref, int field) { return (ref >> (8 * field)) & 0xff; }
constexpr int fvc_user_unit(int field) { return 1 << (8 * field); }

// The two slots an M-box event may hold: byte s of `idx` the shared index
// (0xff empty), bits 16s to 16s + 15 of `reg` the register.
inline constexpr int MBOX_SLOT_EMPTY = 0xff;
constexpr int mbox_slot_idx(int idx, int slot) { return (idx >> (8 * slot)) & 0xff; }
constexpr int mbox_set_slot_idx(int idx, int slot, int value)
{
	return (idx & ~(0xff << (8 * slot))) | (value << (8 * slot));
}
constexpr unsigned int mbox_slot_reg(unsigned int reg, int slot) { return (reg >> (16 * slot)) & 0xffff; }
constexpr unsigned int mbox_set_slot_reg(unsigned int reg, int slot, unsigned int msr)
{
	return (reg & ~(0xffffU << (16 * slot))) | (msr << (16 * slot));
}
// The 32-bit value of a slot, out of config1.
constexpr u64 mbox_slot_value(u64 config, int slot) { return (config >> (32 * slot)) & 0xffffffffULL; }

// The address-match filter: bit 63 of config2 turns it on; the match is
// the low 34 bits, the mask the 27 bits from bit 34.
inline constexpr u64 NHMEX_M_FILTER_EN = 1ULL << 63;
constexpr u64 mbox_filter_match(u64 filter) { return filter & ((1ULL << 34) - 1); }
constexpr u64 mbox_filter_mask(u64 filter) { return (filter >> 34) & ((1ULL << 27) - 1); }

// ---- R-box port sets ----------------------------------------------------------------------

inline constexpr int NHMEX_R_EVENTS = 24;
inline constexpr int NHMEX_R_SET_EVENTS = 6;
inline constexpr int NHMEX_R_SET_REGS = 5;
// The event select (config bits 1-5) and one step of it in the config.
constexpr int rbox_event(u64 config) { return static_cast<int>((config >> 1) & 0x1f); }
inline constexpr u64 NHMEX_R_EVENT_STEP = 2;

constexpr int rbox_set(int event) { return event / NHMEX_R_SET_EVENTS; }
constexpr int rbox_position(int event) { return event % NHMEX_R_SET_EVENTS; }
// Positions 2 and 3 share the QLX register: position p uses register p
// below 3, p - 1 above 2, plus 5 per set.
constexpr int rbox_shared_index(int event)
{
	const int p = rbox_position(event);
	return (p < 3 ? p : p - 1) + NHMEX_R_SET_REGS * rbox_set(event);
}
// The paired event, and the value moved to its position (the QLX bytes of
// positions 2 and 3 are bytes 0 and 1).
constexpr int rbox_pair(int event) { return event ^ 1; }
constexpr u64 rbox_move_value(u64 value, int from_event, int to_event)
{
	const int from = rbox_position(from_event), to = rbox_position(to_event);
	if (from == 2 && to == 3)
		return value << 8;
	if (from == 3 && to == 2)
		return value >> 8;
	return value;
}
constexpr u64 rbox_move_config(u64 config, int from_event, int to_event)
{
	return to_event > from_event ? config + NHMEX_R_EVENT_STEP : config - NHMEX_R_EVENT_STEP;
}
// The QLX byte of an event at position 2 or 3.
constexpr u64 rbox_qlx_byte(u64 value, int event) { return (value >> (8 * (rbox_position(event) - 2))) & 0xff; }

// The crossbar match registers of positions 4 and 5, per port.
constexpr unsigned int rbox_port(int event, int box) { return static_cast<unsigned int>(rbox_set(event) + 4 * box); }

// ---- B-box --------------------------------------------------------------------------------

// Whether a B-box event uses the match and mask registers: counter field
// c (config bits 6-7) and event e (bits 1-5).
constexpr bool bbox_uses_match(u64 config)
{
	const int c = static_cast<int>((config >> 6) & 0x3);
	const int e = static_cast<int>((config >> 1) & 0x1f);
	return (c == 0 && e <= 3) || (c == 1 && e <= 6) || (c == 2 && e == 4);
}

} // namespace nhmex_rules
