// Framebuffers: the registry of framebuffer devices, their records and
// operations, the framebuffer event chain, colour maps, video modes and
// monitor descriptions, drawing and deferred I/O.
//
// Lock order: registration_lock, then the console lock, then a
// framebuffer's own `lock`.
#pragma once

#include <cstddef>
#include <uapi/varno/fb.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct backlight_device;
struct class_;
struct device;
struct file;
struct fb_info;
struct inode;
struct module;
struct vm_area_struct;

// Behaviour bits of fb_info.flags that the core and the firmware drivers
// use; the framebuffer console defines and tests the other bits.
inline constexpr int FB_FLAG_VIRTUAL = 0x4;       // frame memory is ordinary kernel memory
inline constexpr int FB_FLAG_HW_YPAN = 0x2000;    // the device can pan vertically
inline constexpr int FB_FLAG_USER_EVENT = 0x10000; // a user asked for the mode or blank change
inline constexpr int FB_FLAG_FIRMWARE = 0x80000;  // set up by firmware, a real driver may replace it
inline constexpr int FB_FLAG_FOREIGN_ENDIAN = 0x100000; // the other byte order: refused

// Events of the framebuffer event chain; the listener's `data` is a
// struct fb_event.
inline constexpr unsigned long FB_NOTIFY_MODE_CHANGE = 1;     // data: the new fb_videomode
inline constexpr unsigned long FB_NOTIFY_SUSPEND = 2;
inline constexpr unsigned long FB_NOTIFY_RESUME = 3;
inline constexpr unsigned long FB_NOTIFY_MODE_DELETE = 4;     // data: the mode; non-zero refuses
inline constexpr unsigned long FB_NOTIFY_REGISTERED = 5;
inline constexpr unsigned long FB_NOTIFY_UNREGISTERED = 6;
inline constexpr unsigned long FB_NOTIFY_GET_CONSOLE_MAP = 7; // data: fb_con2fbmap to fill
inline constexpr unsigned long FB_NOTIFY_SET_CONSOLE_MAP = 8; // data: fb_con2fbmap
inline constexpr unsigned long FB_NOTIFY_BLANK = 9;           // data: int blank level
inline constexpr unsigned long FB_NOTIFY_NEW_MODELIST = 10;
inline constexpr unsigned long FB_NOTIFY_MODE_CHANGE_ALL = 11; // data: the new fb_videomode
inline constexpr unsigned long FB_NOTIFY_CONSOLE_BLANK = 12;  // data: int blank level
inline constexpr unsigned long FB_NOTIFY_GET_REQUIREMENTS = 13; // data: fb_blit_caps to fill
inline constexpr unsigned long FB_NOTIFY_UNBIND = 14;         // non-zero refuses the unregistration
inline constexpr unsigned long FB_NOTIFY_REMAP_ALL_CONSOLES = 15;
inline constexpr unsigned long FB_NOTIFY_EARLY_BLANK = 16;    // data: int blank level
inline constexpr unsigned long FB_NOTIFY_EARLY_BLANK_REVERT = 17; // data: int blank level

// fb_videomode.flag: where a mode came from.
namespace fb_mode_source {
inline constexpr u32 detailed = 0x1; // a detailed timing
inline constexpr u32 standard = 0x2; // a standard timing
inline constexpr u32 vesa = 0x4; // a VESA mode
inline constexpr u32 calculated = 0x8; // computed
inline constexpr u32 preferred = 0x10; // the monitor's preferred (first detailed) mode
inline constexpr u32 from_var = 0x20; // converted from a var
} // namespace fb_mode_source

// fb_pixmap.flags.
namespace fb_pixmap_flag {
inline constexpr u32 core_allocated = 0x1; // buffer allocated by the core and freed by it
inline constexpr u32 io_memory = 0x4; // buffer lies in I/O memory
inline constexpr u32 sync_before_reuse = 0x100; // synchronise with the engine before reuse
} // namespace fb_pixmap_flag

// fb_info.class_flag: the sysfs attribute files exist.
namespace fb_class_flag {
inline constexpr int attributes_made = 0x1;
} // namespace fb_class_flag

// Levels of a framebuffer-driven backlight, the length of fb_info.bl_curve.
inline constexpr unsigned fb_backlight_curve_levels = 128;

