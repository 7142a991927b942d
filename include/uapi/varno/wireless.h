// Wireless extensions as user space sees them: the request numbers of the
// 0x8b00-0x8bff ioctl range, the 32-byte request record with its argument
// union, the records that travel behind an argument pointer (private
// request list, statistics, spy lists and thresholds) and the event
// record carried in a link message's IFLA_WIRELESS attribute.
//
// Odd request numbers read ("get"), even ones change ("set"). Only the
// requests whose meaning this system fixes are named; the others are
// dispatched by number to the driver, with the argument checks of their
// descriptor (net/wireless/wext_rules.h).
#pragma once

#include <uapi/varno/if.h>
#include <uapi/varno/socket.h>
#include <varno/types.h>

enum : unsigned int {
	WEXT_COMMIT = 0x8b00,	       // apply the settings made so far
	WEXT_GET_NAME = 0x8b01,	       // 16-byte protocol name in the union
	WEXT_SET_FREQUENCY = 0x8b04,   // iw_frequency in the union
	WEXT_GET_FREQUENCY = 0x8b05,
	WEXT_SET_MODE = 0x8b06,	       // u32 in the union
	WEXT_GET_MODE = 0x8b07,
	WEXT_GET_PRIVATE = 0x8b0d,     // iw_priv_args list behind the pointer
	WEXT_GET_STATS = 0x8b0f,       // iw_statistics behind the pointer
	WEXT_SET_SPY = 0x8b10,	       // sockaddr list (at most 8)
	WEXT_GET_SPY = 0x8b11,	       // sockaddr list, then iw_quality list
	WEXT_SET_THRSPY = 0x8b12,      // one iw_thrspy
	WEXT_GET_THRSPY = 0x8b13,
	WEXT_SET_NETWORK_NAME = 0x8b1a, // at most 32 bytes behind the pointer
	WEXT_GET_NETWORK_NAME = 0x8b1b,
	WEXT_SET_NICKNAME = 0x8b1c,
	WEXT_GET_NICKNAME = 0x8b1d,
	WEXT_SET_RATE = 0x8b20,	       // iw_parameter in the union
	WEXT_GET_RATE = 0x8b21,
	WEXT_SET_ENCODE_EXT = 0x8b34,  // iw_encode_ext head and key
	WEXT_GET_ENCODE_EXT = 0x8b35,
	WEXT_LAST_STANDARD = 0x8b36,   // the last request with a descriptor
	WEXT_PRIVATE_FIRST = 0x8be0,   // driver-private requests up to 0x8bff
	WEXT_PRIVATE_LAST = 0x8bff,
	WEXT_EVENT_FIRST = 0x8c00,     // events, only sent: 0x8c00-0x8c09
	WEXT_EVENT_LAST = 0x8c09,
};

// The interface version /proc/net/wireless reports.
inline constexpr int WEXT_VERSION = 22;

// Most bytes a network name or nickname holds.
inline constexpr unsigned int IW_NAME_MAX = 32;
// Most addresses a spy list holds.
inline constexpr unsigned int IW_SPY_MAX = 8;

// A pointer argument: `length` counts tokens of the request's token size.
struct iw_point {
	void *pointer; // user address
	u16 length;
	u16 flags;
};
static_assert(sizeof(struct iw_point) == 16);
static_assert(__builtin_offsetof(struct iw_point, length) == 8);
static_assert(__builtin_offsetof(struct iw_point, flags) == 10);

// A frequency: mantissa × 10^exponent hertz.
struct iw_frequency {
	s32 mantissa;
	s16 exponent;
	u16 flags;
};
static_assert(sizeof(struct iw_frequency) == 8);

// A numeric setting (rates and the like).
struct iw_parameter {
	s32 value;
	u16 flags;
	u16 reserved;
};
static_assert(sizeof(struct iw_parameter) == 8);

