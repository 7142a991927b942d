// The framebuffer core over a framebuffer in system memory: registration
// into the lowest free slot and a full registry, the events posted around
// registration, /dev/fbN opened through the file system with reads and
// writes at the memory's end, mmap of the frame memory and the register
// area, the mode, pan, blank, colour-map and other ioctls, unregistration
// with a file still open, firmware framebuffers replaced by a driver
// claiming their memory, /proc/fb and the "video=" option.
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_fb.h>
#include <varno/ktest_files.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_proc.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>

namespace {

// Events posted for one framebuffer, in order, with a veto for one event.
struct EventLog {
	struct notifier_block nb;
	struct fb_info *info;
	unsigned long events[32];
	int count;
	unsigned long veto; // event answered with 1 (0: none)
	int early_blank_answer;
};

int log_event(struct notifier_block *nb, unsigned long event, void *data)
{
	EventLog *log = container_of(nb, EventLog, nb);
	auto *e = static_cast<struct fb_event *>(data);
	if (e->info != log->info)
		return 0;
	if (log->count < 32)
		log->events[log->count++] = event;
	if (event == FB_NOTIFY_EARLY_BLANK)
		return log->early_blank_answer;
	return event == log->veto ? 1 : 0;
}

// Listens for the framebuffer's events while it lives.
class EventListener {
public:
	explicit EventListener(struct fb_info *info)
	{
		log_.nb.notifier_call = log_event;
		log_.info = info;
		fb_register_client(&log_.nb);
	}
	~EventListener() { fb_unregister_client(&log_.nb); }
	EventListener(const EventListener &) = delete;
	EventListener &operator=(const EventListener &) = delete;
	EventLog &log() { return log_; }
	bool saw(unsigned long event) const
	{
		for (int i = 0; i < log_.count; i++)
			if (log_.events[i] == event)
				return true;
		return false;
	}
	void clear() { log_.count = 0; }

private:
	EventLog log_ = {};
};

// /dev/fbN of a registered framebuffer, opened read-write for the scope.
class FbFile {
public:
	explicit FbFile(struct fb_info *info)
	{
		if (!info)
			return;
		char name[24];
		snprintf(name, sizeof(name), "ktest_fb%d", info->node);
		node_.make(name, MKDEV(fb_device::major, info->node));
		if (node_.ok())
			fd_ = sys_open(node_.path(), O_RDWR, 0);
	}
	~FbFile() { close(); }
	FbFile(const FbFile &) = delete;
	FbFile &operator=(const FbFile &) = delete;
	bool ok() const { return fd_ >= 0; }
	unsigned int fd() const { return static_cast<unsigned int>(fd_); }
	void close()
	{
		if (fd_ >= 0)
			sys_close(fd());
		fd_ = -1;
		flush_delayed_fput();
	}
	long ioctl(unsigned int cmd, const void *arg) { return sys_ioctl(fd(), cmd, reinterpret_cast<unsigned long>(arg)); }
	long ioctl_value(unsigned int cmd, unsigned long arg) { return sys_ioctl(fd(), cmd, arg); }
	long read_at(loff_t pos, void *buf, size_t len)
	{
		sys_lseek(fd(), pos, 0);
		return sys_read(fd(), static_cast<char *>(buf), len);
	}
	long write_at(loff_t pos, const void *buf, size_t len)
	{
		sys_lseek(fd(), pos, 0);
		return sys_write(fd(), static_cast<const char *>(buf), len);
	}

private:
	KtestDeviceNode node_;
	long fd_ = -1;
};

constexpr u32 MEMORY = KtestFramebuffer::MEMORY;

// A registered test framebuffer with its /dev/fbN open, in a descriptor
// table of the test's own.
struct OpenFramebuffer {
	KtestPrivateFiles files;
	KtestFramebuffer fb;
	int registered = fb.ok() ? fb.register_now() : -ENOMEM;
	FbFile file{registered == 0 ? fb.info() : nullptr};
	bool ok() const { return registered == 0 && file.ok(); }
};

} // namespace

KTEST(fbmem, registration_takes_the_lowest_free_slot_and_refuses_one_past_the_last)
{
	const int before = num_registered_fb;
	const int room = fb_device::registry_size - before;
	KtestFramebuffer fbs[fb_device::registry_size + 1];
	for (int i = 0; i <= room; i++)
		KT_ASSERT(fbs[i].ok());
	for (int i = 0; i < room; i++)
		KT_ASSERT_EQ(fbs[i].register_now(), 0);
	KT_EXPECT_EQ(num_registered_fb, fb_device::registry_size);
	KT_EXPECT_EQ(fbs[room].register_now(), -ENXIO);
	KT_EXPECT_EQ(num_registered_fb, fb_device::registry_size);

	// A slot emptied in the middle is the next one taken.
	const int middle = room / 2;
	const int freed = fbs[middle].info()->node;
	KT_ASSERT_EQ(fbs[middle].unregister_now(), 0);
	KT_EXPECT(fbs[middle].destroyed());
	KT_EXPECT(registered_fb[freed] == nullptr);
	KT_ASSERT_EQ(fbs[room].register_now(), 0);
	KT_EXPECT_EQ(fbs[room].info()->node, freed);
	KT_EXPECT(registered_fb[freed] == fbs[room].info());
	KT_EXPECT_EQ(atomic_read(&fbs[room].info()->count), 1);
}