// fb_get_mode flags: the low byte says what the timings start from.
namespace fb_timings {
inline constexpr int monitor_maximum = 0; // the monitor's maximum
inline constexpr int from_refresh = 1; // val is the refresh in Hz
inline constexpr int from_horizontal_frequency = 2; // val is the horizontal frequency in Hz
inline constexpr int from_pixel_clock = 3; // val is the pixel clock period in ps
inline constexpr int ignore_monitor = 0x100;
} // namespace fb_timings

// fb_monspecs.input.
namespace fb_input {
inline constexpr u16 digital = 0x1;
inline constexpr u16 analogue_700_300 = 0x2;
inline constexpr u16 analogue_714_286 = 0x4;
inline constexpr u16 analogue_1000_400 = 0x8;
inline constexpr u16 analogue_700_000 = 0x10;
inline constexpr u16 monochrome = 0x20;
inline constexpr u16 rgb_colour = 0x40;
inline constexpr u16 non_rgb_colour = 0x80;
inline constexpr u16 undefined_type = 0x100;
} // namespace fb_input
// fb_monspecs.dpms.
namespace fb_dpms {
inline constexpr u16 active_off = 0x1;
inline constexpr u16 suspend = 0x2;
inline constexpr u16 standby = 0x4;
} // namespace fb_dpms
// fb_monspecs.signal.
namespace fb_signal {
inline constexpr u16 blank_to_black = 0x2;
inline constexpr u16 separate_sync = 0x4;
inline constexpr u16 composite_sync = 0x8;
inline constexpr u16 sync_on_green = 0x10;
} // namespace fb_signal
// fb_monspecs.misc.
namespace fb_misc {
inline constexpr u16 standard_colour_space = 0x1; // default colour space is the standard one
inline constexpr u16 first_detail_preferred = 0x2; // the first detailed timing is preferred
inline constexpr u16 hdmi = 0x4;
} // namespace fb_misc

// The colour map given by a user request: the members of struct fb_cmap
// with the arrays in user memory.
struct fb_cmap_user {
	u32 start;
	u32 len;
	u16 __user *red;
	u16 __user *green;
	u16 __user *blue;
	u16 __user *transp; // may be null
};
static_assert(sizeof(struct fb_cmap_user) == sizeof(struct fb_cmap));
static_assert(offsetof(struct fb_cmap_user, transp) == offsetof(struct fb_cmap, transp));

// A display timing. The "modes" sysfs file exchanges it as this 64-byte
// record.
struct fb_videomode {
	const char *name; // optional, null for the built-in modes
	u32 refresh;      // Hz
	u32 xres;
	u32 yres;
	u32 pixclock; // picoseconds
	u32 left_margin;
	u32 right_margin;
	u32 upper_margin;
	u32 lower_margin;
	u32 hsync_len;
	u32 vsync_len;
	u32 sync;  // fb_sync_polarity::*
	u32 vmode; // fb_vmode::* low 8 bits
	u32 flag;  // fb_mode_source::*
};
static_assert(sizeof(struct fb_videomode) == 64);
static_assert(offsetof(struct fb_videomode, refresh) == 8);
static_assert(offsetof(struct fb_videomode, xres) == 12);
static_assert(offsetof(struct fb_videomode, yres) == 16);
static_assert(offsetof(struct fb_videomode, pixclock) == 20);
static_assert(offsetof(struct fb_videomode, left_margin) == 24);
static_assert(offsetof(struct fb_videomode, right_margin) == 28);
static_assert(offsetof(struct fb_videomode, upper_margin) == 32);
static_assert(offsetof(struct fb_videomode, lower_margin) == 36);
static_assert(offsetof(struct fb_videomode, hsync_len) == 40);
static_assert(offsetof(struct fb_videomode, vsync_len) == 44);
static_assert(offsetof(struct fb_videomode, sync) == 48);
static_assert(offsetof(struct fb_videomode, vmode) == 52);
static_assert(offsetof(struct fb_videomode, flag) == 56);

// An entry of a framebuffer's mode list; new entries go to the front.
struct fb_modelist {
	struct list_head list;
	struct fb_videomode mode;
};

// CIE chromaticity coordinates in thousandths.
struct fb_chroma {
	u32 redx;
	u32 greenx;
	u32 bluex;
	u32 whitex;
	u32 redy;
	u32 greeny;
	u32 bluey;
	u32 whitey;
};

