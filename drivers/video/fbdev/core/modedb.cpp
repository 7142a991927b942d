// The video mode database: the built-in, VESA and CEA mode tables, the
// conversions between modes and vars, the mode lists each framebuffer
// keeps, the searches over them, and fb_find_mode, which turns a mode
// string into a mode the driver accepts.
//
// A mode list is a list_head of struct fb_modelist entries, newest first.
// The list functions take no lock of their own: the framebuffer's owner
// serialises them (the core holds the framebuffer's lock).
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/list.h>
#include <varno/slab.h>

#include "modedb_rules.h"

// Columns: name, refresh, xres, yres, pixclock, left, right, upper and
// lower margins, hsync_len, vsync_len, sync, vmode, flag.
extern "C" constinit const struct fb_videomode modedb[MODEDB_COUNT] = {
	{nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, fb_vmode::progressive, 0},
	{nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, fb_vmode::progressive, 0},
	{nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, fb_vmode::interlaced, 0},
	{nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, fb_vmode::interlaced, 0},
	{nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, fb_vmode::progressive, 0},
	{nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, fb_vmode::progressive, 0},
	{nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, fb_vmode::progressive, 0},
	{nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, fb_vmode::progressive, 0},
	{nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, fb_vmode::interlaced, 0},
	{nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, fb_vmode::progressive, 0},
	{nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, fb_vmode::progressive, 0},
	{nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, fb_vmode::progressive, 0},
	{nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, fb_vmode::progressive, 0},
	{nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, fb_vmode::progressive, 0},
	{nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, fb_vmode::progressive, 0},
	{nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, fb_vmode::progressive, 0},
	{nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, fb_vmode::progressive, 0},
	{nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, fb_vmode::double_scan, 0},
	{nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, fb_vmode::double_scan, 0},
	{nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, fb_vmode::double_scan, 0},
	{nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, fb_vmode::double_scan, 0},
	{nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, fb_vmode::double_scan, 0},
	{nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, fb_vmode::double_scan, 0},
	{nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, fb_vmode::double_scan, 0},
	{nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, fb_vmode::double_scan, 0},
	{nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, fb_vmode::double_scan, 0},
	{nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, fb_vmode::double_scan, 0},
	{nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0},
	{nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, fb_vmode::progressive, 0},
	{nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, fb_vmode::progressive, 0},
	{nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, fb_vmode::interlaced, 0},
	{nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, fb_vmode::interlaced, 0},
	{nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, fb_vmode::progressive, 0},
};

