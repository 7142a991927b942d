// The xenstore wire format and the xenbus naming rules, apart from any
// state: the header bytes, the ring chunk arithmetic both ends use, the
// error names, the strings of a payload, watch tokens, the paths a store
// request names, the bus ids of devices and the device a changed path
// belongs to. The store client, the user-space device and the stand-in
// store daemon call these; the host tests check them with plain values.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/io/xs_wire.h>

namespace xs_wire_rules {

// ---------------------------------------------------------------------
// Header.

constexpr void put_u32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v);
	p[1] = static_cast<u8>(v >> 8);
	p[2] = static_cast<u8>(v >> 16);
	p[3] = static_cast<u8>(v >> 24);
}

constexpr u32 get_u32(const u8 *p)
{
	return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

// The header's 16 bytes, every field little-endian.
constexpr void encode_header(u8 *out, const xsd_sockmsg &msg)
{
	put_u32(out, msg.type);
	put_u32(out + 4, msg.req_id);
	put_u32(out + 8, msg.tx_id);
	put_u32(out + 12, msg.len);
}

constexpr xsd_sockmsg decode_header(const u8 *in)
{
	return {get_u32(in), get_u32(in + 4), get_u32(in + 8), get_u32(in + 12)};
}

// ---------------------------------------------------------------------
// Rings. Indexes run freely; prod - cons is the used space and a value
// above the ring's size means the indexes are corrupt.

constexpr bool ring_indexes_ok(XENSTORE_RING_IDX cons, XENSTORE_RING_IDX prod)
{
	return prod - cons <= XENSTORE_RING_SIZE;
}

constexpr u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Bytes a producer may write now at prod, at most `left`: up to the ring's
// end, and no more than the free space. The indexes must be sound.
constexpr u32 write_chunk(XENSTORE_RING_IDX cons, XENSTORE_RING_IDX prod, u32 left)
{
	const u32 to_end = XENSTORE_RING_SIZE - MASK_XENSTORE_IDX(prod);
	const u32 space = XENSTORE_RING_SIZE - (prod - cons);
	return min_u32(min_u32(to_end, space), left);
}

// Bytes a consumer may read now at cons, at most `left`: up to the ring's
// end, and no more than is there. The indexes must be sound.
constexpr u32 read_chunk(XENSTORE_RING_IDX cons, XENSTORE_RING_IDX prod, u32 left)
{
	const u32 to_end = XENSTORE_RING_SIZE - MASK_XENSTORE_IDX(cons);
	return min_u32(min_u32(to_end, prod - cons), left);
}

// ---------------------------------------------------------------------
// Error names.

constexpr bool bytes_equal(const char *a, const char *b)
{
	for (; *a || *b; a++, b++)
		if (*a != *b)
			return false;
	return true;
}

// The errno (positive) a whole error body names, searched in the table's
// order; 0 when it names none.
constexpr int error_number(const char *body)
{
	for (const xsd_errors &e : xsd_errors_table)
		if (bytes_equal(body, e.errstring))
			return e.errnum;
	return 0;
}

// The name a store answers a failure (positive errno) with; an errno the
// table lacks is answered as "EINVAL".
constexpr const char *error_name(int errnum)
{
	for (const xsd_errors &e : xsd_errors_table)
		if (e.errnum == errnum)
			return e.errstring;
	return "EINVAL";
}

// ---------------------------------------------------------------------
// Payload strings.

// The number of NUL-terminated strings in buf[0, len); bytes after the
// last NUL belong to no string.
constexpr unsigned int count_strings(const char *buf, u32 len)
{
	unsigned int n = 0;
	for (u32 i = 0; i < len; i++)
		if (buf[i] == '\0')
			n++;
	return n;
}

// Points vec[0, count_strings) at the strings of buf.
constexpr void split_strings(const char *buf, u32 len, const char **vec)
{
	unsigned int n = 0;
	const char *start = buf;
	for (u32 i = 0; i < len; i++) {
		if (buf[i] == '\0') {
			vec[n++] = start;
			start = buf + i + 1;
		}
	}
}

// The path and the token of a watch request's payload: a NUL-terminated
// path, then a NUL-terminated token, both within len. False otherwise.
constexpr bool watch_payload(const char *payload, u32 len, const char **path, const char **token)
{
	u32 i = 0;
	while (i < len && payload[i])
		i++;
	if (i >= len)
		return false;
	const u32 token_start = i + 1;
	u32 j = token_start;
	while (j < len && payload[j])
		j++;
	if (j >= len)
		return false;
	*path = payload;
	*token = payload + token_start;
	return true;
}

// ---------------------------------------------------------------------
// Watch tokens: a registered watch's address in upper-case hexadecimal.

inline constexpr size_t TOKEN_SIZE = 17;

constexpr void format_token(char (&out)[TOKEN_SIZE], unsigned long value)
{
	char digits[TOKEN_SIZE] = {};
	int n = 0;
	do {
		digits[n++] = "0123456789ABCDEF"[value & 0xF];
		value >>= 4;
	} while (value);
	for (int i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	out[n] = '\0';
}

// A token read back as a hexadecimal number (either case); false for an
// empty token, a character that is no digit or a number too large.
constexpr bool parse_token(const char *token, unsigned long *value)
{
	unsigned long v = 0;
	if (!*token)
		return false;
	for (; *token; token++) {
		const char c = *token;
		unsigned int digit;
		if (c >= '0' && c <= '9')
			digit = static_cast<unsigned int>(c - '0');
		else if (c >= 'a' && c <= 'f')
			digit = static_cast<unsigned int>(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			digit = static_cast<unsigned int>(c - 'A' + 10);
		else
			return false;
		if (v >> 60)
			return false;
		v = v << 4 | digit;
	}
	*value = v;
	return true;
}

// ---------------------------------------------------------------------
// Paths.

constexpr size_t string_length(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// The length of the path a request names: "dir/node", or dir alone for
// an empty node (without the NUL).
constexpr size_t join_length(const char *dir, const char *node)
{
	return *node ? string_length(dir) + 1 + string_length(node) : string_length(dir);
}

// Writes that path and its NUL into out, which holds join_length + 1.
constexpr void join_path(char *out, const char *dir, const char *node)
{
	size_t n = 0;
	for (const char *p = dir; *p; p++)
		out[n++] = *p;
	if (*node) {
		out[n++] = '/';
		for (const char *p = node; *p; p++)
			out[n++] = *p;
	}
	out[n] = '\0';
}

// Whether path is prefix or lies below it (the next character is '/').
constexpr bool path_within(const char *path, const char *prefix)
{
	size_t i = 0;
	for (; prefix[i]; i++)
		if (path[i] != prefix[i])
			return false;
	return path[i] == '\0' || path[i] == '/';
}

// ---------------------------------------------------------------------
// Bus ids and device roots.

inline constexpr size_t BUS_ID_SIZE = 20; // 19 characters and the NUL

enum class BusIdError { none, no_slash, bad };

// A front end's bus id: the part of the node name after its first '/',
// at most 19 characters, with its own first '/' made a '-'
// ("device/vkbd/0" gives "vkbd-0").
constexpr BusIdError frontend_bus_id(char (&bus_id)[BUS_ID_SIZE], const char *nodename)
{
	size_t i = 0;
	while (nodename[i] && nodename[i] != '/')
		i++;
	if (!nodename[i])
		return BusIdError::no_slash;
	const char *rest = nodename + i + 1;
	const size_t n = string_length(rest);
	if (n == 0 || n >= BUS_ID_SIZE)
		return BusIdError::bad;
	bool replaced = false;
	for (size_t k = 0; k <= n; k++) {
		bus_id[k] = rest[k];
		if (!replaced && rest[k] == '/') {
			bus_id[k] = '-';
			replaced = true;
		}
	}
	return BusIdError::none;
}

// The parts of a back end's node name (backend/TYPE/DOMAIN/ID) its bus id
// is made of: the second component (non-empty and followed by '/') and
// the last component. False when there is no such second component.
struct BackendName {
	const char *type;
	size_t type_len;
	const char *devid;
};

constexpr bool backend_name(const char *nodename, BackendName *out)
{
	size_t i = 0;
	while (nodename[i] && nodename[i] != '/')
		i++;
	if (!nodename[i])
		return false;
	const size_t type_start = ++i;
	while (nodename[i] && nodename[i] != '/')
		i++;
	if (i == type_start || nodename[i] != '/')
		return false;
	const char *last = nodename + i + 1;
	for (const char *p = last; *p; p++)
		if (*p == '/')
			last = p + 1;
	*out = {nodename + type_start, i - type_start, last};
	return true;
}

// "%.*s-%i-%s" of type, front-end domain and device id; false when it
// would take 20 characters or more.
constexpr bool backend_bus_id(char (&bus_id)[BUS_ID_SIZE], const BackendName &name, int frontend_id)
{
	char out[64] = {};
	size_t n = 0;
	auto put = [&](char c) {
		if (n < sizeof(out) - 1)
			out[n] = c;
		n++;
	};
	for (size_t k = 0; k < name.type_len; k++)
		put(name.type[k]);
	put('-');
	unsigned long magnitude = frontend_id < 0 ? 0ul - static_cast<unsigned long>(frontend_id)
						  : static_cast<unsigned long>(frontend_id);
	if (frontend_id < 0)
		put('-');
	char digits[24] = {};
	int d = 0;
	do {
		digits[d++] = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude);
	while (d)
		put(digits[--d]);
	put('-');
	for (const char *p = name.devid; *p; p++)
		put(*p);
	if (n >= BUS_ID_SIZE)
		return false;
	for (size_t k = 0; k < n; k++)
		bus_id[k] = out[k];
	bus_id[n] = '\0';
	return true;
}

// A changed path's device on a bus whose devices are named by `levels`
// components below the root: the length of the path up to (not
// including) the '/' that follows those components, the whole path when
// it has exactly that many; 0 when it is too short.
constexpr size_t device_root_length(const char *path, unsigned int levels)
{
	size_t i = 0;
	while (path[i] && path[i] != '/')
		i++;
	for (unsigned int l = 0; l < levels; l++) {
		if (path[i] != '/')
			return 0;
		const size_t start = ++i;
		while (path[i] && path[i] != '/')
			i++;
		if (i == start)
			return 0;
	}
	return i;
}

// The number of '/' in a path.
constexpr unsigned int slash_count(const char *path)
{
	unsigned int n = 0;
	for (; *path; path++)
		n += *path == '/';
	return n;
}

// The second component of a path, cut to 19 characters, into type; false
// when there is none.
constexpr bool path_type(char (&type)[BUS_ID_SIZE], const char *path)
{
	size_t i = 0;
	while (path[i] && path[i] != '/')
		i++;
	if (!path[i])
		return false;
	i++;
	size_t n = 0;
	while (path[i] && path[i] != '/' && n < BUS_ID_SIZE - 1)
		type[n++] = path[i++];
	type[n] = '\0';
	return true;
}

// ---------------------------------------------------------------------
// Connection state names.

constexpr const char *state_name(unsigned int state)
{
	constexpr const char *names[] = {"Unknown",   "Initialising", "InitWait",      "Initialised", "Connected",
					 "Closing",   "Closed",	      "Reconfiguring", "Reconfigured"};
	return state < sizeof(names) / sizeof(names[0]) ? names[state] : "INVALID";
}

// ---------------------------------------------------------------------
// Messages gathered from a user-space writer into a 4,096-byte buffer.

enum class GatherStep { need_more, complete, too_big };

// After a write brought the gathered bytes to `gathered`: whether a whole
// message (header and payload) is there, more is needed, or the header
// asks for more than the buffer holds.
constexpr GatherStep gather_step(u32 gathered, const u8 *buffer, u32 buffer_size)
{
	if (gathered < sizeof(xsd_sockmsg))
		return GatherStep::need_more;
	const u64 total = u64{sizeof(xsd_sockmsg)} + decode_header(buffer).len;
	if (total > buffer_size)
		return GatherStep::too_big;
	return gathered < total ? GatherStep::need_more : GatherStep::complete;
}

} // namespace xs_wire_rules
