// Reading the firmware's SMBIOS tables. Every length and string number in
// them comes from the firmware and is checked against the bytes that were
// actually mapped before it is followed.
#include <varno/dmi.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>

char dmi_empty_string[] = "        ";

namespace {

constexpr size_t legacy_anchor_offset = 16;
constexpr size_t legacy_entry_len = 15;
constexpr size_t window_len = 32;

bool sums_to_zero(const u8 *buf, size_t len)
{
	u8 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum = static_cast<u8>(sum + buf[i]);
	return sum == 0;
}

// An anchor string (without its final 0) at p, read as whole words: the
// scan asks at every 16-byte step of the firmware area.
template <size_t N>
bool anchor_at(const u8 *p, const char (&anchor)[N])
{
	static_assert(N - 1 == 4 || N - 1 == 5);
	u32 word, want;
	__builtin_memcpy(&word, p, sizeof(word));
	__builtin_memcpy(&want, anchor, sizeof(want));
	return word == want && (N - 1 == 4 || p[4] == static_cast<u8>(anchor[4]));
}

u16 get_le16(const u8 *p)
{
	return static_cast<u16>(p[0] | p[1] << 8);
}

u32 get_le32(const u8 *p)
{
	return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
	       static_cast<u32>(p[3]) << 24;
}

// Versions some firmware reports wrongly, and what they meant.
u16 fix_smbios_version(u16 version)
{
	u16 fixed = version;
	switch (version) {
	case 0x021F:
	case 0x0221:
		fixed = 0x0203;
		break;
	case 0x0233:
		fixed = 0x0206;
		break;
	default:
		break;
	}
	return fixed;
}

// Where each identification slot comes from: structure type and offset in
// its formatted area.
struct ident_source {
	u8 type;
	u8 offset;
	enum dmi_field slot;
};

constexpr ident_source ident_sources[] = {
	{0, 4, DMI_BIOS_VENDOR},     {0, 5, DMI_BIOS_VERSION},	   {0, 8, DMI_BIOS_DATE},
	{1, 4, DMI_SYS_VENDOR},	     {1, 5, DMI_PRODUCT_NAME},	   {1, 6, DMI_PRODUCT_VERSION},
	{1, 7, DMI_PRODUCT_SERIAL},  {2, 4, DMI_BOARD_VENDOR},	   {2, 5, DMI_BOARD_NAME},
	{2, 6, DMI_BOARD_VERSION},   {2, 7, DMI_BOARD_SERIAL},	   {2, 8, DMI_BOARD_ASSET_TAG},
	{3, 4, DMI_CHASSIS_VENDOR},  {3, 6, DMI_CHASSIS_VERSION},  {3, 7, DMI_CHASSIS_SERIAL},
	{3, 8, DMI_CHASSIS_ASSET_TAG},
};

const char *save_copy(const char *s, char *(*alloc)(size_t size))
{
	size_t len = strlen(s);
	char *copy = alloc(len + 1);
	if (copy)
		memcpy(copy, s, len + 1);
	return copy;
}

// Appends printable characters as they are and others as "\xNN", cut to
// the room left.
size_t print_filtered(char *buf, size_t len, const char *info)
{
	size_t c = 0;
	if (!info || len == 0)
		return 0;
	for (const char *p = info; *p && c < len - 1; p++) {
		unsigned char ch = static_cast<unsigned char>(*p);
		if (ch >= 0x20 && ch < 0x7f) {
			buf[c++] = static_cast<char>(ch);
			buf[c] = '\0';
		} else {
			c += static_cast<size_t>(snprintf(buf + c, len - c, "\\x%02x", ch));
			if (c >= len)
				c = len - 1;
		}
	}
	return c;
}

} // namespace

