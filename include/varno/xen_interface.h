// Pages a Xen guest shares with another domain: the virtual keyboard's
// event page and the console's byte rings. Their layouts are fixed by the
// protocol with the other domain; the indices are free-running unsigned
// 32-bit counters and a ring position is an index modulo the ring size.
#pragma once

#include <varno/types.h>

// The virtual keyboard and pointer.

inline constexpr u8 XENKBD_TYPE_MOTION = 1;
inline constexpr u8 XENKBD_TYPE_KEY = 3;
inline constexpr u8 XENKBD_TYPE_POS = 4;

struct xenkbd_motion {
	u8 type;
	s32 rel_x;
	s32 rel_y;
	s32 rel_z;
};
static_assert(__builtin_offsetof(xenkbd_motion, rel_x) == 4);
static_assert(__builtin_offsetof(xenkbd_motion, rel_y) == 8);
static_assert(__builtin_offsetof(xenkbd_motion, rel_z) == 12);
static_assert(sizeof(xenkbd_motion) == 16);

struct xenkbd_key {
	u8 type;
	u8 pressed;
	u32 keycode;
};
static_assert(__builtin_offsetof(xenkbd_key, pressed) == 1);
static_assert(__builtin_offsetof(xenkbd_key, keycode) == 4);
static_assert(sizeof(xenkbd_key) == 8);

struct xenkbd_position {
	u8 type;
	s32 abs_x;
	s32 abs_y;
	s32 rel_z;
};
static_assert(__builtin_offsetof(xenkbd_position, abs_x) == 4);
static_assert(__builtin_offsetof(xenkbd_position, abs_y) == 8);
static_assert(__builtin_offsetof(xenkbd_position, rel_z) == 12);
static_assert(sizeof(xenkbd_position) == 16);

inline constexpr size_t XENKBD_IN_EVENT_SIZE = 40;

union xenkbd_in_event {
	u8 type;
	struct xenkbd_motion motion;
	struct xenkbd_key key;
	struct xenkbd_position pos;
	char pad[XENKBD_IN_EVENT_SIZE];
};
static_assert(sizeof(xenkbd_in_event) == XENKBD_IN_EVENT_SIZE);

inline constexpr size_t XENKBD_IN_RING_OFFS = 1024;
inline constexpr size_t XENKBD_IN_RING_SIZE = 2048;
inline constexpr u32 XENKBD_IN_RING_LEN = XENKBD_IN_RING_SIZE / XENKBD_IN_EVENT_SIZE;
inline constexpr size_t XENKBD_OUT_RING_OFFS = XENKBD_IN_RING_OFFS + XENKBD_IN_RING_SIZE;
inline constexpr size_t XENKBD_OUT_RING_SIZE = 1024;
static_assert(XENKBD_IN_RING_LEN == 51);

struct xenkbd_page {
	u32 in_cons;
	u32 in_prod;
	u32 out_cons;
	u32 out_prod;
	char pad0[XENKBD_IN_RING_OFFS - 16];
	union xenkbd_in_event in[XENKBD_IN_RING_LEN];
	char pad1[XENKBD_OUT_RING_OFFS - XENKBD_IN_RING_OFFS - XENKBD_IN_RING_LEN * XENKBD_IN_EVENT_SIZE];
	char out[XENKBD_OUT_RING_SIZE];
};
static_assert(sizeof(xenkbd_page) == 4096);
static_assert(__builtin_offsetof(xenkbd_page, in_cons) == 0);
static_assert(__builtin_offsetof(xenkbd_page, in_prod) == 4);
static_assert(__builtin_offsetof(xenkbd_page, out_cons) == 8);
static_assert(__builtin_offsetof(xenkbd_page, out_prod) == 12);
static_assert(__builtin_offsetof(xenkbd_page, in) == XENKBD_IN_RING_OFFS);
static_assert(__builtin_offsetof(xenkbd_page, out) == XENKBD_OUT_RING_OFFS);

// The console.

inline constexpr u32 XENCONS_IN_SIZE = 1024;
inline constexpr u32 XENCONS_OUT_SIZE = 2048;

struct xencons_interface {
	char in[XENCONS_IN_SIZE];
	char out[XENCONS_OUT_SIZE];
	u32 in_cons;
	u32 in_prod;
	u32 out_cons;
	u32 out_prod;
};
static_assert(__builtin_offsetof(xencons_interface, in) == 0);
static_assert(__builtin_offsetof(xencons_interface, out) == 1024);
static_assert(__builtin_offsetof(xencons_interface, in_cons) == 3072);
static_assert(__builtin_offsetof(xencons_interface, in_prod) == 3076);
static_assert(__builtin_offsetof(xencons_interface, out_cons) == 3080);
static_assert(__builtin_offsetof(xencons_interface, out_prod) == 3084);
static_assert(sizeof(xencons_interface) == 3088);