KTEST(fbmem, registration_and_unregistration_post_their_events_and_a_veto_keeps_it)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	EventListener listener(fb.info());
	KT_ASSERT_EQ(fb.register_now(), 0);
	KT_EXPECT(listener.saw(FB_NOTIFY_REGISTERED));
	// The core gave the framebuffer a pixmap and put its mode in the list.
	KT_EXPECT(fb.info()->pixmap.addr != nullptr);
	KT_EXPECT_EQ(fb.info()->pixmap.size, 8192u);
	KT_EXPECT_EQ(fb.info()->pixmap.flags, fb_pixmap_flag::core_allocated);
	KT_EXPECT_EQ(fb.info()->pixmap.blit_x, ~0u);
	KT_EXPECT(!list_empty(&fb.info()->modelist));
	KT_EXPECT(fb.info()->dev != nullptr);

	listener.clear();
	listener.log().veto = FB_NOTIFY_UNBIND;
	KT_EXPECT_EQ(fb.unregister_now(), -EINVAL);
	KT_EXPECT(registered_fb[fb.info()->node] == fb.info());
	KT_EXPECT(!listener.saw(FB_NOTIFY_UNREGISTERED));

	listener.clear();
	listener.log().veto = 0;
	KT_ASSERT_EQ(fb.unregister_now(), 0);
	KT_EXPECT(fb.destroyed());
	// UNBIND first, UNREGISTERED once the slot is empty.
	KT_ASSERT_EQ(listener.log().count, 2);
	KT_EXPECT_EQ(listener.log().events[0], FB_NOTIFY_UNBIND);
	KT_EXPECT_EQ(listener.log().events[1], FB_NOTIFY_UNREGISTERED);
}

namespace {

// At the add event of the test's class device: whether the framebuffer's
// mode list, which its attribute files walk, was already an empty list.
struct AddEventWatch {
	struct class_interface intf;
	struct fb_info *info;
	bool seen;
	bool list_ready;
};

int watch_add(struct device *dev, struct class_interface *intf)
{
	auto *w = container_of(intf, AddEventWatch, intf);
	if (dev->devt != MKDEV(fb_device::major, w->info->node))
		return 0;
	w->seen = true;
	w->list_ready = w->info->modelist.next && w->info->modelist.prev && list_empty(&w->info->modelist);
	return 0;
}

} // namespace

KTEST(fbmem, a_driver_without_a_mode_list_has_an_empty_one_when_its_device_appears)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	KT_ASSERT(fb.info()->modelist.next == nullptr);
	AddEventWatch w = {};
	w.intf.class_ = fb_class;
	w.intf.add_dev = watch_add;
	w.info = fb.info();
	// A node no framebuffer holds until registration sets it.
	fb.info()->node = -1;
	KT_ASSERT_EQ(class_interface_register(&w.intf), 0);
	int err = fb.register_now();
	class_interface_unregister(&w.intf);
	KT_ASSERT_EQ(err, 0);
	KT_EXPECT(w.seen);
	KT_EXPECT(w.list_ready);
}

KTEST(fbmem, a_foreign_byte_order_is_refused)
{
	KtestFramebuffer fb("ktest foreign", FB_FLAG_FOREIGN_ENDIAN);
	KT_ASSERT(fb.ok());
	const int before = num_registered_fb;
	KT_EXPECT_EQ(fb.register_now(), -ENOSYS);
	KT_EXPECT_EQ(num_registered_fb, before);
}

