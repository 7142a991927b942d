// The attribute files of /sys/class/graphics/fbN read and written: the
// geometry, depth, pan, rotation, blank and suspend files, the mode and
// the mode list, the brightness curve, the files without contents, and
// the directory going away with the framebuffer. Also the allocation's
// private area and the default brightness curve.
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_fb.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/fcntl.h>

#include "fb_internal.h"

namespace {

constexpr const char *SYSFS = "/ktest_fbsys";

// The path of attribute `name` of the framebuffer.
struct AttrPath {
	char path[96];
	AttrPath(const struct fb_info *info, const char *name)
	{
		snprintf(path, sizeof(path), "%s/class/graphics/fb%d/%s", SYSFS, info->node, name);
	}
};

long read_attr(const struct fb_info *info, const char *name, char *buf, size_t size)
{
	return ktest_read_text(AttrPath(info, name).path, buf, size);
}

long write_attr(const struct fb_info *info, const char *name, const void *data, size_t len)
{
	long fd = sys_open(AttrPath(info, name).path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long ret = sys_write(static_cast<unsigned int>(fd), static_cast<const char *>(data), len);
	sys_close(static_cast<unsigned int>(fd));
	return ret;
}

long write_text(const struct fb_info *info, const char *name, const char *text)
{
	return write_attr(info, name, text, strlen(text));
}

// A registered test framebuffer with sysfs mounted for the scope.
struct SysfsCase {
	KtestPrivateFiles files;
	KtestSysfsMount mount{SYSFS};
	KtestFramebuffer fb;
	int registered = fb.ok() ? fb.register_now() : -ENOMEM;
	bool ok() const { return mount.mounted() && registered == 0; }
	struct fb_info *info() const { return fb.info(); }
};

} // namespace

KTEST(fbsysfs, geometry_depth_rotation_and_pan_files_read_and_apply)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char buf[64];

	KT_EXPECT_EQ(read_attr(info, "virtual_size", buf, sizeof(buf)), 6L);
	KT_EXPECT_STREQ(buf, "64,64\n");
	KT_EXPECT_EQ(write_text(info, "virtual_size", "64,80"), 5L);
	KT_EXPECT_EQ(info->var.yres_virtual, 80u);
	KT_EXPECT_EQ(write_text(info, "virtual_size", "640,"), long(-EINVAL));
	KT_EXPECT_EQ(write_text(info, "virtual_size", "64"), long(-EINVAL));
	KT_EXPECT_EQ(info->var.yres_virtual, 80u);

	KT_EXPECT_EQ(write_text(info, "bits_per_pixel", "16"), 2L);
	KT_EXPECT_EQ(info->var.bits_per_pixel, 16u);
	read_attr(info, "bits_per_pixel", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "16\n");
	// Numbers are read in the base their prefix gives.
	KT_EXPECT_EQ(write_text(info, "rotate", "0x2"), 3L);
	KT_EXPECT_EQ(info->var.rotate, 2u);
	read_attr(info, "rotate", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "2\n");
	// The driver's refusal reaches the writer.
	s.fb.driver()->check_result = -EINVAL;
	KT_EXPECT_EQ(write_text(info, "bits_per_pixel", "8"), long(-EINVAL));
	s.fb.driver()->check_result = 0;

	KT_EXPECT_EQ(write_text(info, "pan", "0,8"), 3L);
	KT_EXPECT_EQ(info->var.yoffset, 8u);
	read_attr(info, "pan", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "0,8\n");
	KT_EXPECT_EQ(write_text(info, "pan", "0,49"), long(-EINVAL));
	// A newline after the separator is a second number of 0.
	KT_EXPECT_EQ(write_text(info, "pan", "0,\n"), 3L);
	KT_EXPECT_EQ(info->var.yoffset, 0u);

	read_attr(info, "name", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "ktest fb\n");
	read_attr(info, "stride", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "256\n");
}

KTEST(fbsysfs, blank_state_and_the_empty_files)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char buf[64];

	KT_EXPECT_EQ(write_text(info, "blank", "1"), 1L);
	KT_EXPECT_EQ(s.fb.driver()->last_blank, 1);
	s.fb.driver()->blank_result = -EIO;
	KT_EXPECT_EQ(write_text(info, "blank", "0"), long(-EIO));
	const char *const empty[] = {"blank", "console", "cursor"};
	for (const char *name : empty)
		KT_EXPECT_EQ(read_attr(info, name, buf, sizeof(buf)), 0L);
	KT_EXPECT_EQ(write_text(info, "console", "1"), 0L);
	KT_EXPECT_EQ(write_text(info, "cursor", "1"), 0L);

	KT_EXPECT_EQ(write_text(info, "state", "1"), 1L);
	KT_EXPECT_EQ(info->state, fb_state::suspended);
	read_attr(info, "state", buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(write_text(info, "state", "0"), 1L);
	KT_EXPECT_EQ(info->state, fb_state::running);
}

