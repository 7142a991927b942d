/* The framebuffer devices (/dev/fbN, character major 29) as user programs
 * see them: the screen information records, the colour map, the drawing
 * requests and the ioctl numbers. */
#ifndef _UAPI_VARNO_FB_H
#define _UAPI_VARNO_FB_H

namespace fb_device {
inline constexpr int major = 29;
inline constexpr int registry_size = 32; /* framebuffers in the registry, minors 0-31 */
} // namespace fb_device

/* Requests of /dev/fbN. */
#define FB_IOC_GET_VAR 0x4600    /* struct fb_var_screeninfo, out */
#define FB_IOC_PUT_VAR 0x4601    /* struct fb_var_screeninfo, in and out */
#define FB_IOC_GET_FIX 0x4602    /* struct fb_fix_screeninfo, out */
#define FB_IOC_GET_CMAP 0x4604   /* struct fb_cmap: the range to read, arrays filled */
#define FB_IOC_PUT_CMAP 0x4605   /* struct fb_cmap, in */
#define FB_IOC_PAN 0x4606        /* struct fb_var_screeninfo: the offsets, in and out */
#define FB_IOC_CURSOR 0xC0684608 /* struct fb_cursor: always refused */
#define FB_IOC_GET_CON2FB 0x460F /* struct fb_con2fbmap, in and out */
#define FB_IOC_PUT_CON2FB 0x4610 /* struct fb_con2fbmap, in */
#define FB_IOC_BLANK 0x4611      /* the blank level is the argument itself */

/* fb_fix_screeninfo.type: memory organisation. */
namespace fb_type {
inline constexpr unsigned int packed_pixels = 0;
} // namespace fb_type

/* fb_fix_screeninfo.visual. */
namespace fb_visual {
inline constexpr unsigned int monochrome_0 = 0; /* monochrome, one pixel polarity */
inline constexpr unsigned int monochrome_1 = 1; /* monochrome, the other */
inline constexpr unsigned int true_colour = 2; /* packed components, fixed ramp */
inline constexpr unsigned int pseudo_colour = 3; /* pixel is a palette index */
inline constexpr unsigned int direct_colour = 4; /* packed components through the palette */
inline constexpr unsigned int static_pseudo_colour = 5; /* palette index, fixed palette */
} // namespace fb_visual

/* fb_fix_screeninfo.capabilities. */
namespace fb_capability {
inline constexpr unsigned int fourcc = 0x1; /* four-character pixel formats in var.grayscale */
} // namespace fb_capability

/* fb_var_screeninfo.activate: the low four bits say when, the others how. */
namespace fb_activate {
inline constexpr unsigned int now = 0; /* at once */
inline constexpr unsigned int next_open = 1; /* at the next open */
inline constexpr unsigned int test_only = 2; /* only check the values */
inline constexpr unsigned int when_mask = 0xF;
inline constexpr unsigned int all_consoles = 0x40; /* every console shown on the framebuffer */
inline constexpr unsigned int force = 0x80; /* even when the values equal the current ones */
inline constexpr unsigned int delete_mode = 0x100; /* delete the mode from the mode list */
} // namespace fb_activate

/* fb_var_screeninfo.sync and fb_videomode.sync. */
namespace fb_sync_polarity {
inline constexpr unsigned int horizontal_high = 0x1; /* horizontal sync active high */
inline constexpr unsigned int vertical_high = 0x2; /* vertical sync active high */
} // namespace fb_sync_polarity

/* fb_var_screeninfo.vmode and fb_videomode.vmode. */
namespace fb_vmode {
inline constexpr unsigned int progressive = 0;
inline constexpr unsigned int interlaced = 0x1;
inline constexpr unsigned int double_scan = 0x2;
inline constexpr unsigned int mode_bits = 0xFF; /* the bits that belong to a mode */
inline constexpr unsigned int y_wrap = 0x100; /* pan by y-wrapping (a var only) */
} // namespace fb_vmode

/* Blank levels: the argument of FB_IOC_BLANK and of fb_blank. */
enum {
	FB_BLANK_UNBLANK = 0,
	FB_BLANK_NORMAL = 1,
	FB_BLANK_VSYNC_SUSPEND = 2,
	FB_BLANK_HSYNC_SUSPEND = 3,
	FB_BLANK_POWERDOWN = 4,
};

/* Where one colour component lies in a pixel. */
struct fb_bitfield {
	unsigned int offset;
	unsigned int length;
	unsigned int msb_right; /* non-zero: the most significant bit is on the right */
};
static_assert(sizeof(struct fb_bitfield) == 12);

/* The variable screen information: what a mode change may alter. */
struct fb_var_screeninfo {
	unsigned int xres; /* visible resolution */
	unsigned int yres;
	unsigned int xres_virtual; /* virtual (scrollable) resolution */
	unsigned int yres_virtual;
	unsigned int xoffset; /* visible area inside the virtual one */
	unsigned int yoffset;
	unsigned int bits_per_pixel;
	unsigned int grayscale; /* 0 colour, 1 grey, above 1 a four-character format */
	struct fb_bitfield red;
	struct fb_bitfield green;
	struct fb_bitfield blue;
	struct fb_bitfield transp;
	unsigned int nonstd;   /* non-zero: a non-standard pixel format */
	unsigned int activate; /* fb_activate::* */
	unsigned int height;   /* picture size in millimetres */
	unsigned int width;
	unsigned int accel_flags; /* non-zero forbids mapping the register area */
	unsigned int pixclock;    /* pixel clock period in picoseconds */
	unsigned int left_margin; /* sync to picture */
	unsigned int right_margin; /* picture to sync */
	unsigned int upper_margin;
	unsigned int lower_margin;
	unsigned int hsync_len;
	unsigned int vsync_len;
	unsigned int sync;    /* fb_sync_polarity::* */
	unsigned int vmode;   /* fb_vmode::* */
	unsigned int rotate;  /* quarter turns */
	unsigned int colorspace; /* four-character formats only */
	unsigned int reserved[4];
};
static_assert(sizeof(struct fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, xres_virtual) == 8);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, xoffset) == 16);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, bits_per_pixel) == 24);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, grayscale) == 28);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, red) == 32);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, green) == 44);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, blue) == 56);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, transp) == 68);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, nonstd) == 80);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, activate) == 84);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, height) == 88);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, accel_flags) == 96);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, pixclock) == 100);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, left_margin) == 104);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, upper_margin) == 112);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, hsync_len) == 120);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, sync) == 128);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, vmode) == 132);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, rotate) == 136);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, colorspace) == 140);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, reserved) == 144);