KTEST(fbmem, reads_and_writes_stop_at_the_end_of_the_frame_memory)
{
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	KT_EXPECT_EQ(fb.driver()->open_calls, 1);

	// A write and a read of more than a page, through the kernel buffer.
	static u8 pattern[5000];
	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = u8(i * 7 + 3);
	KT_EXPECT_EQ(file.write_at(100, pattern, sizeof(pattern)), long(sizeof(pattern)));
	KT_EXPECT(memcmp(fb.memory() + 100, pattern, sizeof(pattern)) == 0);
	static u8 back[5000];
	KT_EXPECT_EQ(file.read_at(100, back, sizeof(back)), long(sizeof(back)));
	KT_EXPECT(memcmp(back, pattern, sizeof(back)) == 0);

	struct Case {
		const char *what;
		bool write;
		loff_t pos;
		size_t len;
		long result;
	};
	const Case cases[] = {
		{"a read at the end", false, MEMORY, 10, 0},
		{"a read running past the end", false, MEMORY - 10, 100, 10},
		{"a read past the end", false, MEMORY + 5, 10, 0},
		{"a write at the end", true, MEMORY, 1, -ENOSPC},
		{"a write past the end", true, MEMORY + 1, 1, -EFBIG},
		{"a write running past the end", true, MEMORY - 50, 100, 50},
		{"an empty write at the end", true, MEMORY, 0, 0},
	};
	for (const Case &c : cases) {
		long got = c.write ? file.write_at(c.pos, pattern, c.len) : file.read_at(c.pos, back, c.len);
		if (got != c.result)
			KT_EXPECT_STREQ(c.what, "gave another result");
		KT_EXPECT_EQ(got, c.result);
	}

	// A suspended framebuffer is neither read nor written.
	fb.info()->state = fb_state::suspended;
	KT_EXPECT_EQ(file.read_at(0, back, 10), long(-EPERM));
	KT_EXPECT_EQ(file.write_at(0, pattern, 10), long(-EPERM));
	fb.info()->state = fb_state::running;

	// Without frame memory there is nothing to read.
	char *base = fb.info()->screen_base;
	fb.info()->screen_base = nullptr;
	KT_EXPECT_EQ(file.read_at(0, back, 10), long(-ENODEV));
	fb.info()->screen_base = base;
	file.close();
	KT_EXPECT_EQ(fb.driver()->release_calls, 1);
}

KTEST(fbmem, mmap_maps_the_frame_memory_and_then_the_register_area)
{
	BorrowedMm mm;
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	memset(fb.memory(), 0x5a, PAGE_SIZE);
	memset(fb.memory() + MEMORY, 0xc3, PAGE_SIZE);

	struct file *f = fget(file.fd());
	KT_ASSERT(f != nullptr);
	unsigned long frame = vm_mmap(f, 0, MEMORY, PROTF_READ | PROTF_WRITE, MAPF_SHARED, 0);
	unsigned long regs = vm_mmap(f, 0, PAGE_SIZE, PROTF_READ, MAPF_SHARED, MEMORY);
	unsigned long too_long = vm_mmap(f, 0, MEMORY + PAGE_SIZE, PROTF_READ, MAPF_SHARED, 0);
	fb.info()->var.accel_flags = 1;
	unsigned long refused = vm_mmap(f, 0, PAGE_SIZE, PROTF_READ, MAPF_SHARED, MEMORY);
	fb.info()->var.accel_flags = 0;
	fput(f);

	KT_ASSERT(!IS_ERR_VALUE(frame));
	u8 seen[16];
	KT_EXPECT_EQ(copy_from_user(seen, reinterpret_cast<const void __user *>(frame), sizeof(seen)), 0UL);
	KT_EXPECT_EQ(seen[0], 0x5a);
	KT_EXPECT_EQ(seen[15], 0x5a);
	// The first page past the frame memory is the first register page.
	KT_ASSERT(!IS_ERR_VALUE(regs));
	KT_EXPECT_EQ(copy_from_user(seen, reinterpret_cast<const void __user *>(regs), sizeof(seen)), 0UL);
	KT_EXPECT_EQ(seen[0], 0xc3);
	KT_EXPECT_EQ(long(too_long), long(-EINVAL));
	KT_EXPECT_EQ(long(refused), long(-EINVAL));
	vm_munmap(frame, MEMORY);
	if (!IS_ERR_VALUE(regs))
		vm_munmap(regs, PAGE_SIZE);
}