KTEST(fbsysfs, a_mode_line_from_the_list_selects_that_mode)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char line[64], modes[256], mode[64];

	KT_EXPECT_EQ(read_attr(info, "mode", mode, sizeof(mode)), 0L);
	KT_ASSERT(read_attr(info, "modes", modes, sizeof(modes)) > 0);
	// The registration's mode, converted from the var.
	KT_EXPECT(strncmp(modes, "U:64x32p-", 9) == 0);
	const char *end = strchr(modes, '\n');
	KT_ASSERT(end != nullptr);
	size_t len = size_t(end - modes) + 1;
	memcpy(line, modes, len);
	line[len] = '\0';

	// A prefix, or the line without its newline, names no mode.
	KT_EXPECT_EQ(write_attr(info, "mode", line, len - 1), long(-EINVAL));
	KT_EXPECT_EQ(write_attr(info, "mode", line, 4), long(-EINVAL));
	KT_EXPECT_EQ(write_attr(info, "mode", line, len), long(len));
	KT_EXPECT(info->mode != nullptr);
	read_attr(info, "mode", mode, sizeof(mode));
	KT_EXPECT_STREQ(mode, line);

	// A new list holding the same timings keeps the mode current; one
	// without them leaves no current mode behind, not a freed entry.
	struct fb_videomode same;
	fb_var_to_videomode(&same, &info->var);
	KT_EXPECT_EQ(write_attr(info, "modes", &same, sizeof(same)), 0L);
	KT_ASSERT(info->mode != nullptr);
	KT_EXPECT(fb_mode_is_equal(info->mode, &same));
	read_attr(info, "mode", mode, sizeof(mode));
	KT_EXPECT_STREQ(mode, line);
	struct fb_videomode other = same;
	other.xres = 32;
	KT_EXPECT_EQ(write_attr(info, "modes", &other, sizeof(other)), 0L);
	KT_EXPECT(info->mode == nullptr);
	KT_EXPECT_EQ(read_attr(info, "mode", mode, sizeof(mode)), 0L);
}

namespace {

// A "mode" write made by a thread of its own.
struct ModeWriter {
	const struct fb_info *info;
	const char *line;
	bool started;
	bool done;
	long result;
};

int write_mode_thread(void *data)
{
	auto *w = static_cast<ModeWriter *>(data);
	WRITE_ONCE(w->started, true);
	{
		// The line is in kernel memory.
		KernelAddrLimitGuard ds;
		w->result = write_text(w->info, "mode", w->line);
	}
	WRITE_ONCE(w->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

bool mode_is_listed(struct fb_info *info)
{
	struct fb_modelist *entry;
	list_for_each_entry(entry, &info->modelist, list) {
		if (info->mode == &entry->mode)
			return true;
	}
	return false;
}

} // namespace

KTEST(fbsysfs, a_mode_write_waiting_for_the_console_never_keeps_an_entry_of_a_replaced_list)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char modes[256];
	KT_ASSERT(read_attr(info, "modes", modes, sizeof(modes)) > 0);
	char *end = strchr(modes, '\n');
	KT_ASSERT(end != nullptr);
	end[1] = '\0';

	ModeWriter w = {info, modes, false, false, 0};
	struct task_struct *t;
	{
		// The writer blocks on the console lock; meanwhile the list is
		// replaced by one with the same timings, as a "modes" write does.
		ConsoleLockGuard console;
		t = kthread_run(write_mode_thread, &w, "ktest-fb-mode");
		KT_ASSERT(!IS_ERR(t));
		ktest_wait_until([&] {
			return READ_ONCE(w.done) || (READ_ONCE(w.started) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE);
		});
		KT_EXPECT(!READ_ONCE(w.done));
		FbInfoLockGuard lock(info);
		KT_ASSERT(lock.held());
		struct fb_videomode same;
		fb_var_to_videomode(&same, &info->var);
		LIST_HEAD(old_list);
		list_splice(&info->modelist, &old_list);
		fb_videomode_to_modelist(&same, 1, &info->modelist);
		fb_retarget_mode(info, &old_list, &info->modelist);
		fb_destroy_modelist(&old_list);
	}
	ktest_wait_until([&] { return READ_ONCE(w.done); });
	kthread_stop(t);
	KT_EXPECT_EQ(w.result, long(strlen(modes)));
	ConsoleLockGuard console;
	KT_EXPECT(info->mode != nullptr);
	KT_EXPECT(mode_is_listed(info));
}

KTEST(fbsysfs, a_new_mode_list_keeps_what_the_driver_accepts)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char before[256], after[256];

	struct fb_videomode records[2] = {};
	records[0].xres = 48;
	records[0].yres = 32;
	records[0].pixclock = 39721;
	records[0].refresh = 60;
	records[0].flag = fb_mode_source::vesa;
	records[1] = records[0];
	records[1].xres = 32;
	records[1].flag = fb_mode_source::standard;

	KT_EXPECT_EQ(write_attr(info, "modes", records, 100), long(-EINVAL));
	read_attr(info, "modes", before, sizeof(before));

