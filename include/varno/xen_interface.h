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

// The virtual framebuffer. The front end owns the page: the picture's
// geometry, the page directory of the frame list, and two rings. The
// output ring carries events to the back end; of the input ring the front
// end only consumes the indices.

inline constexpr u8 XENFB_TYPE_UPDATE = 2;
inline constexpr u8 XENFB_TYPE_RESIZE = 3;

// A changed rectangle.
struct xenfb_update {
	u8 type;
	s32 x;
	s32 y;
	s32 width;
	s32 height;
};
static_assert(__builtin_offsetof(xenfb_update, x) == 4);
static_assert(__builtin_offsetof(xenfb_update, y) == 8);
static_assert(__builtin_offsetof(xenfb_update, width) == 12);
static_assert(__builtin_offsetof(xenfb_update, height) == 16);
static_assert(sizeof(xenfb_update) == 20);

// A new mode; offset is always 0.
struct xenfb_resize {
	u8 type;
	s32 width;
	s32 height;
	s32 stride; // bytes per line
	s32 depth;
	s32 offset;
};
static_assert(__builtin_offsetof(xenfb_resize, width) == 4);
static_assert(__builtin_offsetof(xenfb_resize, height) == 8);
static_assert(__builtin_offsetof(xenfb_resize, stride) == 12);
static_assert(__builtin_offsetof(xenfb_resize, depth) == 16);
static_assert(__builtin_offsetof(xenfb_resize, offset) == 20);
static_assert(sizeof(xenfb_resize) == 24);

inline constexpr size_t XENFB_OUT_EVENT_SIZE = 40;

union xenfb_out_event {
	u8 type;
	struct xenfb_update update;
	struct xenfb_resize resize;
	char pad[XENFB_OUT_EVENT_SIZE];
};
static_assert(sizeof(xenfb_out_event) == XENFB_OUT_EVENT_SIZE);

inline constexpr size_t XENFB_IN_RING_OFFS = 1024;
inline constexpr size_t XENFB_IN_RING_SIZE = 1024;
inline constexpr size_t XENFB_OUT_RING_OFFS = XENFB_IN_RING_OFFS + XENFB_IN_RING_SIZE;
inline constexpr size_t XENFB_OUT_RING_SIZE = 2048;
inline constexpr u32 XENFB_OUT_RING_LEN = XENFB_OUT_RING_SIZE / XENFB_OUT_EVENT_SIZE;
static_assert(XENFB_OUT_RING_LEN == 51);
// Page directory entries; those from XENFB_PD_CLEAR on lie in the rings.
inline constexpr size_t XENFB_PD_ENTRIES = 256;
inline constexpr size_t XENFB_PD_OFFS = 40;
inline constexpr size_t XENFB_PD_CLEAR = (XENFB_IN_RING_OFFS - XENFB_PD_OFFS) / 8;
static_assert(XENFB_PD_CLEAR == 123);
// Frame-list entries in one page.
inline constexpr size_t XENFB_MFNS_PER_PAGE = 4096 / 8;

struct xenfb_page {
	u32 in_cons;
	u32 in_prod;
	u32 out_cons;
	u32 out_prod;
	s32 width;	  // visible, in pixels
	s32 height;	  // visible, in lines
	u32 line_length;  // bytes per line
	u32 mem_length;	  // bytes of picture memory
	u8 depth;	  // bits per pixel
	u8 pad0[7];
	// The directory overlaps the rings: only the first XENFB_PD_CLEAR
	// entries may be written.
	union {
		u64 pd[XENFB_PD_ENTRIES];
		struct {
			char pad1[XENFB_IN_RING_OFFS - XENFB_PD_OFFS];
			char in[XENFB_IN_RING_SIZE];
			union xenfb_out_event out[XENFB_OUT_RING_LEN];
			char pad2[XENFB_OUT_RING_SIZE - XENFB_OUT_RING_LEN * XENFB_OUT_EVENT_SIZE];
		};
	};
};
static_assert(sizeof(xenfb_page) == 4096);
static_assert(__builtin_offsetof(xenfb_page, in_cons) == 0);
static_assert(__builtin_offsetof(xenfb_page, in_prod) == 4);
static_assert(__builtin_offsetof(xenfb_page, out_cons) == 8);
static_assert(__builtin_offsetof(xenfb_page, out_prod) == 12);
static_assert(__builtin_offsetof(xenfb_page, width) == 16);
static_assert(__builtin_offsetof(xenfb_page, height) == 20);
static_assert(__builtin_offsetof(xenfb_page, line_length) == 24);
static_assert(__builtin_offsetof(xenfb_page, mem_length) == 28);
static_assert(__builtin_offsetof(xenfb_page, depth) == 32);
static_assert(__builtin_offsetof(xenfb_page, pd) == XENFB_PD_OFFS);
static_assert(__builtin_offsetof(xenfb_page, in) == XENFB_IN_RING_OFFS);
static_assert(__builtin_offsetof(xenfb_page, out) == XENFB_OUT_RING_OFFS);