KTEST(fbmem, the_mode_ioctls_go_through_fb_set_var)
{
	BorrowedMm mm;
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	EventListener listener(fb.info());
	KtestFbDriver *d = fb.driver();

	struct fb_var_screeninfo var;
	KT_ASSERT_EQ(file.ioctl(FB_IOC_GET_VAR, &var), 0L);
	KT_EXPECT_EQ(var.xres, KtestFramebuffer::XRES);
	KT_EXPECT_EQ(var.yres_virtual, 2 * KtestFramebuffer::YRES);
	struct fb_fix_screeninfo fix;
	KT_ASSERT_EQ(file.ioctl(FB_IOC_GET_FIX, &fix), 0L);
	KT_EXPECT_STREQ(fix.id, "ktest fb");
	KT_EXPECT_EQ(fix.line_length, KtestFramebuffer::LINE);

	// The same values without the force bit: nothing reaches the driver.
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &var), 0L);
	KT_EXPECT_EQ(d->check_calls, 0);

	// The driver refuses: its error, nothing applied.
	struct fb_var_screeninfo wanted = var;
	wanted.xres = 50;
	d->check_result = -EINVAL;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &wanted), long(-EINVAL));
	KT_EXPECT_EQ(fb.info()->var.xres, KtestFramebuffer::XRES);
	d->check_result = 0;

	// A test activation hands back the adjusted values without applying.
	d->check_xres_step = 16;
	wanted.activate = fb_activate::test_only;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &wanted), 0L);
	KT_EXPECT_EQ(wanted.xres, 64u);
	wanted.xres = 50;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &wanted), 0L);
	KT_EXPECT_EQ(wanted.xres, 64u);
	KT_EXPECT_EQ(d->set_par_calls, 0);

	// Applied at once: fb_set_par, and the user's change is announced.
	wanted = var;
	wanted.xres = 40;
	wanted.activate = fb_activate::now;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &wanted), 0L);
	KT_EXPECT_EQ(wanted.xres, 48u);
	KT_EXPECT_EQ(fb.info()->var.xres, 48u);
	KT_EXPECT_EQ(d->set_par_calls, 1);
	KT_EXPECT(listener.saw(FB_NOTIFY_MODE_CHANGE));
	KT_EXPECT(!(fb.info()->flags & FB_FLAG_USER_EVENT));

	// fb_set_par fails: the previous values come back.
	wanted.xres = 32;
	d->set_par_result = -EIO;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &wanted), long(-EIO));
	KT_EXPECT_EQ(fb.info()->var.xres, 48u);
	d->set_par_result = 0;

	// The mode in use cannot be deleted from the list.
	struct fb_var_screeninfo current_mode = fb.info()->var;
	current_mode.activate = fb_activate::delete_mode;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_VAR, &current_mode), long(-EINVAL));

	// Bad user memory.
	KT_EXPECT_EQ(file.ioctl_value(FB_IOC_GET_VAR, 0), long(-EFAULT));
}

KTEST(fbmem, panning_keeps_to_the_steps_and_the_virtual_size)
{
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	struct fb_info *info = fb.info();

	struct Case {
		const char *what;
		u16 ypanstep, ywrapstep, xpanstep;
		u32 xoffset, yoffset, vmode;
		long result;
	};
	const Case cases[] = {
		{"the whole virtual height", 1, 0, 0, 0, 32, 0, 0},
		{"one line past it", 1, 0, 0, 0, 33, 0, -EINVAL},
		{"no vertical panning", 0, 0, 0, 0, 2, 0, -EINVAL},
		{"not a multiple of the step", 2, 0, 0, 0, 3, 0, -EINVAL},
		{"a multiple of the step", 2, 0, 0, 0, 4, 0, 0},
		{"wrapping to the virtual height", 0, 1, 0, 0, 64, fb_vmode::y_wrap, 0},
		{"wrapping past it", 0, 1, 0, 0, 65, fb_vmode::y_wrap, -EINVAL},
		{"wrapping without a wrap step", 1, 0, 0, 0, 4, fb_vmode::y_wrap, -EINVAL},
		{"no horizontal panning", 1, 0, 0, 1, 0, 0, -EINVAL},
		{"no horizontal room", 1, 0, 1, 1, 0, 0, -EINVAL},
	};
	for (const Case &c : cases) {
		info->fix.ypanstep = c.ypanstep;
		info->fix.ywrapstep = c.ywrapstep;
		info->fix.xpanstep = c.xpanstep;
		info->var.yoffset = 0;
		struct fb_var_screeninfo var = info->var;
		var.xoffset = c.xoffset;
		var.yoffset = c.yoffset;
		var.vmode = c.vmode;
		long got = file.ioctl(FB_IOC_PAN, &var);
		if (got != c.result)
			KT_EXPECT_STREQ(c.what, "gave another result");
		KT_EXPECT_EQ(got, c.result);
		if (!c.result) {
			KT_EXPECT_EQ(info->var.yoffset, c.yoffset);
			KT_EXPECT_EQ(info->var.vmode & fb_vmode::y_wrap, c.vmode & fb_vmode::y_wrap);
		}
	}

	// The driver's refusal is returned and nothing moves.
	info->fix.ypanstep = 1;
	info->var.yoffset = 0;
	fb.driver()->pan_result = -EBUSY;
	struct fb_var_screeninfo var = info->var;
	var.yoffset = 8;
	var.vmode = 0;
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PAN, &var), long(-EBUSY));
	KT_EXPECT_EQ(info->var.yoffset, 0u);
}

