// The serio bus's pure rules: the port identity, how a driver's id table
// matches it, and how the text written to a port's or driver's control
// files is compared with a keyword. drivers/input/serio/serio.cpp applies
// them; the host tests check them as tables.
#pragma once

#include <varno/types.h>

// The identity of a port and the key of a driver's id table (4 bytes).
struct serio_device_id {
	u8 type;
	u8 extra;
	u8 id;
	u8 proto;
};
static_assert(sizeof(serio_device_id) == 4);
static_assert(__builtin_offsetof(serio_device_id, extra) == 1);
static_assert(__builtin_offsetof(serio_device_id, id) == 2);
static_assert(__builtin_offsetof(serio_device_id, proto) == 3);

// An id-table field of this value matches anything.
inline constexpr u8 SERIO_ANY = 0xff;

// Port types and protocols named by the port drivers and the keyboard.
inline constexpr u8 SERIO_8042 = 0x01;
inline constexpr u8 SERIO_RS232 = 0x02;
inline constexpr u8 SERIO_8042_XL = 0x06;
inline constexpr u8 SERIO_PS2SER = 0x22;

// Flags passed with a received byte.
inline constexpr unsigned int SERIO_TIMEOUT = 1u << 0;
inline constexpr unsigned int SERIO_PARITY = 1u << 1;

namespace serio_rules {

// The command encoding shared by the keyboard controller and the PS/2
// devices behind it: the low byte is the byte sent, bits 8-11 count the
// result bytes read back and bits 12-15 the parameter bytes sent after it.
constexpr unsigned int command_params(int command) { return (static_cast<unsigned int>(command) >> 12) & 0xf; }
constexpr unsigned int command_results(int command) { return (static_cast<unsigned int>(command) >> 8) & 0xf; }
constexpr u8 command_byte(int command) { return static_cast<u8>(command & 0xff); }

constexpr bool field_matches(u8 entry, u8 port) { return entry == SERIO_ANY || entry == port; }

// Whether one id-table entry matches the port's identity.
constexpr bool id_matches(const serio_device_id &entry, const serio_device_id &port)
{
	return field_matches(entry.type, port.type) && field_matches(entry.proto, port.proto) &&
	       field_matches(entry.extra, port.extra) && field_matches(entry.id, port.id);
}

// The table ends with an entry whose type and proto are both 0.
constexpr bool id_table_end(const serio_device_id &entry) { return entry.type == 0 && entry.proto == 0; }

// The first entry of the table that matches the port, or null.
constexpr const serio_device_id *match_id_table(const serio_device_id *table, const serio_device_id &port)
{
	if (!table)
		return nullptr;
	for (const serio_device_id *e = table; !id_table_end(*e); e++)
		if (id_matches(*e, port))
			return e;
	return nullptr;
}

// Whether the `count` written bytes name `keyword`: every byte is compared
// with the keyword including its terminating zero, and the comparison stops
// at a zero byte in both, so the keyword itself and any prefix of it match
// (the empty write matches every keyword) while a trailing newline does not.
constexpr bool keyword_matches(const char *buf, size_t count, const char *keyword)
{
	for (size_t i = 0; i < count; i++) {
		if (buf[i] != keyword[i])
			return false;
		if (keyword[i] == '\0')
			return true;
	}
	return true;
}

} // namespace serio_rules