// What a monitor says of itself (decoded from its EDID).
struct fb_monspecs {
	struct fb_chroma chroma;
	struct fb_videomode *modedb; // owned by the record's user; fb_destroy_modedb frees it
	u8 manufacturer[4];          // three letters and a NUL
	u8 monitor[14];              // NUL-terminated texts
	u8 serial_no[14];
	u8 ascii[14];
	u32 modedb_len;
	u32 model;
	u32 serial;
	u32 year;
	u32 week;
	u32 hfmin; // Hz
	u32 hfmax;
	u32 dclkmin; // Hz
	u32 dclkmax;
	u16 input;  // fb_input::*
	u16 dpms;   // fb_dpms::*
	u16 signal; // fb_signal::*
	u16 vfmin;  // Hz
	u16 vfmax;
	u16 gamma; // times 100
	u32 gtf : 1; // continuous frequencies
	u16 misc;    // fb_misc::*
	u8 version;
	u8 revision;
	u8 max_x; // picture size in centimetres
	u8 max_y;
};

// The EDID block the boot loader read from the firmware.
struct edid_info {
	unsigned char data[128];
};
static_assert(sizeof(struct edid_info) == 128);

// Timing work record of the GTF computation; frequencies in Hz.
struct __fb_timings {
	u32 dclk;
	u32 hfreq;
	u32 vfreq;
	u32 hactive;
	u32 vactive;
	u32 hblank;
	u32 vblank;
	u32 htotal;
	u32 vtotal;
};

// Timing work record of the CVT computation.
struct fb_cvt_data {
	u32 xres;
	u32 yres;
	u32 refresh;
	u32 f_refresh;
	u32 pixclock;
	u32 hperiod;
	u32 hblank;
	u32 hfreq;
	u32 htotal;
	u32 vtotal;
	u32 vsync;
	u32 hsync;
	u32 h_front_porch;
	u32 h_back_porch;
	u32 v_front_porch;
	u32 v_back_porch;
	u32 h_margin;
	u32 v_margin;
	u32 interlace;
	u32 aspect_ratio;
	u32 active_pixels;
	u32 flags;
	u32 status;
};

// A monitor known to send a broken EDID, and the repair it needs.
struct broken_edid {
	u8 manufacturer[4];
	u32 model;
	u32 fix;
};

// Deferred I/O of a framebuffer in ordinary memory, supplied by the driver.
struct fb_deferred_io {
	unsigned long delay; // jiffies from the first write to the driver's call
	struct mutex lock;   // guards pagelist
	struct list_head pagelist; // pages written this cycle, by ascending index
	// Set by fb_deferred_io_cleanup, cleared by fb_deferred_io_init; guarded
	// by lock. A mapping can outlive cleanup: its writes then go through
	// without listing a page or queueing a cycle.
	bool stopped;
	void (*first_io)(struct fb_info *info);
	void (*deferred_io)(struct fb_info *info, struct list_head *pagelist);
};

// A scratch buffer that drawing code fills before the hardware reads it.
struct fb_pixmap {
	u8 *addr;
	u32 size;         // bytes
	u32 offset;       // next free byte
	u32 buf_align;    // alignment of each piece handed out
	u32 scan_align;   // alignment of each scan line
	u32 access_align; // access width in bits
	u32 flags;        // fb_pixmap_flag::*
	u32 blit_x;       // bit n-1: glyphs n pixels wide can be drawn
	u32 blit_y;       // bit n-1: glyphs n pixels high can be drawn
	void (*writeio)(struct fb_info *info, void *dst, void *src, unsigned int size);
	void (*readio)(struct fb_info *info, void *dst, void *src, unsigned int size);
};

// What a framebuffer event is about.
struct fb_event {
	struct fb_info *info;
	void *data;
};

// Glyph sizes and pixmap length that the console needs or a driver offers.
struct fb_blit_caps {
	u32 x;
	u32 y;
	u32 len;
	u32 flags; // 1: the change applies to all consoles
};

// Tile drawing, for drivers that draw in character cells.
struct fb_tilemap {
	u32 width;
	u32 height;
	u32 depth;
	u32 length;
	const u8 *data;
};

struct fb_tilearea {
	u32 sx;
	u32 sy;
	u32 dx;
	u32 dy;
	u32 width;
	u32 height;
};

struct fb_tilerect {
	u32 sx;
	u32 sy;
	u32 width;
	u32 height;
	u32 index;
	u32 fg;
	u32 bg;
	u32 rop;
};