KTEST(fbmem, blanking_takes_deeper_levels_as_powerdown_and_posts_its_events)
{
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	EventListener listener(fb.info());

	KT_EXPECT_EQ(file.ioctl_value(FB_IOC_BLANK, 7), 0L);
	KT_EXPECT_EQ(fb.driver()->last_blank, int(FB_BLANK_POWERDOWN));
	KT_ASSERT_EQ(listener.log().count, 2);
	KT_EXPECT_EQ(listener.log().events[0], FB_NOTIFY_EARLY_BLANK);
	KT_EXPECT_EQ(listener.log().events[1], FB_NOTIFY_BLANK);

	// A failing driver: the early step is reverted only when it was done.
	fb.driver()->blank_result = -EIO;
	listener.clear();
	KT_EXPECT_EQ(file.ioctl_value(FB_IOC_BLANK, FB_BLANK_UNBLANK), long(-EIO));
	KT_EXPECT(listener.saw(FB_NOTIFY_EARLY_BLANK_REVERT));
	listener.clear();
	listener.log().early_blank_answer = 1;
	KT_EXPECT_EQ(file.ioctl_value(FB_IOC_BLANK, FB_BLANK_NORMAL), long(-EIO));
	KT_EXPECT(!listener.saw(FB_NOTIFY_EARLY_BLANK_REVERT));
	KT_EXPECT(!listener.saw(FB_NOTIFY_BLANK));
}

KTEST(fbmem, the_colour_map_ioctls_set_and_get_and_refuse_bad_ranges)
{
	BorrowedMm mm;
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;

	u16 red[2] = {0x1111, 0x2222}, green[2] = {0x3333, 0x4444}, blue[2] = {0x5555, 0x6666};
	struct fb_cmap request = {4, 2, red, green, blue, nullptr};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_CMAP, &request), 0L);
	KT_EXPECT_EQ(fb.driver()->palette[4][0], 0x1111);
	KT_EXPECT_EQ(fb.driver()->palette[5][2], 0x6666);
	KT_EXPECT_EQ(fb.info()->cmap.red[5], 0x2222);

	u16 r[3] = {}, g[3] = {}, b[3] = {};
	struct fb_cmap get = {3, 3, r, g, b, nullptr};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_GET_CMAP, &get), 0L);
	KT_EXPECT_EQ(r[1], 0x1111);
	KT_EXPECT_EQ(b[2], 0x6666);

	struct Case {
		const char *what;
		unsigned int cmd;
		u32 start, len;
		bool bad_pointer;
		long result;
	};
	const Case cases[] = {
		{"a get beyond the current map", FB_IOC_GET_CMAP, 16, 1, false, -EINVAL},
		{"an empty map", FB_IOC_PUT_CMAP, 0, 0, false, -EINVAL},
		{"a map too long", FB_IOC_PUT_CMAP, 0, 1u << 30, false, -E2BIG},
		{"arrays in no memory", FB_IOC_PUT_CMAP, 0, 2, true, -EFAULT},
		{"a get into no memory", FB_IOC_GET_CMAP, 0, 2, true, -EFAULT},
	};
	for (const Case &c : cases) {
		u16 *bad = reinterpret_cast<u16 *>(0x1000);
		struct fb_cmap m = {c.start, c.len, c.bad_pointer ? bad : r, c.bad_pointer ? bad : g,
				    c.bad_pointer ? bad : b, nullptr};
		long got = file.ioctl(c.cmd, &m);
		if (got != c.result)
			KT_EXPECT_STREQ(c.what, "gave another result");
		KT_EXPECT_EQ(got, c.result);
	}
	// A failed copy left the map as it was.
	KT_EXPECT_EQ(fb.info()->cmap.red[4], 0x1111);
}

KTEST(fbmem, the_cursor_ioctl_is_refused_and_unknown_ones_go_to_the_driver)
{
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;

	struct fb_cursor cursor = {};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_CURSOR, &cursor), long(-EINVAL));
	KT_EXPECT_EQ(file.ioctl_value(0x46ff, 0), 0L);
	KT_EXPECT_EQ(fb.driver()->ioctl_calls, 1);

	struct fb_ops without_ioctl = *fb.info()->fbops;
	without_ioctl.fb_ioctl = nullptr;
	struct fb_ops *ops = fb.info()->fbops;
	fb.info()->fbops = &without_ioctl;
	KT_EXPECT_EQ(file.ioctl_value(0x46ff, 0), long(-ENOTTY));
	fb.info()->fbops = ops;

	// Console maps: consoles are numbered 1 to 63.
	struct fb_con2fbmap map = {0, 0};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_GET_CON2FB, &map), long(-EINVAL));
	map = {64, 0};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_CON2FB, &map), long(-EINVAL));
	map = {1, fb_device::registry_size};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_PUT_CON2FB, &map), long(-EINVAL));
	map = {1, 0};
	KT_EXPECT_EQ(file.ioctl(FB_IOC_GET_CON2FB, &map), 0L);
}

KTEST(fbmem, a_file_left_open_keeps_the_framebuffer_until_the_last_close)
{
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	KtestFramebuffer &fb = o.fb;
	FbFile &file = o.file;
	KT_EXPECT_EQ(atomic_read(&fb.info()->count), 2);
	fb.info()->mode = &list_first_entry(&fb.info()->modelist, struct fb_modelist, list)->mode;

	KT_ASSERT_EQ(fb.unregister_now(), 0);
	KT_EXPECT(!fb.destroyed());
	// The mode list went, and the current mode that was one of its entries.
	KT_EXPECT(fb.info()->mode == nullptr);
	u8 byte;
	struct fb_var_screeninfo var;
	KT_EXPECT_EQ(file.read_at(0, &byte, 1), long(-ENODEV));
	KT_EXPECT_EQ(file.write_at(0, &byte, 1), long(-ENODEV));
	KT_EXPECT_EQ(file.ioctl(FB_IOC_GET_VAR, &var), long(-ENODEV));
	file.close();
	KT_EXPECT(fb.destroyed());
}