extern "C" constinit const struct fb_videomode vesa_modes[vesa_mode_count] = {
	{nullptr, 85, 640, 350, 31746, 96, 32, 60, 32, 64, 3, fb_sync_polarity::horizontal_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 721, 400, 28169, 108, 36, 42, 1, 72, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 640, 480, 39682, 48, 16, 33, 10, 96, 2, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 72, 640, 480, 31746, 128, 24, 29, 9, 40, 2, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 800, 600, 20202, 160, 16, 21, 1, 80, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 800, 600, 17761, 152, 32, 27, 1, 64, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 43, 1024, 768, 22271, 56, 8, 41, 0, 176, 8, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::interlaced, fb_mode_source::vesa},
	{nullptr, 60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1024, 768, 12690, 176, 16, 28, 1, 96, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 1024, 768, 10582, 208, 48, 36, 1, 96, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1152, 864, 9259, 256, 64, 32, 1, 128, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1280, 960, 9259, 312, 96, 36, 1, 112, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 1280, 960, 6734, 224, 64, 47, 1, 160, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1280, 1024, 9259, 248, 48, 38, 1, 112, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1280, 1024, 7407, 248, 16, 38, 1, 144, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 65, 1600, 1200, 5698, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 85, 1600, 1200, 4357, 304, 64, 46, 1, 192, 3, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1792, 1344, 4882, 328, 128, 46, 1, 200, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1792, 1344, 3831, 352, 96, 69, 1, 216, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1856, 1392, 4580, 352, 96, 43, 1, 224, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1856, 1392, 3472, 352, 128, 104, 1, 224, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 60, 1920, 1440, 4273, 344, 128, 56, 1, 200, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
	{nullptr, 75, 1920, 1440, 3367, 352, 144, 56, 1, 224, 3, fb_sync_polarity::vertical_high, fb_vmode::progressive, fb_mode_source::vesa},
};
EXPORT_SYMBOL(vesa_modes);

// Indexed by CEA short video descriptor code; the empty slots are codes
// this table does not implement.
extern "C" constinit const struct fb_videomode cea_modes[cea_mode_count] = {
	{}, // 0
	{nullptr, 60, 640, 480, 39722, 48, 16, 33, 10, 96, 2, 0, fb_vmode::progressive, 0}, // 1
	{}, // 2
	{nullptr, 60, 720, 480, 37037, 60, 16, 30, 9, 62, 6, 0, fb_vmode::progressive, 0}, // 3
	{}, // 4
	{nullptr, 60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::interlaced, 0}, // 5
	{}, // 6
	{nullptr, 60, 1440, 480, 18554, 114, 38, 15, 4, 124, 3, 0, fb_vmode::interlaced, 0}, // 7
	{}, // 8
	{nullptr, 60, 1440, 240, 18554, 114, 38, 16, 4, 124, 3, 0, fb_vmode::progressive, 0}, // 9
	{}, // 10
	{}, // 11
	{}, // 12
	{}, // 13
	{}, // 14
	{}, // 15
	{}, // 16
	{}, // 17
	{nullptr, 50, 720, 576, 37037, 68, 12, 39, 5, 64, 5, 0, fb_vmode::progressive, 0}, // 18
	{nullptr, 50, 1280, 720, 13468, 220, 440, 20, 5, 40, 5, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0}, // 19
	{nullptr, 50, 1920, 1080, 13480, 148, 528, 15, 5, 528, 5, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::interlaced, 0}, // 20
	{}, // 21
	{}, // 22
	{}, // 23
	{}, // 24
	{}, // 25
	{}, // 26
	{}, // 27
	{}, // 28
	{}, // 29
	{}, // 30
	{}, // 31
	{nullptr, 24, 1920, 1080, 13468, 148, 638, 36, 4, 44, 5, fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high, fb_vmode::progressive, 0}, // 32
	{}, // 33
	{}, // 34
	{nullptr, 60, 2880, 480, 9250, 240, 64, 30, 9, 248, 6, 0, fb_vmode::progressive, 0}, // 35
	{}, // 36
	{}, // 37
	{}, // 38
	{}, // 39
	{}, // 40
	{}, // 41
	{}, // 42
	{}, // 43
	{}, // 44
	{}, // 45
	{}, // 46
	{}, // 47
	{}, // 48
	{}, // 49
	{}, // 50
	{}, // 51
	{}, // 52
	{}, // 53
	{}, // 54
	{}, // 55
	{}, // 56
	{}, // 57
	{}, // 58
	{}, // 59
	{}, // 60
	{}, // 61
	{}, // 62
	{}, // 63
};
EXPORT_SYMBOL(cea_modes);

extern "C" void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var)
{
	modedb_rules::var_to_videomode(*mode, *var);
}
EXPORT_SYMBOL(fb_var_to_videomode);

extern "C" void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode)
{
	modedb_rules::videomode_to_var(*var, *mode);
}
EXPORT_SYMBOL(fb_videomode_to_var);

extern "C" int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2)
{
	return modedb_rules::mode_is_equal(*m1, *m2);
}
EXPORT_SYMBOL(fb_mode_is_equal);

namespace {

// Visits the modes of a list in order, for the choices of modedb_rules.
class ListModes {
public:
	explicit ListModes(struct list_head *head) : head_(head) {}

	template <typename Visit>
	void operator()(Visit &&visit) const
	{
		if (!head_ || !head_->next)
			return;
		struct fb_modelist *entry;
		list_for_each_entry(entry, head_, list)
			visit(static_cast<const struct fb_videomode &>(entry->mode));
	}

private:
	struct list_head *head_;
};

} // namespace