extern "C" int dmi_parse_entry_point(const u8 *window, struct dmi_entry_point *ep)
{
	u16 version = 0;
	if (anchor_at(window, "_SM_") && window[5] < window_len && sums_to_zero(window, window[5]))
		version = static_cast<u16>(window[6] << 8 | window[7]);

	const u8 *legacy = window + legacy_anchor_offset;
	if (!anchor_at(legacy, "_DMI_") || !sums_to_zero(legacy, legacy_entry_len))
		return -1;
	ep->raw_version = version;
	ep->version = fix_smbios_version(version);
	ep->len = get_le16(legacy + 6);
	ep->base = get_le32(legacy + 8);
	ep->num = get_le16(legacy + 12);
	ep->legacy_revision = legacy[14];
	return 0;
}

extern "C" void dmi_table_walk(const u8 *table, u32 len, int num,
			       void (*decode)(const struct dmi_header *dm, void *priv), void *priv)
{
	size_t pos = 0;
	for (int i = 0; i < num && pos + sizeof(struct dmi_header) <= len; i++) {
		auto *dm = reinterpret_cast<const struct dmi_header *>(table + pos);
		// The string set starts after the formatted area and ends at the
		// first double 0, which must lie inside the table.
		size_t end = pos + dm->length;
		while (end + 1 < len && (table[end] || table[end + 1]))
			end++;
		if (end + 1 >= len)
			return;
		decode(dm, priv);
		pos = end + 2;
	}
}

extern "C" const char *dmi_string_nosave(const struct dmi_header *dm, u8 s)
{
	// The walk handed out only structures whose string set ends in a
	// double 0 inside the table, so every step below stops there.
	const char *bp = reinterpret_cast<const char *>(dm) + dm->length;
	if (s == 0)
		return "";
	while (--s > 0 && *bp)
		bp += strlen(bp) + 1;
	if (!*bp)
		return "";
	// Eight or more leading spaces mean the firmware left it blank.
	if (strncmp(bp, dmi_empty_string, 8) == 0)
		return dmi_empty_string;
	return bp;
}

extern "C" void dmi_decode_idents(const struct dmi_header *dm, const char **ident, char *(*alloc)(size_t size))
{
	const u8 *d = reinterpret_cast<const u8 *>(dm);
	for (const auto &src : ident_sources) {
		// A field past the formatted area is absent.
		if (src.type != dm->type || ident[src.slot] || src.offset >= dm->length)
			continue;
		const char *s = dmi_string_nosave(dm, d[src.offset]);
		ident[src.slot] = s == dmi_empty_string ? dmi_empty_string : save_copy(s, alloc);
	}
	constexpr u8 chassis_type_offset = 5;
	if (dm->type == 3 && !ident[DMI_CHASSIS_TYPE] && chassis_type_offset < dm->length) {
		char number[4];
		snprintf(number, sizeof(number), "%u", d[chassis_type_offset] & 0x7f);
		ident[DMI_CHASSIS_TYPE] = save_copy(number, alloc);
	}
}

extern "C" bool dmi_matches_idents(const struct dmi_system_id *d, const char *const *ident)
{
	for (const auto &m : d->matches) {
		if (m.slot == DMI_NONE)
			break;
		if (m.slot >= DMI_STRING_MAX)
			return false;
		const char *s = ident[m.slot];
		if (!s)
			return false;
		if (m.exact_match ? strcmp(s, m.substr) != 0 : !strstr(s, m.substr))
			return false;
	}
	return true;
}

extern "C" void dmi_format_ids(const char *const *ident, char *buf, size_t len)
{
	size_t c = 0;
	auto add = [&](const char *s) { c += print_filtered(buf + c, len - c, s); };
	if (len == 0)
		return;
	buf[0] = '\0';
	add(ident[DMI_SYS_VENDOR]);
	add(" ");
	add(ident[DMI_PRODUCT_NAME]);
	if (ident[DMI_BOARD_NAME]) {
		add("/");
		add(ident[DMI_BOARD_NAME]);
	}
	add(", BIOS ");
	add(ident[DMI_BIOS_VERSION]);
	add(" ");
	add(ident[DMI_BIOS_DATE]);
}