KTEST(fbmem, a_file_closed_after_its_fixture_ended_writes_nothing_into_it)
{
	KtestPrivateFiles files;
	// Registered at the fixture's end, or unregistered by the test before.
	const bool orders[] = {false, true};
	for (bool unregistered_first : orders) {
		// The fixture's storage outlives it, to see what the last close
		// writes.
		union Slot {
			KtestFramebuffer fb;
			u8 bytes[sizeof(KtestFramebuffer)];
			Slot() : fb() {}
			~Slot() {}
		} slot;
		KT_ASSERT(slot.fb.ok());
		KT_ASSERT_EQ(slot.fb.register_now(), 0);
		FbFile file(slot.fb.info());
		KT_ASSERT(file.ok());
		if (unregistered_first)
			KT_ASSERT_EQ(slot.fb.unregister_now(), 0);
		struct fb_info *info = slot.fb.info();
		slot.fb.~KtestFramebuffer();
		// The file's reference keeps the framebuffer.
		KT_EXPECT_EQ(atomic_read(&info->count), 1);
		memset(slot.bytes, 0x5a, sizeof(slot.bytes));
		file.close();
		bool untouched = true;
		for (u8 byte : slot.bytes)
			untouched = untouched && byte == 0x5a;
		KT_EXPECT(untouched);
	}
}

KTEST(fbmem, an_empty_slot_cannot_be_opened)
{
	KtestPrivateFiles files;
	int empty = -1;
	for (int i = fb_device::registry_size - 1; i >= 0 && empty < 0; i--)
		if (!registered_fb[i])
			empty = i;
	if (empty < 0)
		KT_SKIP("every slot is taken");
	KtestDeviceNode node("ktest_fb_empty", MKDEV(fb_device::major, empty));
	KT_ASSERT(node.ok());
	KT_EXPECT_EQ(sys_open(node.path(), O_RDWR, 0), long(-ENODEV));
	KtestDeviceNode beyond("ktest_fb_beyond", MKDEV(fb_device::major, fb_device::registry_size));
	KT_ASSERT(beyond.ok());
	KT_EXPECT_EQ(sys_open(beyond.path(), O_RDWR, 0), long(-ENODEV));
}

KTEST(fbmem, a_driver_replaces_the_firmware_framebuffers_in_its_memory)
{
	struct Case {
		const char *what;
		u64 firmware_base;
		u64 driver_base, driver_size;
		bool primary;
		bool replaced;
	};
	const Case cases[] = {
		{"the same start", 0xe0000000, 0xe0000000, 0x1000000, false, true},
		{"a start inside", 0xe0100000, 0xe0000000, 0x1000000, false, true},
		{"a start below, overlapping", 0xdff00000, 0xe0000000, 0x1000000, false, false},
		{"a start at the end", 0xe1000000, 0xe0000000, 0x1000000, false, false},
		{"the VGA window, primary", 0xa0000, 0xe0000000, 0x1000000, true, true},
		{"the VGA window, not primary", 0xa0000, 0xe0000000, 0x1000000, false, false},
	};
	for (const Case &c : cases) {
		KtestFramebuffer firmware("ktest firmware", FB_FLAG_FIRMWARE);
		KT_ASSERT(firmware.ok());
		KT_ASSERT(firmware.set_aperture(c.firmware_base, 0x100000));
		KT_ASSERT_EQ(firmware.register_now(), 0);
		const int node = firmware.info()->node;

		auto *a = static_cast<struct apertures_struct *>(
			kzalloc(sizeof(struct apertures_struct) + sizeof(struct aperture), GFP_KERNEL));
		KT_ASSERT(a != nullptr);
		a->count = 1;
		a->ranges[0] = {c.driver_base, c.driver_size};
		KT_EXPECT_EQ(remove_conflicting_framebuffers(a, "ktest driver", c.primary), 0);
		kfree(a);
		if (firmware.destroyed() != c.replaced)
			KT_EXPECT_STREQ(c.what, "was decided the other way");
		KT_EXPECT_EQ(firmware.destroyed(), c.replaced);
		KT_EXPECT_EQ(registered_fb[node] == nullptr, c.replaced);
	}

	// Registration removes them too; a driver framebuffer is never removed.
	KtestFramebuffer firmware("ktest firmware", FB_FLAG_FIRMWARE);
	KtestFramebuffer other("ktest other");
	KtestFramebuffer driver("ktest driver");
	KT_ASSERT(firmware.ok() && other.ok() && driver.ok());
	KT_ASSERT(firmware.set_aperture(0xe0000000, 0x100000));
	KT_ASSERT(other.set_aperture(0xe0000000, 0x100000));
	KT_ASSERT(driver.set_aperture(0xe0000000, 0x1000000));
	KT_ASSERT_EQ(firmware.register_now(), 0);
	KT_ASSERT_EQ(other.register_now(), 0);
	KT_ASSERT_EQ(driver.register_now(), 0);
	KT_EXPECT(firmware.destroyed());
	KT_EXPECT(!other.destroyed());
}