extern "C" int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head)
{
	struct fb_modelist *entry;
	list_for_each_entry(entry, head, list)
		if (modedb_rules::mode_is_equal(entry->mode, *mode))
			return 0;
	entry = static_cast<struct fb_modelist *>(kmalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->mode = *mode;
	list_add(&entry->list, head);
	return 0;
}
EXPORT_SYMBOL(fb_add_videomode);

extern "C" void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head)
{
	// A copy: mode may be an entry of this list, freed during the walk.
	const struct fb_videomode to_delete = *mode;
	struct fb_modelist *entry, *next;
	list_for_each_entry_safe(entry, next, head, list) {
		if (modedb_rules::mode_is_equal(entry->mode, to_delete)) {
			list_del(&entry->list);
			kfree(entry);
		}
	}
}
EXPORT_SYMBOL(fb_delete_videomode);

extern "C" void fb_destroy_modelist(struct list_head *head)
{
	struct fb_modelist *entry, *next;
	list_for_each_entry_safe(entry, next, head, list) {
		list_del(&entry->list);
		kfree(entry);
	}
}
EXPORT_SYMBOL(fb_destroy_modelist);

// The list is made empty first; its old entries are the caller's to free
// (the sysfs "modes" file keeps them to restore on failure).
extern "C" void fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head)
{
	INIT_LIST_HEAD(head);
	for (int i = 0; i < num; i++)
		if (fb_add_videomode(&modedb[i], head))
			return;
}
EXPORT_SYMBOL(fb_videomode_to_modelist);

extern "C" const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
	struct fb_videomode mode = {};
	modedb_rules::var_to_videomode(mode, *var);
	const struct fb_videomode *found = nullptr;
	ListModes{head}([&](const struct fb_videomode &m) {
		if (!found && modedb_rules::mode_is_equal(m, mode))
			found = &m;
	});
	return found;
}
EXPORT_SYMBOL(fb_match_mode);

extern "C" const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var,
							struct list_head *head)
{
	return modedb_rules::best_mode(*var, ListModes{head});
}
EXPORT_SYMBOL(fb_find_best_mode);

extern "C" const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode,
							   struct list_head *head)
{
	return modedb_rules::nearest_mode(*mode, ListModes{head});
}
EXPORT_SYMBOL(fb_find_nearest_mode);

extern "C" const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs,
							   struct list_head *head)
{
	return modedb_rules::best_display(*specs, ListModes{head});
}
EXPORT_SYMBOL(fb_find_best_display);

// The driver's check of a mode at a depth, with the test activation for
// the duration of the call; a driver without a check accepts every mode.
extern "C" int fb_try_mode(struct fb_var_screeninfo *var, struct fb_info *info, const struct fb_videomode *mode,
			   unsigned int bpp)
{
	modedb_rules::videomode_to_var(*var, *mode, ~0u);
	var->bits_per_pixel = bpp;
	if (!info->fbops || !info->fbops->fb_check_var)
		return 0;
	var->activate |= fb_activate::test_only;
	int err = info->fbops->fb_check_var(var, info);
	var->activate &= ~static_cast<u32>(fb_activate::test_only);
	return err;
}
EXPORT_SYMBOL(fb_try_mode);

extern "C" int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
			    const struct fb_videomode *db, unsigned int dbsize,
			    const struct fb_videomode *default_mode, unsigned int default_bpp)
{
	modedb_rules::find_request request = {};
	request.aim_high = db && info->monspecs.vfmin && info->monspecs.vfmax && info->monspecs.hfmin &&
			   info->monspecs.hfmax && info->monspecs.dclkmax;
	if (!db) {
		db = modedb;
		dbsize = MODEDB_COUNT;
	}
	request.db = db;
	request.dbsize = dbsize;
	request.default_mode = default_mode ? default_mode : (dbsize ? &db[0] : nullptr);
	request.default_bpp = default_bpp ? default_bpp : 8;
	request.mode_option = mode_option ? mode_option : fb_mode_option;

	auto try_mode = [&](const struct fb_videomode &mode, u32 bpp) { return fb_try_mode(var, info, &mode, bpp); };
	auto cvt = [](struct fb_videomode &mode, bool margins, bool rb) {
		return fb_find_mode_cvt(&mode, margins, rb);
	};
	return modedb_rules::find_mode(request, try_mode, cvt);
}
EXPORT_SYMBOL(fb_find_mode);