struct fb_tileblit {
	u32 sx;
	u32 sy;
	u32 width;
	u32 height;
	u32 fg;
	u32 bg;
	u32 length;
	u32 *indices;
};

struct fb_tilecursor {
	u32 sx;
	u32 sy;
	u32 mode;
	u32 shape;
	u32 fg;
	u32 bg;
};

struct fb_tile_ops {
	void (*fb_settile)(struct fb_info *info, struct fb_tilemap *map);
	void (*fb_tilecopy)(struct fb_info *info, struct fb_tilearea *area);
	void (*fb_tilefill)(struct fb_info *info, struct fb_tilerect *rect);
	void (*fb_tileblit)(struct fb_info *info, struct fb_tileblit *blit);
	void (*fb_tilecursor)(struct fb_info *info, struct fb_tilecursor *cursor);
	int (*fb_get_tilemax)(struct fb_info *info);
};

// The physical memory a framebuffer occupies, for conflict removal.
struct aperture {
	u64 base;
	u64 size;
};

struct apertures_struct {
	unsigned int count;
	struct aperture ranges[];
};

// A driver's operations. Every slot but `owner` may be empty.
struct fb_ops {
	struct module *owner; // kept loaded while the device is open
	int (*fb_open)(struct fb_info *info, int user);
	int (*fb_release)(struct fb_info *info, int user);
	ssize_t (*fb_read)(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
	ssize_t (*fb_write)(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);
	int (*fb_check_var)(struct fb_var_screeninfo *var, struct fb_info *info);
	int (*fb_set_par)(struct fb_info *info);
	int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
			    struct fb_info *info);
	int (*fb_setcmap)(struct fb_cmap *cmap, struct fb_info *info);
	int (*fb_blank)(int blank, struct fb_info *info);
	int (*fb_pan_display)(struct fb_var_screeninfo *var, struct fb_info *info);
	void (*fb_fillrect)(struct fb_info *info, const struct fb_fillrect *rect);
	void (*fb_copyarea)(struct fb_info *info, const struct fb_copyarea *area);
	void (*fb_imageblit)(struct fb_info *info, const struct fb_image *image);
	int (*fb_cursor)(struct fb_info *info, struct fb_cursor *cursor);
	void (*fb_rotate)(struct fb_info *info, int angle);
	int (*fb_sync)(struct fb_info *info);
	int (*fb_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
	int (*fb_compat_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
	int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
	void (*fb_get_caps)(struct fb_info *info, struct fb_blit_caps *caps, struct fb_var_screeninfo *var);
	void (*fb_destroy)(struct fb_info *info);
	int (*fb_debug_enter)(struct fb_info *info);
	int (*fb_debug_leave)(struct fb_info *info);
};

// One framebuffer, allocated by its driver with framebuffer_alloc.
struct fb_info {
	atomic_t count; // 1 for the registration, one more per open file
	int node;       // registry index, the minor number
	int flags;      // FB_FLAG_* and the console's bits
	struct mutex lock; // serialises every operation; closed once fbops is null
	struct mutex mm_lock; // held while mmap reads the geometry
	struct fb_var_screeninfo var; // lock
	struct fb_fix_screeninfo fix; // lock
	struct fb_monspecs monspecs;
	struct work_struct queue; // the console's cursor work
	struct fb_pixmap pixmap;
	struct fb_pixmap sprite;
	struct fb_cmap cmap;
	struct list_head modelist; // struct fb_modelist entries
	struct fb_videomode *mode;
	struct backlight_device *bl_dev;
	struct mutex bl_curve_mutex; // guards bl_curve
	u8 bl_curve[fb_backlight_curve_levels];
	struct delayed_work deferred_work;
	struct fb_deferred_io *fbdefio;
	struct fb_ops *fbops; // cleared when the framebuffer is torn down
	struct device *device; // the parent (hardware) device, may be null
	struct device *dev;    // the class device fbN, may be null
	int class_flag;        // fb_class_flag::attributes_made
	struct fb_tile_ops *tileops;
	char *screen_base; // kernel address of the frame memory; null: no read or write
	unsigned long screen_size; // bytes reachable by read and write; 0: fix.smem_len
	void *pseudo_palette;      // packed 32-bit pixel values by colour number
	u32 state;                 // 0 running, 1 suspended
	void *fbcon_par;
	void *par; // the driver's private area
	struct apertures_struct *apertures; // freed by framebuffer_release
	bool skip_vt_switch; // no console switch needed around system suspend
};

namespace fb_state {
inline constexpr u32 running = 0;
inline constexpr u32 suspended = 1;
} // namespace fb_state

extern "C" {
// The registry, guarded by registration_lock; the file paths read a slot
// without it and compare it with the file's framebuffer.
extern struct fb_info *registered_fb[fb_device::registry_size];
extern int num_registered_fb;
extern struct class_ *fb_class;
// The global mode string of "video=", for drivers without options of
// their own; null when none was given.
extern const char *fb_mode_option;

// The framebuffer event chain.
int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

// Registration and the registry.
int register_framebuffer(struct fb_info *fb_info);
int unregister_framebuffer(struct fb_info *fb_info);
int unlink_framebuffer(struct fb_info *fb_info);
int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary);
// Takes fb_info->lock: 1 with it held, or 0 (not held) when the
// framebuffer is closed. unlock_fb_info releases it.
int lock_fb_info(struct fb_info *info);
void unlock_fb_info(struct fb_info *info);

// Mode setting and display operations.
int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_blank(struct fb_info *info, int blank);
void fb_set_suspend(struct fb_info *info, int state);
int fb_new_modelist(struct fb_info *info);

// Drawing support.
int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix);
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
			     u32 shift_low, u32 mod);