// Link quality; the low three bits of `updated` mark which of the three
// values are new since the last read, 0x8 that level and noise are dBm.
struct iw_quality {
	u8 qual;
	u8 level;
	u8 noise;
	u8 updated;
};
static_assert(sizeof(struct iw_quality) == 4);

enum : u8 {
	IW_QUALITY_QUAL_NEW = 0x1,
	IW_QUALITY_LEVEL_NEW = 0x2,
	IW_QUALITY_NOISE_NEW = 0x4,
	IW_QUALITY_ALL_NEW = 0x7,
	IW_QUALITY_DBM = 0x8,
};

union iwreq_data {
	char name[IFNAMSIZ];
	struct iw_point data;
	struct iw_frequency freq;
	struct iw_parameter param;
	u32 value;
	struct iw_quality qual;
	struct sockaddr addr;
};
static_assert(sizeof(union iwreq_data) == 16);

struct iwreq {
	union {
		char ifrn_name[IFNAMSIZ];
	} ifr_ifrn;
	union iwreq_data u;
};
static_assert(sizeof(struct iwreq) == 32);
static_assert(__builtin_offsetof(struct iwreq, u) == 16);

// One driver-private request: `set_args` and `get_args` are argument
// words (count, fixed-size flag, element type).
struct iw_priv_args {
	u32 cmd;
	u16 set_args;
	u16 get_args;
	char name[IFNAMSIZ];
};
static_assert(sizeof(struct iw_priv_args) == 24);
static_assert(__builtin_offsetof(struct iw_priv_args, name) == 8);

// An argument word: a count in bits 0-10, a fixed-size flag, and an
// element type in bits 12-14 (numbered 0-7; see iw_priv_type_size).
enum : u16 {
	IW_PRIV_COUNT_MASK = 0x07ff,
	IW_PRIV_FIXED = 0x0800,
	IW_PRIV_TYPE_SHIFT = 12,
	IW_PRIV_TYPE_MASK = 0x7000,
	IW_PRIV_BYTES = 1 << 12,   // 1 byte each
	IW_PRIV_TEXT = 2 << 12,    // 1 byte each
	IW_PRIV_WORDS = 4 << 12,   // 4 bytes each
	IW_PRIV_FREQUENCIES = 5 << 12, // 8 bytes each
	IW_PRIV_ADDRESSES = 6 << 12,   // 16 bytes each
};

struct iw_statistics {
	u16 status;
	struct iw_quality qual;
	struct {
		u32 nwid;
		u32 code;
		u32 fragment;
		u32 retries;
		u32 misc;
	} discard;
	struct {
		u32 beacon;
	} miss;
};
static_assert(sizeof(struct iw_statistics) == 32);
static_assert(__builtin_offsetof(struct iw_statistics, qual) == 2);
static_assert(__builtin_offsetof(struct iw_statistics, discard) == 8);
static_assert(__builtin_offsetof(struct iw_statistics, miss) == 28);

// A spy threshold report and request.
struct iw_thrspy {
	struct sockaddr addr;
	struct iw_quality qual;
	struct iw_quality low;
	struct iw_quality high;
};
static_assert(sizeof(struct iw_thrspy) == 28);
static_assert(__builtin_offsetof(struct iw_thrspy, low) == 20);

// The head of an extended key request; `key_len` key bytes follow.
inline constexpr unsigned int IW_ENCODE_EXT_HEAD = 40;
inline constexpr unsigned int IW_ENCODE_EXT_KEY_LEN_OFFSET = 38;

// An event in IFLA_WIRELESS: `len` (header and data), `cmd`, 4 bytes of
// zeroes, then the value of the request's header type (for a pointer
// type only its length and flags and 4 more zero bytes, then the data).
// The 32-bit form has the value right after `cmd`.
struct iw_event_head {
	u16 len;
	u16 cmd;
};
static_assert(sizeof(struct iw_event_head) == 4);
inline constexpr unsigned int IW_EVENT_HEAD = 8;
inline constexpr unsigned int IW_EVENT_COMPAT_HEAD = 4;