KTEST(fbmem, proc_fb_lists_the_registered_framebuffers)
{
	KtestFramebuffer fb("ktest listed");
	KT_ASSERT(fb.ok());
	KT_ASSERT_EQ(fb.register_now(), 0);
	struct file *f = ktest_open_in_proc("fb");
	KT_ASSERT(!IS_ERR(f));
	char *text = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(text != nullptr);
	loff_t pos = 0;
	long n;
	{
		KernelAddrLimitGuard wide;
		n = f->f_op->read(f, text, PAGE_SIZE - 1, &pos);
	}
	fput(f);
	char line[32];
	snprintf(line, sizeof(line), "%d ktest listed\n", fb.info()->node);
	KT_EXPECT(n > 0);
	KT_EXPECT(strstr(text, line) != nullptr);
	kfree(text);
}

KTEST(fbmem, drawing_helpers_pick_depths_and_scratch_pieces)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	struct fb_info *info = fb.info();
	// Three components of 8 bits: 24; equal lengths at one offset: grey.
	KT_EXPECT_EQ(fb_get_color_depth(&info->var, &info->fix), 24);
	info->var.red = info->var.green = info->var.blue = {0, 8, 0};
	KT_EXPECT_EQ(fb_get_color_depth(&info->var, &info->fix), 8);
	info->var.red.offset = 11;
	info->var.red.length = 5;
	info->var.green.offset = 5;
	info->var.green.length = 6;
	info->var.blue.length = 5;
	KT_EXPECT_EQ(fb_get_color_depth(&info->var, &info->fix), 16);
	info->fix.visual = fb_visual::monochrome_1;
	KT_EXPECT_EQ(fb_get_color_depth(&info->var, &info->fix), 1);

	u8 scratch[64];
	struct fb_pixmap pixmap = {};
	pixmap.addr = scratch;
	pixmap.size = sizeof(scratch);
	pixmap.buf_align = 8;
	KT_EXPECT(fb_get_buffer_offset(info, &pixmap, 5) == scratch);
	KT_EXPECT(fb_get_buffer_offset(info, &pixmap, 5) == scratch + 8);
	KT_EXPECT(fb_get_buffer_offset(info, &pixmap, 60) == scratch);
	KT_EXPECT_EQ(pixmap.offset, 60u);
	pixmap.flags = fb_pixmap_flag::io_memory;
	KT_EXPECT(fb_get_buffer_offset(info, &pixmap, 5) == scratch);

	u8 src[4] = {1, 2, 3, 4};
	u8 dst[8] = {};
	fb_pad_aligned_buffer(dst, 4, src, 2, 2);
	const u8 expected[8] = {1, 2, 0, 0, 3, 4, 0, 0};
	KT_EXPECT(memcmp(dst, expected, sizeof(dst)) == 0);
	KT_EXPECT_EQ(fb_prepare_logo(info, 0), 0);
}

// Booted with "video=vesafb:off video=efifb:mode2 video=1024x768@60".
KTEST_MANUAL(fbmem, video_options_disable_drivers_and_hand_out_the_mode_string)
{
	if (!fb_mode_option)
		KT_SKIP("booted without a video= mode string");
	char *option = nullptr;
	KT_EXPECT_EQ(fb_get_options("vesafb", &option), 1);
	KT_EXPECT_STREQ(option, "off");
	KT_EXPECT_EQ(fb_get_options("efifb", &option), 0);
	KT_EXPECT_STREQ(option, "mode2");
	// A driver without an entry gets the core's copy of the mode string,
	// the same copy every time: the caller never frees it.
	KT_EXPECT_EQ(fb_get_options("simplefb", &option), 0);
	KT_ASSERT(option != nullptr);
	KT_EXPECT_STREQ(option, "1024x768@60");
	KT_EXPECT(option != fb_mode_option);
	char *again = nullptr;
	KT_EXPECT_EQ(fb_get_options("simplefb", &again), 0);
	KT_EXPECT(again == option);
	KT_EXPECT_EQ(fb_get_options("", &again), 0);
	KT_EXPECT(again == option);
	KT_EXPECT_EQ(fb_get_options("vesafb", nullptr), 1);
}