u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size);
int fb_prepare_logo(struct fb_info *fb_info, int rotate);
int fb_show_logo(struct fb_info *fb_info, int rotate);
int fb_is_primary_device(struct fb_info *info);

// "video=" options: 1 when the driver is disabled; *option gets its
// option string (or the core's copy of the global mode string, or null),
// which the caller reads and never frees.
int fb_get_options(const char *name, char **option);

// Colour maps.
int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp);
int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(struct fb_cmap *cmap);
int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to);
int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to);
int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *fb_info);
int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *fb_info);
const struct fb_cmap *fb_default_cmap(int len);
void fb_invert_cmaps(void);

// Allocation and the sysfs attributes.
struct fb_info *framebuffer_alloc(size_t size, struct device *dev);
void framebuffer_release(struct fb_info *info);
int fb_init_device(struct fb_info *fb_info);
void fb_cleanup_device(struct fb_info *head);
void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max);

// The video mode database and mode lists.
inline constexpr unsigned vesa_mode_count = 34;
inline constexpr unsigned cea_mode_count = 64;
extern const struct fb_videomode vesa_modes[vesa_mode_count];
extern const struct fb_videomode cea_modes[cea_mode_count];
void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var);
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode);
int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2);
int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
void fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head);
const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head);
const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head);
int fb_try_mode(struct fb_var_screeninfo *var, struct fb_info *info, const struct fb_videomode *mode,
		unsigned int bpp);
int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
		 const struct fb_videomode *db, unsigned int dbsize, const struct fb_videomode *default_mode,
		 unsigned int default_bpp);

// EDID, monitor limits and computed timings.
const unsigned char *fb_firmware_edid(struct device *device);
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs);
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var);
void fb_destroy_modedb(struct fb_videomode *modedb);
int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info);
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info);
int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb);

// Software drawing into I/O memory and into system memory.
void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void cfb_imageblit(struct fb_info *info, const struct fb_image *image);
void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void sys_imageblit(struct fb_info *info, const struct fb_image *image);

// Deferred I/O and the system-memory file operations.
void fb_deferred_io_init(struct fb_info *info);
void fb_deferred_io_cleanup(struct fb_info *info);
void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file);
int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma);
ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);
}

// Holds a framebuffer's lock for a scope when lock_fb_info succeeds;
// held() is false for a closed framebuffer, and then nothing is held.
class FbInfoLockGuard {
public:
	[[nodiscard]] explicit FbInfoLockGuard(struct fb_info *info) : info_(info), held_(lock_fb_info(info)) {}
	~FbInfoLockGuard()
	{
		if (held_)
			unlock_fb_info(info_);
	}
	FbInfoLockGuard(const FbInfoLockGuard &) = delete;
	FbInfoLockGuard &operator=(const FbInfoLockGuard &) = delete;
	bool held() const { return held_; }

private:
	struct fb_info *info_;
	bool held_;
};