	// Every record refused: the old list stays.
	s.fb.driver()->check_result = -EINVAL;
	KT_EXPECT_EQ(write_attr(info, "modes", records, sizeof(records)), 0L);
	read_attr(info, "modes", after, sizeof(after));
	KT_EXPECT_STREQ(after, before);
	s.fb.driver()->check_result = 0;

	// Accepted: the new list, newest first.
	KT_EXPECT_EQ(write_attr(info, "modes", records, sizeof(records)), 0L);
	read_attr(info, "modes", after, sizeof(after));
	KT_EXPECT_STREQ(after, "S:32x32p-60\nV:48x32p-60\n");
}

KTEST(fbsysfs, a_mode_list_of_exactly_one_page_stops_at_the_last_whole_line)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	// 256 lines of 16 bytes ("U:1000x1000p-60\n" and on) fill the page.
	{
		ConsoleLockGuard console;
		fb_destroy_modelist(&info->modelist);
		for (u32 i = 0; i < 256; i++) {
			struct fb_videomode mode = {};
			mode.xres = 1000 + i;
			mode.yres = 1000;
			mode.refresh = 60;
			KT_ASSERT_EQ(fb_add_videomode(&mode, &info->modelist), 0);
		}
	}
	constexpr size_t size = 2 * PAGE_SIZE;
	char *buf = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);
	long n = read_attr(info, "modes", buf, size);
	KT_EXPECT_EQ(n, long(PAGE_SIZE - 16));
	KT_EXPECT(n > 0 && buf[n - 1] == '\n');
	kfree(buf);
}

KTEST(fbsysfs, the_brightness_curve_needs_a_backlight_and_sixteen_whole_lines)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	struct fb_info *info = s.info();
	char *buf = static_cast<char *>(kzalloc(512, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);

	KT_EXPECT_EQ(read_attr(info, "bl_curve", buf, 512), long(-ENODEV));
	KT_EXPECT_EQ(write_text(info, "bl_curve", "00"), long(-ENODEV));

	// A backlight bound to the panel; the files never look into it.
	info->bl_dev = reinterpret_cast<struct backlight_device *>(info);
	fb_bl_default_curve(info, 0, 10, 250);
	KT_EXPECT_EQ(read_attr(info, "bl_curve", buf, 512), 384L);
	KT_EXPECT(strncmp(buf, "00 0a 0a 0a 0a 0a 0a 0a\n0c ", 27) == 0);
	KT_EXPECT(strncmp(buf + 360, "ec ee f0 f2 f4 f6 f8 fa\n", 24) == 0);

	// Sixteen lines of 01..80 in turn.
	char *text = buf;
	for (int i = 0; i < 128; i += 8)
		text += snprintf(text, 25, "%02x %02x %02x %02x %02x %02x %02x %02x\n", i + 1, i + 2, i + 3, i + 4,
				 i + 5, i + 6, i + 7, i + 8);
	KT_EXPECT_EQ(write_attr(info, "bl_curve", buf, 384), 384L);
	KT_EXPECT_EQ(info->bl_curve[0], 1);
	KT_EXPECT_EQ(info->bl_curve[127], 128);
	KT_EXPECT_EQ(write_attr(info, "bl_curve", buf, 383), long(-EINVAL));
	KT_EXPECT_EQ(write_attr(info, "bl_curve", buf, 385), long(-EINVAL));
	// A line of seven values.
	memcpy(buf + 24, "01 02 03 04 05 06 07 zz\n", 24);
	KT_EXPECT_EQ(write_attr(info, "bl_curve", buf, 384), long(-EINVAL));
	KT_EXPECT_EQ(info->bl_curve[8], 9);
	info->bl_dev = nullptr;
	kfree(buf);
}

KTEST(fbsysfs, the_directory_goes_with_the_framebuffer)
{
	SysfsCase s;
	KT_ASSERT(s.ok());
	char path[96];
	snprintf(path, sizeof(path), "%s/class/graphics/fb%d/name", SYSFS, s.info()->node);
	char buf[32];
	KT_EXPECT(ktest_read_text(path, buf, sizeof(buf)) > 0);
	KT_EXPECT(s.info()->class_flag & fb_class_flag::attributes_made);
	KT_ASSERT_EQ(s.fb.unregister_now(), 0);
	KT_EXPECT_EQ(ktest_read_text(path, buf, sizeof(buf)), long(-ENOENT));
}

KTEST(fbsysfs, the_private_area_follows_the_record_on_a_word_boundary)
{
	struct fb_info *info = framebuffer_alloc(24, nullptr);
	KT_ASSERT(info != nullptr);
	KT_EXPECT(info->par != nullptr);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(info->par) % sizeof(long), 0UL);
	KT_EXPECT(static_cast<char *>(info->par) >= reinterpret_cast<char *>(info + 1));
	KT_EXPECT(info->fbops == nullptr && info->screen_base == nullptr);
	framebuffer_release(info);
	struct fb_info *bare = framebuffer_alloc(0, nullptr);
	KT_ASSERT(bare != nullptr);
	KT_EXPECT(bare->par == nullptr);
	framebuffer_release(bare);
	framebuffer_release(nullptr);
}
