// The rules of wireless-extension requests that need no device: the
// descriptor of every standard request and event, who may issue a
// request, how large the kernel's copy of a pointer argument is and which
// lengths are refused, the sizes of driver-private arguments, the sizes
// of an event's header in both layouts, and the spy thresholds'
// hysteresis. net/wireless/wext-core.cpp and wext-spy.cpp call them;
// tests/host/wext_rules_test.cpp tests them.
#pragma once

#include <varno/errno.h>
#include <varno/iw_handler.h>
#include <varno/types.h>

namespace wext_rules {

// Header types: what the argument union carries.
enum : u8 {
	IW_HEADER_NONE = 0,
	IW_HEADER_NAME = 2,	 // 16 bytes
	IW_HEADER_U32 = 4,
	IW_HEADER_FREQUENCY = 5, // 8 bytes
	IW_HEADER_ADDRESS = 6,	 // a 16-byte socket address
	IW_HEADER_POINT = 8,	 // pointer, length and flags
	IW_HEADER_PARAMETER = 9, // 8 bytes
	IW_HEADER_QUALITY = 10,	 // 4 bytes
};

// Descriptor flags.
enum : u32 {
	IW_DESCR_DUMP = 0x1,
	IW_DESCR_EVENT = 0x2,	   // a successful set is announced
	IW_DESCR_RESTRICT = 0x4,   // ... without its data
	IW_DESCR_NO_MAXIMUM = 0x8, // a get may ask for more than max_tokens
};

inline constexpr unsigned int standard_first = WEXT_COMMIT;
inline constexpr unsigned int standard_count = WEXT_LAST_STANDARD - WEXT_COMMIT + 1;
inline constexpr unsigned int event_count = WEXT_EVENT_LAST - WEXT_EVENT_FIRST + 1;
static_assert(standard_count == 55 && event_count == 10);

namespace detail {

struct row {
	unsigned int first, last;
	struct iw_ioctl_description d;
};

// Rows: {first, last, {header type, token type, token size, min, max, flags}}.
inline constexpr row standard_rows[] = {
	{0x8b00, 0x8b00, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b01, 0x8b01, {IW_HEADER_NAME, 0, 0, 0, 0, IW_DESCR_DUMP}},
	{0x8b02, 0x8b02, {IW_HEADER_PARAMETER, 0, 0, 0, 0, IW_DESCR_EVENT}},
	{0x8b03, 0x8b03, {IW_HEADER_PARAMETER, 0, 0, 0, 0, IW_DESCR_DUMP}},
	{0x8b04, 0x8b04, {IW_HEADER_FREQUENCY, 0, 0, 0, 0, IW_DESCR_EVENT}},
	{0x8b05, 0x8b05, {IW_HEADER_FREQUENCY, 0, 0, 0, 0, IW_DESCR_DUMP}},
	{0x8b06, 0x8b06, {IW_HEADER_U32, 0, 0, 0, 0, IW_DESCR_EVENT}},
	{0x8b07, 0x8b07, {IW_HEADER_U32, 0, 0, 0, 0, IW_DESCR_DUMP}},
	{0x8b08, 0x8b09, {IW_HEADER_PARAMETER, 0, 0, 0, 0, 0}},
	{0x8b0a, 0x8b0a, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b0b, 0x8b0b, {IW_HEADER_POINT, 0, 1, 0, 568, IW_DESCR_DUMP}},
	{0x8b0c, 0x8b0c, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b0d, 0x8b0d, {IW_HEADER_POINT, 0, 24, 0, 16, IW_DESCR_NO_MAXIMUM}},
	{0x8b0e, 0x8b0e, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b0f, 0x8b0f, {IW_HEADER_POINT, 0, 1, 0, 32, IW_DESCR_DUMP}},
	{0x8b10, 0x8b10, {IW_HEADER_POINT, 0, 16, 0, 8, 0}},
	{0x8b11, 0x8b11, {IW_HEADER_POINT, 0, 20, 0, 8, 0}},
	{0x8b12, 0x8b13, {IW_HEADER_POINT, 0, 28, 1, 1, 0}},
	{0x8b14, 0x8b14, {IW_HEADER_ADDRESS, 0, 0, 0, 0, 0}},
	{0x8b15, 0x8b15, {IW_HEADER_ADDRESS, 0, 0, 0, 0, IW_DESCR_DUMP}},
	{0x8b16, 0x8b16, {IW_HEADER_POINT, 0, 1, 20, 20, 0}},
	{0x8b17, 0x8b17, {IW_HEADER_POINT, 0, 20, 0, 64, IW_DESCR_NO_MAXIMUM}},
	{0x8b18, 0x8b18, {IW_HEADER_POINT, 0, 1, 0, 316, 0}},
	{0x8b19, 0x8b19, {IW_HEADER_POINT, 0, 1, 0, 4096, IW_DESCR_NO_MAXIMUM}},
	{0x8b1a, 0x8b1a, {IW_HEADER_POINT, 0, 1, 0, 32, IW_DESCR_EVENT}},
	{0x8b1b, 0x8b1b, {IW_HEADER_POINT, 0, 1, 0, 32, IW_DESCR_DUMP}},
	{0x8b1c, 0x8b1d, {IW_HEADER_POINT, 0, 1, 0, 32, 0}},
	{0x8b1e, 0x8b1f, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b20, 0x8b29, {IW_HEADER_PARAMETER, 0, 0, 0, 0, 0}},
	{0x8b2a, 0x8b2a, {IW_HEADER_POINT, 0, 1, 0, 64, IW_DESCR_EVENT | IW_DESCR_RESTRICT}},
	{0x8b2b, 0x8b2b, {IW_HEADER_POINT, 0, 1, 0, 64, IW_DESCR_DUMP | IW_DESCR_RESTRICT}},
	{0x8b2c, 0x8b2d, {IW_HEADER_PARAMETER, 0, 0, 0, 0, 0}},
	{0x8b2e, 0x8b2f, {IW_HEADER_NONE, 0, 0, 0, 0, 0}},
	{0x8b30, 0x8b31, {IW_HEADER_POINT, 0, 1, 0, 1024, 0}},
	{0x8b32, 0x8b33, {IW_HEADER_PARAMETER, 0, 0, 0, 0, 0}},
	{0x8b34, 0x8b35, {IW_HEADER_POINT, 0, 1, 40, 104, 0}},
	{0x8b36, 0x8b36, {IW_HEADER_POINT, 0, 1, 36, 36, 0}},
};

inline constexpr row event_rows[] = {
	{0x8c00, 0x8c00, {IW_HEADER_ADDRESS, 0, 0, 0, 0, 0}}, {0x8c01, 0x8c01, {IW_HEADER_QUALITY, 0, 0, 0, 0, 0}},
	{0x8c02, 0x8c02, {IW_HEADER_POINT, 0, 1, 0, 256, 0}},	    {0x8c03, 0x8c04, {IW_HEADER_ADDRESS, 0, 0, 0, 0, 0}},
	{0x8c05, 0x8c05, {IW_HEADER_POINT, 0, 1, 0, 1024, 0}},	    {0x8c06, 0x8c06, {IW_HEADER_POINT, 0, 1, 0, 28, 0}},
	{0x8c07, 0x8c08, {IW_HEADER_POINT, 0, 1, 0, 1024, 0}},	    {0x8c09, 0x8c09, {IW_HEADER_POINT, 0, 1, 0, 24, 0}},
};

// The descriptors by number, from the rows (a row past the range does not
// compile; the host test reads every row back).
template <unsigned int First, unsigned int Count, const auto &Rows>
struct table {
	struct iw_ioctl_description d[Count];
	constexpr table() : d()
	{
		for (const row &r : Rows)
			for (unsigned int c = r.first; c <= r.last; c++)
				d[c - First] = r.d;
	}
};

} // namespace detail

inline constexpr detail::table<WEXT_COMMIT, standard_count, detail::standard_rows> standard_ioctl{};
inline constexpr detail::table<WEXT_EVENT_FIRST, event_count, detail::event_rows> standard_event{};

// The descriptor of a standard request (null beyond 0x8b36).
constexpr const struct iw_ioctl_description *standard_descr(unsigned int cmd)
{
	if (cmd < standard_first || cmd - standard_first >= standard_count)
		return nullptr;
	return &standard_ioctl.d[cmd - standard_first];
}

// The descriptor of what an event number names: a standard request or an
// event proper; null when unknown.
constexpr const struct iw_ioctl_description *event_descr(unsigned int cmd)
{
	if (cmd <= WEXT_PRIVATE_LAST)
		return standard_descr(cmd);
	if (cmd >= WEXT_EVENT_FIRST && cmd - WEXT_EVENT_FIRST < event_count)
		return &standard_event.d[cmd - WEXT_EVENT_FIRST];
	return nullptr;
}

constexpr bool is_get(unsigned int cmd) { return cmd & 1; }

// Sets, and the two gets that reveal keys, need CAP_NET_ADMIN.
constexpr bool needs_net_admin(unsigned int cmd)
{
	return !is_get(cmd) || cmd == 0x8b2b || cmd == WEXT_GET_ENCODE_EXT;
}

// ---- The pointer path of a standard request -----------------------------

// Network names and nicknames once counted their terminating NUL.
constexpr bool is_name_request(unsigned int cmd)
{
	return cmd >= WEXT_SET_NETWORK_NAME && cmd <= WEXT_GET_NICKNAME;
}

// The first look at a name request's length. `mark`: the caller counted
// the NUL (the length is one above the maximum); `peek`: for a set, this
// many bytes are to be copied in to see whether the last is a NUL.
struct name_check {
	int err;
	bool mark;
	unsigned int peek;
};
constexpr name_check check_name_length(unsigned int cmd, const struct iw_ioctl_description &d, u16 length)
{
	if (!is_name_request(cmd))
		return {0, false, 0};
	if (length == d.max_tokens + 1u)
		return {0, true, 0};
	if (is_get(cmd) || !length)
		return {0, false, 0};
	const unsigned int bytes = length * d.token_size;
	if (bytes > IW_NAME_MAX)
		return {-EFAULT, false, 0};
	return {0, false, bytes};
}

// The kernel buffer of a pointer request whose length (the name mark
// already taken off) and pointer were checked; its size in bytes, or an
// error. `user_length` is what the caller gave.
struct point_plan {
	int err;
	unsigned int extra_size;
};
constexpr point_plan plan_point(unsigned int cmd, const struct iw_ioctl_description &d, u16 length,
				bool pointer_null)
{
	unsigned int extra = d.max_tokens * d.token_size;
	if (!is_get(cmd)) {
		if (pointer_null && length)
			return {-EFAULT, 0};
		if (length > d.max_tokens)
			return {-E2BIG, 0};
		if (length < d.min_tokens)
			return {-EINVAL, 0};
	} else {
		if (pointer_null)
			return {-EFAULT, 0};
		if ((d.flags & IW_DESCR_NO_MAXIMUM) && length > d.max_tokens)
			extra = length * d.token_size;
	}
	return {0, extra};
}

// An extended key request holds its head and the key bytes it announces.
constexpr bool encode_ext_complete(u16 length, u16 key_len) { return length >= IW_ENCODE_EXT_HEAD + key_len; }

// What a get copies back: the driver's count of tokens, unless the
// caller's buffer is smaller (-E2BIG).
constexpr int point_copy_out(const struct iw_ioctl_description &d, u16 user_length, u16 returned_length,
			     unsigned int *bytes)
{
	if (user_length < returned_length)
		return -E2BIG;
	*bytes = returned_length * d.token_size;
	return 0;
}

// ---- Driver-private requests ---------------------------------------------

// Bytes of one element of an argument word's type.
constexpr unsigned int iw_priv_type_size(u16 args)
{
	constexpr u8 sizes[8] = {0, 1, 1, 0, 4, 8, 16, 0};
	return sizes[(args & IW_PRIV_TYPE_MASK) >> IW_PRIV_TYPE_SHIFT];
}

// The bytes an argument word describes in full.
constexpr unsigned int iw_priv_size(u16 args)
{
	return (args & IW_PRIV_COUNT_MASK) * iw_priv_type_size(args);
}

// A private request's description in the driver's list (null when not
// there), and the size of the buffer its pointer argument needs: 0 when
// the arguments travel inside the union (fixed-size and at most 16 bytes,
// 12 for a set to a command with sub-commands, whose index takes 4).
struct priv_plan {
	const struct iw_priv_args *descr;
	unsigned int extra_size;
};
constexpr priv_plan plan_private(const struct iw_priv_args *args, unsigned int count, unsigned int cmd)
{
	const struct iw_priv_args *descr = nullptr;
	for (unsigned int i = 0; i < count; i++) {
		if (args[i].cmd == cmd) {
			descr = &args[i];
			break;
		}
	}
	if (!descr)
		return {nullptr, 0};
	const bool set = !is_get(cmd);
	const u16 word = set ? descr->set_args : descr->get_args;
	const unsigned int size = iw_priv_size(word);
	unsigned int inline_size = size;
	if (set && descr->name[0] == '\0')
		inline_size += 4;
	if ((word & IW_PRIV_FIXED) && inline_size <= sizeof(union iwreq_data))
		return {descr, 0};
	return {descr, size};
}

// The checks of a private request with a buffer.
constexpr int check_private_point(unsigned int cmd, const struct iw_priv_args &descr, u16 length, bool pointer_null)
{
	if (!is_get(cmd)) {
		if (pointer_null && length)
			return -EFAULT;
		if (length > (descr.set_args & IW_PRIV_COUNT_MASK))
			return -E2BIG;
	} else if (pointer_null) {
		return -EFAULT;
	}
	return 0;
}

// Bytes a successful private get copies back.
constexpr unsigned int private_copy_out(const struct iw_priv_args &descr, unsigned int extra_size, u16 length)
{
	if (descr.get_args & IW_PRIV_FIXED)
		return extra_size;
	const unsigned int asked = length * iw_priv_type_size(descr.get_args);
	return asked < extra_size ? asked : extra_size;
}

// ---- Events -----------------------------------------------------------------

// Bytes before an event's data: the 8-byte head and the header type's
// value, for 64-bit readers and for 32-bit ones; 0 for unused types.
constexpr unsigned int event_type_size(u8 header_type)
{
	constexpr u8 sizes[11] = {8, 0, 24, 0, 12, 16, 24, 0, 16, 16, 12};
	return header_type < 11 ? sizes[header_type] : 0;
}
constexpr unsigned int compat_event_type_size(u8 header_type)
{
	constexpr u8 sizes[11] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};
	return header_type < 11 ? sizes[header_type] : 0;
}

// A pointer event's token count against its bounds: 0, or 1 above the
// maximum, -1 below the minimum.
constexpr int event_length_check(const struct iw_ioctl_description &d, unsigned int length)
{
	if (length > d.max_tokens)
		return 1;
	if (length < d.min_tokens)
		return -1;
	return 0;
}

// ---- Spy thresholds ---------------------------------------------------------

// A watched address's new level against the thresholds: the flag moves,
// and an event goes out, only when the level leaves the band on the far
// side (under the low one while above, above the high one while under).
enum class threshold_cross { none, went_under, went_above };
constexpr threshold_cross spy_threshold(bool under, u8 level, u8 low, u8 high)
{
	if (under)
		return level > high ? threshold_cross::went_above : threshold_cross::none;
	return level < low ? threshold_cross::went_under : threshold_cross::none;
}

} // namespace wext_rules
