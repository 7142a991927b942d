// The firmware's SMBIOS (DMI) tables: the identification strings that name
// the machine, and the quirk tables drivers match against them.
#pragma once

#include <varno/types.h>

// The identification slots, in the order of their source fields.
enum dmi_field {
	DMI_NONE = 0, // ends a match list
	DMI_BIOS_VENDOR = 1,
	DMI_BIOS_VERSION = 2,
	DMI_BIOS_DATE = 3,
	DMI_SYS_VENDOR = 4,
	DMI_PRODUCT_NAME = 5,
	DMI_PRODUCT_VERSION = 6,
	DMI_PRODUCT_SERIAL = 7,
	DMI_PRODUCT_UUID = 8,
	DMI_BOARD_VENDOR = 9,
	DMI_BOARD_NAME = 10,
	DMI_BOARD_VERSION = 11,
	DMI_BOARD_SERIAL = 12,
	DMI_BOARD_ASSET_TAG = 13,
	DMI_CHASSIS_VENDOR = 14,
	DMI_CHASSIS_TYPE = 15,
	DMI_CHASSIS_VERSION = 16,
	DMI_CHASSIS_SERIAL = 17,
	DMI_CHASSIS_ASSET_TAG = 18,
	DMI_STRING_MAX = 19,
};

// One structure's header; the formatted area follows it, then the string
// set, which ends at a double 0.
struct dmi_header {
	u8 type;
	u8 length; // of the formatted area, header included
	u16 handle;
} __attribute__((packed));
static_assert(sizeof(struct dmi_header) == 4);

struct dmi_strmatch {
	unsigned char slot : 7;
	unsigned char exact_match : 1;
	char substr[79];
};
static_assert(sizeof(struct dmi_strmatch) == 80);

struct dmi_system_id {
	// Called on a match; a non-zero result stops dmi_check_system.
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

// A match entry: the slot's string contains text (or, exact, equals it).
constexpr struct dmi_strmatch dmi_match_entry(enum dmi_field slot, const char *text, bool exact = false)
{
	struct dmi_strmatch m{};
	m.slot = static_cast<unsigned char>(slot) & 0x7f;
	m.exact_match = exact ? 1 : 0;
	for (unsigned int i = 0; i < sizeof(m.substr) - 1 && text[i]; i++)
		m.substr[i] = text[i];
	return m;
}

// A table row matching one or two slots (f2 is left empty when s2 is
// null), with its callback and the data it hands over.
constexpr struct dmi_system_id dmi_row(int (*callback)(const struct dmi_system_id *), const char *ident,
				       enum dmi_field f1, const char *s1, enum dmi_field f2 = DMI_NONE,
				       const char *s2 = nullptr, void *driver_data = nullptr)
{
	struct dmi_system_id row{};
	row.callback = callback;
	row.ident = ident;
	row.matches[0] = dmi_match_entry(f1, s1);
	if (s2)
		row.matches[1] = dmi_match_entry(f2, s2);
	row.driver_data = driver_data;
	return row;
}

// A decoded entry point: where the structure table is and what it holds.
struct dmi_entry_point {
	u16 version; // SMBIOS version, major in the high byte; 0 for legacy DMI
	u16 raw_version; // as the entry point gave it, before known faults are mended
	u8 legacy_revision; // the legacy anchor's BCD revision
	u32 base;
	u16 len;
	u16 num;
};

extern "C" {
// The pure table code, also run on the host against made-up tables.

// Tests a 32-byte window: an optional "_SM_" entry point at 0 and the
// "_DMI_" one at 16, both checksummed. 0 and *ep filled, or -1.
int dmi_parse_entry_point(const u8 *window, struct dmi_entry_point *ep);
// Calls decode for at most num structures of the len-byte table, each one
// only when its string set ends inside the table.
void dmi_table_walk(const u8 *table, u32 len, int num,
		    void (*decode)(const struct dmi_header *dm, void *priv), void *priv);
// String number s of a structure handed out by dmi_table_walk: "" for 0 or
// a missing one.
const char *dmi_string_nosave(const struct dmi_header *dm, u8 s);
// Fills the empty identification slots that structure dm supplies; alloc
// gives room for the copies (nullptr skips the slot).
void dmi_decode_idents(const struct dmi_header *dm, const char **ident, char *(*alloc)(size_t size));
// Whether the entry matches the identification strings.
bool dmi_matches_idents(const struct dmi_system_id *d, const char *const *ident);
// The machine line: vendor, product, board, BIOS version and date.
void dmi_format_ids(const char *const *ident, char *buf, size_t len);

// The machine's tables, found early in the architecture set-up.
extern const char *dmi_ident[DMI_STRING_MAX];
extern int dmi_available;
extern int dmi_initialized;
extern char dmi_empty_string[];

void dmi_scan_machine(void);
int dmi_check_system(const struct dmi_system_id *list);
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
const char *dmi_get_system_info(int field);
bool dmi_match(enum dmi_field f, const char *str);
// Year, month and day of a date field; false when the field is empty.
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
bool dmi_name_in_vendors(const char *str);
// Whether the text occurs in the product serial.
bool dmi_name_in_serial(const char *str);
// Maps the table uncached and calls decode for every structure; -1 when
// there is no table or it cannot be mapped, else 0.
int dmi_walk(void (*decode)(const struct dmi_header *dm, void *priv), void *private_data);
// The bank and device locators of the memory device with this handle;
// both left as they are when no such device is known.
void dmi_memdev_name(u16 handle, const char **bank, const char **device);
}

// Devices the tables describe, found through dmi_find_device. Onboard
// devices come from the extended onboard-device structures (type 41);
// their record begins with the common part.
inline constexpr int DMI_DEV_TYPE_ANY = 0;
inline constexpr int DMI_DEV_TYPE_ONBOARD = -3;

struct dmi_device {
	const struct dmi_device *next; // in table order
	int type;		       // DMI_DEV_TYPE_ONBOARD
	const char *name;	       // the reference designation ("" when none)
};

struct dmi_onboard_device {
	struct dmi_device dev;
	int instance;
	int segment;
	int bus;
	int devfn;
};

extern "C" {
// The first device after `from` (from the start when null) of that type
// (any for DMI_DEV_TYPE_ANY) whose name equals `name` (any when null);
// null when none. The records live as long as the system.
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
}