namespace {

// What the console would need: 8-pixel glyphs and 100 bytes of pixmap.
int require_glyphs(struct notifier_block *, unsigned long event, void *data)
{
	if (event == FB_NOTIFY_GET_REQUIREMENTS) {
		auto *caps = static_cast<struct fb_blit_caps *>(static_cast<struct fb_event *>(data)->data);
		caps->x |= 1u << 7;
		caps->len = 100;
	}
	return 0;
}

u32 offered_x, offered_len;

void offer_caps(struct fb_info *, struct fb_blit_caps *caps, struct fb_var_screeninfo *)
{
	caps->x = offered_x;
	caps->y = ~0u;
	caps->len = offered_len;
}

} // namespace

KTEST(fbmem, a_mode_the_listeners_cannot_draw_on_is_refused)
{
	BorrowedMm mm;
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	struct fb_info *info = o.fb.info();
	struct notifier_block nb = {};
	nb.notifier_call = require_glyphs;
	fb_register_client(&nb);
	struct fb_ops with_caps = *info->fbops;
	with_caps.fb_get_caps = offer_caps;
	struct fb_ops *ops = info->fbops;
	info->fbops = &with_caps;

	struct Case {
		const char *what;
		u32 x, len;
		long result;
	};
	const Case cases[] = {
		{"every width and room enough", ~0u, 100, 0},
		{"no 8-pixel glyphs", ~(1u << 7), 100, -EINVAL},
		{"a pixmap too small", ~0u, 99, -EINVAL},
	};
	u32 xres = 32;
	for (const Case &c : cases) {
		offered_x = c.x;
		offered_len = c.len;
		struct fb_var_screeninfo var = info->var;
		var.xres = xres;
		long got = o.file.ioctl(FB_IOC_PUT_VAR, &var);
		if (got != c.result)
			KT_EXPECT_STREQ(c.what, "gave another result");
		KT_EXPECT_EQ(got, c.result);
		xres += 8;
	}
	info->fbops = ops;
	fb_unregister_client(&nb);
}

KTEST(fbmem, a_32_bit_program_gets_the_narrow_records)
{
	BorrowedMm mm;
	OpenFramebuffer o;
	KT_ASSERT(o.ok());
	constexpr unsigned long LOW = 0x10000000UL;
	KT_ASSERT_EQ(vm_mmap(nullptr, LOW, PAGE_SIZE, PROTF_READ | PROTF_WRITE,
			     MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED, 0),
		     LOW);
	struct file *f = fget(o.file.fd());
	KT_ASSERT(f != nullptr);
	o.fb.info()->fix.capabilities = fb_capability::fourcc;
	o.fb.info()->fix.reserved[0] = 0x4321;

	// The fixed information: smem_start as 32 bits, the reserved words at 60.
	u8 fix32[68];
	memset(fix32, 0xee, sizeof(fix32));
	KT_EXPECT_EQ(copy_to_user(reinterpret_cast<void __user *>(LOW), fix32, sizeof(fix32)), 0UL);
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, FB_IOC_GET_FIX, LOW), 0L);
	KT_EXPECT_EQ(copy_from_user(fix32, reinterpret_cast<const void __user *>(LOW), sizeof(fix32)), 0UL);
	u32 smem_start, line_length;
	u16 reserved;
	memcpy(&smem_start, fix32 + 16, 4);
	memcpy(&line_length, fix32 + 44, 4);
	memcpy(&reserved, fix32 + 60, 2);
	KT_EXPECT_EQ(smem_start, u32(o.fb.info()->fix.smem_start));
	KT_EXPECT_EQ(line_length, KtestFramebuffer::LINE);
	KT_EXPECT_EQ(reserved, 0x4321);
	KT_EXPECT_EQ(fix32[64], 0xee);

	// The colour map: a 24-byte request whose arrays are 32-bit pointers.
	u32 request[6] = {1, 2, u32(LOW + 256), u32(LOW + 260), u32(LOW + 264), 0};
	KT_EXPECT_EQ(copy_to_user(reinterpret_cast<void __user *>(LOW + 128), request, sizeof(request)), 0UL);
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, FB_IOC_GET_CMAP, LOW + 128), 0L);
	u16 red[2];
	KT_EXPECT_EQ(copy_from_user(red, reinterpret_cast<const void __user *>(LOW + 256), sizeof(red)), 0UL);
	KT_EXPECT_EQ(red[0], o.fb.info()->cmap.red[1]);
	KT_EXPECT_EQ(red[1], o.fb.info()->cmap.red[2]);
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, FB_IOC_BLANK, FB_BLANK_NORMAL), 0L);
	KT_EXPECT_EQ(o.fb.driver()->last_blank, int(FB_BLANK_NORMAL));
	// The rest goes to the driver, which has no compat handler.
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, 0x4603, 0), long(-ENOIOCTLCMD));
	fput(f);
	vm_munmap(LOW, PAGE_SIZE);
}
