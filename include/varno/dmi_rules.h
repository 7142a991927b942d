// The pure rules of the SMBIOS sysfs views: how long a structure is with
// its strings, the type-15 log header, the per-field text and the module
// alias that names the machine. The kernel's files call these; the host
// tests run them on made-up tables.
#pragma once

#include <varno/dmi.h>
#include <varno/types.h>

namespace dmi_rules {

// The length of a structure handed out by the table walk: its formatted
// area and its string set up to and including the double 0. The walk
// only hands out structures whose double 0 lies inside the table, so the
// scan stops there.
inline size_t dmi_entry_length(const struct dmi_header *dh)
{
	const char *p = reinterpret_cast<const char *>(dh);
	size_t end = dh->length;
	while (p[end] || p[end + 1])
		end++;
	return end + 2;
}

// The system event log structure (type 15) up to its descriptor list.
struct dmi_system_event_log {
	struct dmi_header header;
	u16 area_length;
	u16 header_start_offset;
	u16 data_start_offset;
	u8 access_method;
	u8 status;
	u32 change_token;
	union {
		struct {
			u16 index_addr;
			u16 data_addr;
		} io;
		u32 phys_addr32;
	} access_method_address;
	u8 header_format;
	u8 type_descriptors_supported_count;
	u8 per_log_type_descriptor_length;
} __attribute__((packed));
static_assert(sizeof(struct dmi_system_event_log) == 23);
static_assert(__builtin_offsetof(struct dmi_system_event_log, area_length) == 4);
static_assert(__builtin_offsetof(struct dmi_system_event_log, header_start_offset) == 6);
static_assert(__builtin_offsetof(struct dmi_system_event_log, data_start_offset) == 8);
static_assert(__builtin_offsetof(struct dmi_system_event_log, access_method) == 10);
static_assert(__builtin_offsetof(struct dmi_system_event_log, status) == 11);
static_assert(__builtin_offsetof(struct dmi_system_event_log, change_token) == 12);
static_assert(__builtin_offsetof(struct dmi_system_event_log, access_method_address) == 16);
static_assert(__builtin_offsetof(struct dmi_system_event_log, header_format) == 20);
static_assert(__builtin_offsetof(struct dmi_system_event_log, type_descriptors_supported_count) == 21);
static_assert(__builtin_offsetof(struct dmi_system_event_log, per_log_type_descriptor_length) == 22);

constexpr u8 dmi_entry_system_event_log = 15;

// How the firmware lets the log area be read.
enum class SelAccess : u8 {
	Io8 = 0,	  // one 8-bit index port
	Io2x8 = 1,	  // two 8-bit index ports: low byte, then high byte
	Io16 = 2,	  // one 16-bit index port
	Phys32 = 3,	  // the area mapped at a 32-bit physical address
	Gpnv = 4,	  // general-purpose non-volatile data functions
};

// The type-15 fields the files show, read from a structure's formatted
// area; false when the area is too short to hold them.
inline bool dmi_sel_header(const struct dmi_header *dh, struct dmi_system_event_log *sel)
{
	if (dh->length < sizeof(*sel))
		return false;
	__builtin_memcpy(sel, dh, sizeof(*sel));
	return true;
}

// How many log bytes a read of count at pos copies: none at or past the
// area's end.
constexpr size_t dmi_sel_read_span(u16 area_length, loff_t pos, size_t count)
{
	if (pos < 0 || pos >= area_length)
		return 0;
	size_t left = static_cast<size_t>(area_length - pos);
	return count < left ? count : left;
}

// A field file's text: "s\n" and a terminator in size bytes (at least
// 2); when the text is cut, its last kept character gives way to the
// newline. The number of bytes written, the terminator not counted.
constexpr size_t dmi_field_text(char *buf, size_t size, const char *s)
{
	size_t n = 0;
	while (s[n] && n + 2 < size) {
		buf[n] = s[n];
		n++;
	}
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

// The module alias fields, in the order they are written.
struct modalias_field {
	const char *prefix;
	enum dmi_field slot;
};

constexpr modalias_field modalias_fields[] = {
	{"bvn", DMI_BIOS_VENDOR},    {"bvr", DMI_BIOS_VERSION},	  {"bd", DMI_BIOS_DATE},
	{"svn", DMI_SYS_VENDOR},     {"pn", DMI_PRODUCT_NAME},	  {"pvr", DMI_PRODUCT_VERSION},
	{"rvn", DMI_BOARD_VENDOR},   {"rn", DMI_BOARD_NAME},	  {"rvr", DMI_BOARD_VERSION},
	{"cvn", DMI_CHASSIS_VENDOR}, {"ct", DMI_CHASSIS_TYPE},	  {"cvr", DMI_CHASSIS_VERSION},
};

struct Modalias {
	size_t len;	// bytes written, the terminator not counted
	bool truncated; // a field did not fit whole
};

// "dmi", then ":" prefix text for each slot that holds a string, the
// text without ":" and without characters outside '!'..'~', then ":".
// One byte stays for the final ":" and one for the terminator, so the
// result always ends in ":" within size bytes (size of at least 5).
constexpr Modalias dmi_modalias(const char *const *ident, char *buf, size_t size)
{
	Modalias out{0, false};
	if (size < 5) {
		if (size)
			buf[0] = '\0';
		out.truncated = true;
		return out;
	}
	const size_t limit = size - 2;
	auto put = [&](char c) {
		if (out.len < limit) {
			buf[out.len++] = c;
			return true;
		}
		out.truncated = true;
		return false;
	};
	put('d');
	put('m');
	put('i');
	for (const auto &f : modalias_fields) {
		const char *s = ident[f.slot];
		if (!s)
			continue;
		if (out.truncated)
			break;
		bool fits = put(':');
		for (const char *p = f.prefix; fits && *p; p++)
			fits = put(*p);
		for (const char *p = s; fits && *p; p++) {
			unsigned char c = static_cast<unsigned char>(*p);
			if (c < '!' || c > '~' || c == ':')
				continue;
			fits = put(*p);
		}
	}
	buf[out.len++] = ':';
	buf[out.len] = '\0';
	return out;
}

// A firmware date ("MM/DD/YYYY", or "MM/DD/YY" from firmware of the last
// century): year, month and day, each 0 where the text has none. The year
// is the number after the last '/', or the whole text without one; a
// two-digit year below 70 is of this century. False for an empty text.
struct dmi_date {
	int year, month, day;
};

constexpr bool dmi_parse_date(const char *s, dmi_date *out)
{
	*out = {0, 0, 0};
	if (!s || !*s)
		return false;
	auto number = [](const char *p, const char *end) {
		int v = 0;
		for (; p < end && *p >= '0' && *p <= '9'; p++)
			v = v * 10 + (*p - '0');
		return v;
	};
	const char *end = s;
	while (*end)
		end++;
	const char *first = nullptr, *last = nullptr;
	for (const char *p = s; p < end; p++) {
		if (*p == '/') {
			if (!first)
				first = p;
			last = p;
		}
	}
	const char *y = last ? last + 1 : s;
	int year = number(y, end);
	int digits = 0;
	for (const char *p = y; p < end && *p >= '0' && *p <= '9'; p++)
		digits++;
	if (digits && digits <= 2)
		year += year < 70 ? 2000 : 1900;
	out->year = year;
	if (first) {
		out->month = number(s, first);
		if (last != first)
			out->day = number(first + 1, last);
	}
	return true;
}

} // namespace dmi_rules