/* The fixed screen information: what the hardware is. */
struct fb_fix_screeninfo {
	char id[16];               /* driver identification, NUL-padded */
	unsigned long smem_start;  /* physical start of the frame memory */
	unsigned int smem_len;
	unsigned int type;         /* fb_type::* */
	unsigned int type_aux;     /* interleave of interleaved plane types */
	unsigned int visual;       /* fb_visual::* */
	unsigned short xpanstep;   /* 0: no panning */
	unsigned short ypanstep;
	unsigned short ywrapstep;  /* 0: no wrapping */
	unsigned int line_length;  /* bytes per line */
	unsigned long mmio_start;  /* physical start of the register area */
	unsigned int mmio_len;
	unsigned int accel;        /* accelerator identifier */
	unsigned short capabilities; /* fb_capability::* */
	unsigned short reserved[2];
};
#ifdef __LP64__
static_assert(sizeof(struct fb_fix_screeninfo) == 80);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, smem_start) == 16);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, smem_len) == 24);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, type) == 28);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, type_aux) == 32);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, visual) == 36);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, xpanstep) == 40);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, ypanstep) == 42);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, ywrapstep) == 44);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, line_length) == 48);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, mmio_start) == 56);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, mmio_len) == 64);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, accel) == 68);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, capabilities) == 72);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, reserved) == 74);
#endif

/* A colour map: len entries from colour index start, each component a
 * 16-bit value of full scale 0xFFFF; transp may be null. User programs
 * pass it to FB_IOC_GET_CMAP and FB_IOC_PUT_CMAP with arrays in their own
 * memory; the kernel keeps its maps in the same record. */
struct fb_cmap {
	unsigned int start;
	unsigned int len;
	unsigned short *red;
	unsigned short *green;
	unsigned short *blue;
	unsigned short *transp;
};
#ifdef __LP64__
static_assert(sizeof(struct fb_cmap) == 40);
static_assert(__builtin_offsetof(struct fb_cmap, len) == 4);
static_assert(__builtin_offsetof(struct fb_cmap, red) == 8);
static_assert(__builtin_offsetof(struct fb_cmap, green) == 16);
static_assert(__builtin_offsetof(struct fb_cmap, blue) == 24);
static_assert(__builtin_offsetof(struct fb_cmap, transp) == 32);
#endif

/* Which framebuffer a console (1-63) shows. */
struct fb_con2fbmap {
	unsigned int console;
	unsigned int framebuffer;
};
static_assert(sizeof(struct fb_con2fbmap) == 8);
static_assert(__builtin_offsetof(struct fb_con2fbmap, framebuffer) == 4);

/* Raster operations of a fill. */
#define ROP_COPY 0
namespace fb_rop {
inline constexpr int exclusive_or = 1;
} // namespace fb_rop

/* The drawing requests: coordinates and sizes in pixels, (dx, dy) the
 * top-left corner of the target. */
struct fb_fillrect {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int color;
	unsigned int rop; /* ROP_COPY or fb_rop::exclusive_or */
};
static_assert(sizeof(struct fb_fillrect) == 24);

struct fb_copyarea {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int sx;
	unsigned int sy;
};
static_assert(sizeof(struct fb_copyarea) == 24);

struct fb_image {
	unsigned int dx;
	unsigned int dy;
	unsigned int width;
	unsigned int height;
	unsigned int fg_color; /* depth 1 only */
	unsigned int bg_color;
	unsigned char depth;   /* 1: a bitmap; otherwise one byte per pixel */
	const char *data;
	struct fb_cmap cmap;
};
#ifdef __LP64__
static_assert(sizeof(struct fb_image) == 80);
static_assert(__builtin_offsetof(struct fb_image, depth) == 24);
static_assert(__builtin_offsetof(struct fb_image, data) == 32);
static_assert(__builtin_offsetof(struct fb_image, cmap) == 40);
#endif

struct fbcurpos {
	unsigned short x;
	unsigned short y;
};
static_assert(sizeof(struct fbcurpos) == 4);

struct fb_cursor {
	unsigned short set;    /* what changed */
	unsigned short enable; /* cursor on or off */
	unsigned short rop;
	const char *mask;
	struct fbcurpos hot;
	struct fb_image image;
};
#ifdef __LP64__
static_assert(sizeof(struct fb_cursor) == 104);
static_assert(__builtin_offsetof(struct fb_cursor, mask) == 8);
static_assert(__builtin_offsetof(struct fb_cursor, hot) == 16);
static_assert(__builtin_offsetof(struct fb_cursor, image) == 24);
/* The cursor request's size is part of its ioctl number. */
static_assert(((FB_IOC_CURSOR >> 16) & 0x3FFF) == sizeof(struct fb_cursor));
#endif

#endif
