// The Xen virtual framebuffer front end against a back end the test plays
// through the Xen services' test mode: probing with the store keys, the
// shared page and its frame list, the picture chosen for the parameter
// and the back end's offer, update events for drawn areas, writes and
// written pages, a full ring, resize events, the modes accepted, the back
// end's states, resume, removal, and failures that undo what was made.
#include "xen-fbfront.h"

#include <asm/page.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest_files.h>
#include <varno/ktest_wait.h>
#include <varno/syscalls.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen_interface.h>
#include <varno/xen_test.h>

#include <initializer_list>

#include "../console/fbcon_ktest.h"

// The front end's devices come from the store's directories, which only
// a boot over the stand-in hypervisor's store daemon has.
#define REQUIRE_STORE_OR_SKIP()                                                              \
	do {                                                                                 \
		if (!xen_domain() || !xen_store_interface || !READ_ONCE(xenstored_ready))   \
			KT_SKIP("not a Xen guest");                                           \
	} while (0)

namespace {

constexpr const char *NODE = "device/vfb/0";
constexpr const char *BACKEND = "backend/vfb/1/0";

void backend_key(const char *node, const char *value)
{
	char path[96];
	snprintf(path, sizeof(path), "%s/%s", BACKEND, node);
	xen_test_store_write(path, value);
}

// The "video" parameter for a scope.
class VideoParameter {
public:
	VideoParameter(int mib, int width, int height)
	{
		int *video = xenfb_video_parameter();
		memcpy(saved_, video, sizeof(saved_));
		video[0] = mib, video[1] = width, video[2] = height;
	}
	~VideoParameter() { memcpy(xenfb_video_parameter(), saved_, sizeof(saved_)); }
	VideoParameter(const VideoParameter &) = delete;
	VideoParameter &operator=(const VideoParameter &) = delete;

private:
	int saved_[3];
};

// The back end of one virtual framebuffer: the test mode, the driver and
// the device. keys: store keys of the back end written before probing.
class Backend {
public:
	explicit Backend(std::initializer_list<const char *> keys = {}, int failing_write = 0)
		: mode_({xen_domain::hvm, true, false})
	{
		for (auto key = keys.begin(); key != keys.end() && key + 1 != keys.end(); key += 2)
			if (key[1])
				backend_key(key[0], key[1]);
		init_error_ = xenfb_init();
		if (init_error_)
			return;
		registered_before_ = num_registered_fb;
		if (failing_write)
			xen_test_store_fail_writes(1, failing_write);
		dev_ = xen_test_add_device("vfb", NODE, BACKEND);
		if (IS_ERR(dev_))
			dev_ = nullptr;
	}
	~Backend()
	{
		if (dev_)
			xen_test_remove_device(dev_);
		if (!init_error_)
			xenfb_cleanup();
	}
	bool ready() const { return !init_error_ && dev_; }
	struct xenbus_device *dev() const { return dev_; }
	int registered_before() const { return registered_before_; }
	void forget_device()
	{
		xen_test_remove_device(dev_);
		dev_ = nullptr;
	}

	struct xenfb_page *page() const
	{
		long mfn = xen_test_store_number(NODE, "page-ref");
		return mfn > 0 ? static_cast<struct xenfb_page *>(mfn_to_virt(static_cast<unsigned long>(mfn))) : nullptr;
	}
	int port() const { return static_cast<int>(xen_test_store_number(NODE, "event-channel")); }
	// The framebuffer this device registered.
	struct fb_info *framebuffer() const
	{
		for (struct fb_info *info : registered_fb)
			if (info && !strcmp(info->fix.id, "xen"))
				return info;
		return nullptr;
	}

	// The back end connects; asks for update events and offers resizing
	// as told.
	void connect(bool request_update, bool feature_resize)
	{
		backend_key("request-update", request_update ? "1" : "0");
		backend_key("feature-resize", feature_resize ? "1" : "0");
		xen_test_backend_state(dev_, XenbusStateInitWait);
		xen_test_backend_state(dev_, XenbusStateConnected);
	}

	// The events sent and not yet consumed, oldest first.
	u32 pending() const { return page()->out_prod - page()->out_cons; }
	const union xenfb_out_event &event(u32 i) const
	{
		struct xenfb_page *p = page();
		return p->out[(p->out_cons + i) % XENFB_OUT_RING_LEN];
	}
	// The back end takes every event and signals the front end.
	bool consume_all()
	{
		struct xenfb_page *p = page();
		WRITE_ONCE(p->out_cons, READ_ONCE(p->out_prod));
		return xen_test_evtchn_signal(port());
	}

private:
	// The framebuffer console leaves the framebuffer to the case.
	KtestFbconAway fbcon_away_;
	XenTestScope mode_;
	int init_error_ = -ENODEV;
	int registered_before_ = 0;
	struct xenbus_device *dev_ = nullptr;
};

bool is_update(const union xenfb_out_event &e, s32 x, s32 y, s32 w, s32 h)
{
	return e.type == XENFB_TYPE_UPDATE && e.update.x == x && e.update.y == y && e.update.width == w &&
	       e.update.height == h;
}

void fill(struct fb_info *info, u32 x, u32 y, u32 w, u32 h)
{
	const struct fb_fillrect rect = {x, y, w, h, 1, ROP_COPY};
	info->fbops->fb_fillrect(info, &rect);
}

} // namespace

KTEST(xen_fbfront, init_needs_a_guest_with_pv_devices_that_is_not_the_control_domain)
{
	KT_EXPECT_EQ(xenfb_init(), -ENODEV);
	{
		XenTestScope mode({xen_domain::hvm, false, false});
		KT_EXPECT_EQ(xenfb_init(), -ENODEV);
	}
	{
		XenTestScope mode({xen_domain::pv, true, true});
		KT_EXPECT_EQ(xenfb_init(), -ENODEV);
	}
}

KTEST(xen_fbfront, probe_publishes_the_page_and_registers_the_framebuffer)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct xenbus_device *dev = backend.dev();
	KT_EXPECT_EQ(dev->state, XenbusStateInitialised);
	KT_EXPECT(xen_test_store_is(NODE, "protocol", "x86_64-abi"));
	KT_EXPECT(xen_test_store_is(NODE, "feature-update", "1"));
	KT_EXPECT(xen_test_evtchn_allocated(backend.port()));
	struct xenfb_page *page = backend.page();
	KT_ASSERT(page);
	KT_EXPECT_EQ(page->width, 800);
	KT_EXPECT_EQ(page->height, 600);
	KT_EXPECT_EQ(page->depth, 32);
	KT_EXPECT_EQ(page->line_length, 3200u);
	KT_EXPECT_EQ(page->mem_length, 2u << 20);
	KT_EXPECT_EQ(page->out_prod, 0u);

	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	KT_EXPECT_EQ(num_registered_fb, backend.registered_before() + 1);
	KT_EXPECT_EQ(info->flags, FB_FLAG_VIRTUAL);
	KT_EXPECT_EQ(info->var.xres, 800u);
	KT_EXPECT_EQ(info->var.yres_virtual, 600u);
	KT_EXPECT_EQ(info->var.bits_per_pixel, 32u);
	KT_EXPECT_EQ(info->var.red.offset, 16u);
	KT_EXPECT_EQ(info->fix.line_length, 3200u);
	KT_EXPECT_EQ(info->fix.smem_len, 2u << 20);
	KT_EXPECT_EQ(info->fix.smem_start, 0ul);
	KT_EXPECT(info->device == nullptr);
	KT_EXPECT(info->fbdefio != nullptr);

	// 512 picture pages: one frame-list page, named by the directory's
	// first entry, holding each page's frame.
	KT_ASSERT(page->pd[0] != 0);
	KT_EXPECT_EQ(page->pd[1], 0ull);
	const auto *frames = static_cast<const u64 *>(mfn_to_virt(static_cast<unsigned long>(page->pd[0])));
	for (unsigned i : {0u, 1u, 311u, 511u})
		KT_EXPECT_EQ(frames[i], static_cast<u64>(vmalloc_to_pfn(info->screen_base + i * PAGE_SIZE)));
}

KTEST(xen_fbfront, picture_follows_the_parameter_and_the_back_ends_offer)
{
	REQUIRE_STORE_OR_SKIP();
	struct Case {
		const char *what;
		int mib, width, height;
		const char *videoram; // null: no offer
		u32 xres, yres, smem_len;
		int memory_after; // the memory parameter after the probe
	};
	const Case cases[] = {
		{"defaults", 2, 800, 600, nullptr, 800, 600, 2u << 20, 2},
		{"1280x1024 does not fit 2 MiB", 2, 1280, 1024, nullptr, 800, 600, 1920000, 2},
		{"1280x1024 in 8 MiB", 8, 1280, 1024, nullptr, 1280, 1024, 8u << 20, 8},
		{"back end offers 1 MiB", 2, 800, 600, "1", 800, 600, 1920000, 1},
		{"back end offers more", 2, 640, 480, "16", 640, 480, 2u << 20, 2},
		{"back end offers a negative size", 2, 640, 480, "-3", 640, 480, 2u << 20, 2},
	};
	for (const Case &c : cases) {
		VideoParameter video(c.mib, c.width, c.height);
		Backend backend({"videoram", c.videoram});
		KT_ASSERT(backend.ready());
		struct fb_info *info = backend.framebuffer();
		KT_ASSERT(info);
		KT_EXPECT_EQ(info->var.xres, c.xres);
		KT_EXPECT_EQ(info->var.yres, c.yres);
		KT_EXPECT_EQ(info->fix.smem_len, c.smem_len);
		KT_EXPECT_EQ(backend.page()->mem_length, c.smem_len);
		// The offer lowers the parameter itself.
		KT_EXPECT_EQ(xenfb_video_parameter()[0], c.memory_after);
	}
}

KTEST(xen_fbfront, drawing_sends_updates_once_the_back_end_asks)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	fill(info, 1, 2, 3, 4);
	KT_EXPECT_EQ(backend.pending(), 0u);

	backend.connect(true, false);
	KT_EXPECT_EQ(backend.dev()->state, XenbusStateConnected);
	KT_EXPECT_EQ(info->fbops->fb_setcolreg(1, 0xFFFF, 0xFFFF, 0xFFFF, 0, info), 0);
	const unsigned notified = xen_test_evtchn_notifications(backend.port());
	fill(info, 10, 20, 30, 40);
	KT_ASSERT_EQ(backend.pending(), 1u);
	KT_EXPECT(is_update(backend.event(0), 10, 20, 30, 40));
	KT_EXPECT_EQ(xen_test_evtchn_notifications(backend.port()), notified + 1);
	KT_EXPECT_EQ(static_cast<const u32 *>(static_cast<const void *>(info->screen_base))[20 * 800 + 10],
		     0x00FFFFFFu);

	const struct fb_copyarea area = {100, 50, 8, 16, 0, 0};
	info->fbops->fb_copyarea(info, &area);
	KT_ASSERT_EQ(backend.pending(), 2u);
	KT_EXPECT(is_update(backend.event(1), 100, 50, 8, 16));

	const char bits[2] = {};
	struct fb_image image = {};
	image.dx = 5, image.dy = 6, image.width = 8, image.height = 2, image.depth = 1, image.data = bits;
	info->fbops->fb_imageblit(info, &image);
	KT_ASSERT_EQ(backend.pending(), 3u);
	KT_EXPECT(is_update(backend.event(2), 5, 6, 8, 2));
}

// 51 events outstanding: drawing only grows the pending rectangle, and
// the next interrupt sends one update covering all of it.
KTEST(xen_fbfront, a_full_ring_keeps_one_merged_rectangle_for_the_next_interrupt)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	for (u32 i = 0; i < XENFB_OUT_RING_LEN; i++)
		fill(info, i, 0, 1, 1);
	KT_ASSERT_EQ(backend.pending(), XENFB_OUT_RING_LEN);
	fill(info, 300, 200, 10, 10);
	fill(info, 50, 400, 5, 5);
	KT_EXPECT_EQ(backend.pending(), XENFB_OUT_RING_LEN);

	KT_ASSERT(backend.consume_all());
	KT_ASSERT_EQ(backend.pending(), 1u);
	KT_EXPECT(is_update(backend.event(0), 50, 200, 260, 205));
	// Nothing more was pending.
	KT_ASSERT(backend.consume_all());
	KT_EXPECT_EQ(backend.pending(), 0u);
}

// The back end's input ring is consumed by index alone.
KTEST(xen_fbfront, interrupt_consumes_the_input_ring)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct xenfb_page *page = backend.page();
	const unsigned notified = xen_test_evtchn_notifications(backend.port());
	WRITE_ONCE(page->in_prod, 3u);
	KT_ASSERT(xen_test_evtchn_signal(backend.port()));
	KT_EXPECT_EQ(page->in_cons, 3u);
	KT_EXPECT_EQ(xen_test_evtchn_notifications(backend.port()), notified + 1);
	KT_ASSERT(xen_test_evtchn_signal(backend.port()));
	KT_EXPECT_EQ(xen_test_evtchn_notifications(backend.port()), notified + 1);
}

KTEST(xen_fbfront, modes_other_than_the_configured_one_need_resizing)
{
	REQUIRE_STORE_OR_SKIP();
	struct Case {
		bool feature_resize;
		u32 xres, yres, bpp;
		int result;
	};
	const Case cases[] = {
		{false, 800, 600, 32, 0},	  {false, 640, 480, 32, -EINVAL}, {false, 800, 600, 16, -EINVAL},
		{true, 640, 480, 32, 0},	  {true, 1024, 768, 32, -EINVAL}, {true, 640, 480, 16, -EINVAL},
	};
	for (const Case &c : cases) {
		Backend backend;
		KT_ASSERT(backend.ready());
		struct fb_info *info = backend.framebuffer();
		KT_ASSERT(info);
		backend.connect(false, c.feature_resize);
		struct fb_var_screeninfo var = info->var;
		var.xres = c.xres;
		var.yres = c.yres;
		var.xres_virtual = var.yres_virtual = 4000;
		var.bits_per_pixel = c.bpp;
		KT_EXPECT_EQ(info->fbops->fb_check_var(&var, info), c.result);
		if (!c.result) {
			KT_EXPECT_EQ(var.xres_virtual, c.xres);
			KT_EXPECT_EQ(var.yres_virtual, c.yres);
		}
	}
}

// A resize is sent by the next refresh even when the back end asked for
// no updates.
KTEST(xen_fbfront, resize_event_is_sent_without_update_requests)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(false, true);
	info->var.xres = 640;
	info->var.yres = 480;
	KT_EXPECT_EQ(info->fbops->fb_set_par(info), 0);
	KT_EXPECT_EQ(backend.pending(), 0u);
	fill(info, 0, 0, 1, 1);
	KT_ASSERT_EQ(backend.pending(), 1u);
	const union xenfb_out_event &e = backend.event(0);
	KT_EXPECT_EQ(e.type, XENFB_TYPE_RESIZE);
	KT_EXPECT_EQ(e.resize.width, 640);
	KT_EXPECT_EQ(e.resize.height, 480);
	KT_EXPECT_EQ(e.resize.stride, 3200);
	KT_EXPECT_EQ(e.resize.depth, 32);
	KT_EXPECT_EQ(e.resize.offset, 0);
	fill(info, 0, 0, 1, 1);
	KT_EXPECT_EQ(backend.pending(), 1u);
}

KTEST(xen_fbfront, writing_one_byte_updates_the_whole_screen)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	BorrowedMm borrowed;
	const unsigned long base = vm_mmap(nullptr, 0, PAGE_SIZE, PROTF_READ | PROTF_WRITE,
					   MAPF_PRIVATE | MAPF_ANONYMOUS, 0);
	KT_ASSERT(!IS_ERR_VALUE(base));
	auto *buf = reinterpret_cast<char __user *>(base);
	const char byte = 0x5A;
	KT_ASSERT_EQ(copy_to_user(buf, &byte, 1), 0ul);
	loff_t pos = 4;
	KT_EXPECT_EQ(info->fbops->fb_write(info, buf, 1, &pos), 1);
	KT_EXPECT_EQ(pos, 5);
	KT_EXPECT_EQ(info->screen_base[4], 0x5A);
	KT_ASSERT_EQ(backend.pending(), 1u);
	KT_EXPECT(is_update(backend.event(0), 0, 0, 800, 600));
	vm_munmap(base, PAGE_SIZE);
}

// The pages a user mapping wrote become one full-width band of lines.
KTEST(xen_fbfront, written_pages_become_a_band_of_lines)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	KT_ASSERT(info->fbdefio && info->fbdefio->deferred_io);
	KT_EXPECT_EQ(info->fbdefio->delay, 12ul);
	LIST_HEAD(pages);
	const unsigned long indices[] = {2, 5, 9};
	struct page *listed[3];
	for (int i = 0; i < 3; i++) {
		listed[i] = vmalloc_to_page(info->screen_base + indices[i] * PAGE_SIZE);
		KT_ASSERT(listed[i]);
		listed[i]->index = indices[i];
		list_add_tail(&listed[i]->lru, &pages);
	}
	info->fbdefio->deferred_io(info, &pages);
	for (struct page *p : listed)
		list_del_init(&p->lru);
	KT_ASSERT_EQ(backend.pending(), 1u);
	// Page 2 starts in line 2 (8192 / 3200); page 9 ends in line 12.
	KT_EXPECT(is_update(backend.event(0), 0, 2, 800, 11));
}

// Through /dev/fbN mapped by a user: a write to the mapping reaches the
// back end, after the deferred-I/O delay, as the band of its page. The
// device then goes with the file still open and mapped; the last close
// frees what is left.
KTEST(xen_fbfront, a_mapped_write_becomes_an_update_and_outlives_the_device)
{
	REQUIRE_STORE_OR_SKIP();
	KtestPrivateFiles files;
	BorrowedMm mm;
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	char name[24];
	snprintf(name, sizeof(name), "ktest_xenfb%d", info->node);
	KtestDeviceNode node;
	node.make(name, MKDEV(fb_device::major, info->node));
	KT_ASSERT(node.ok());
	const long fd = sys_open(node.path(), O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	struct file *f = fget(static_cast<unsigned int>(fd));
	KT_ASSERT(f != nullptr);
	const unsigned long length = 16 * PAGE_SIZE;
	const unsigned long map = vm_mmap(f, 0, length, PROTF_READ | PROTF_WRITE, MAPF_SHARED, 0);
	fput(f);
	KT_ASSERT(!IS_ERR_VALUE(map));

	const char byte = 0x3C;
	KT_ASSERT_EQ(copy_to_user(reinterpret_cast<char __user *>(map + 5 * PAGE_SIZE + 10), &byte, 1), 0ul);
	KT_EXPECT_EQ(info->screen_base[5 * PAGE_SIZE + 10], 0x3C);
	KT_ASSERT(ktest_wait_bounded([&] { return backend.pending() == 1; }));
	// Page 5 holds lines 6 (20480 / 3200) to 7 (24575 / 3200).
	KT_EXPECT(is_update(backend.event(0), 0, 6, 800, 2));

	const int node_index = info->node;
	backend.forget_device();
	KT_EXPECT(registered_fb[node_index] == nullptr);
	char seen;
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &seen, 1), long(-ENODEV));
	KT_EXPECT_EQ(copy_from_user(&seen, reinterpret_cast<const char __user *>(map + 5 * PAGE_SIZE + 10), 1), 0ul);
	KT_EXPECT_EQ(seen, 0x3C);
	vm_munmap(map, length);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
}

KTEST(xen_fbfront, back_end_states_close_the_front_end)
{
	REQUIRE_STORE_OR_SKIP();
	struct Case {
		enum xenbus_state backend;
		enum xenbus_state front;
	};
	const Case cases[] = {
		{XenbusStateInitWait, XenbusStateConnected},
		{XenbusStateConnected, XenbusStateConnected},
		{XenbusStateClosing, XenbusStateClosed},
		{XenbusStateClosed, XenbusStateClosed},
		{XenbusStateReconfiguring, XenbusStateInitialised},
	};
	for (const Case &c : cases) {
		Backend backend;
		KT_ASSERT(backend.ready());
		xen_test_backend_state(backend.dev(), c.backend);
		KT_EXPECT_EQ(backend.dev()->state, c.front);
	}
}

// Resume binds a new channel and fills the page again.
KTEST(xen_fbfront, resume_reconnects_with_a_fresh_page)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	fill(info, 0, 0, 1, 1);
	KT_ASSERT_EQ(backend.pending(), 1u);
	const int old_port = backend.port();
	KT_ASSERT_EQ(xen_test_resume(backend.dev()), 0);
	KT_EXPECT(!xen_test_evtchn_allocated(old_port) || backend.port() == old_port);
	KT_EXPECT(xen_test_evtchn_allocated(backend.port()));
	KT_EXPECT_EQ(backend.page()->out_prod, 0u);
	KT_EXPECT_EQ(backend.page()->width, 800);
	KT_EXPECT_EQ(backend.dev()->state, XenbusStateInitialised);
	// Updates wait for the back end to ask again.
	fill(info, 0, 0, 1, 1);
	KT_EXPECT_EQ(backend.pending(), 0u);
}

KTEST(xen_fbfront, remove_unregisters_and_frees_the_channel)
{
	REQUIRE_STORE_OR_SKIP();
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	const int node = info->node;
	const int port = backend.port();
	const unsigned stray = xen_test_evtchn_stray_frees();
	backend.forget_device();
	KT_EXPECT(registered_fb[node] == nullptr);
	KT_EXPECT_EQ(num_registered_fb, backend.registered_before());
	// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), stray);
}

// A store write that fails undoes the probe: no framebuffer, no channel.
KTEST(xen_fbfront, failed_connection_undoes_the_probe)
{
	REQUIRE_STORE_OR_SKIP();
	const unsigned stray = xen_test_evtchn_stray_frees();
	Backend backend({}, -EIO);
	KT_ASSERT(backend.ready());
	KT_EXPECT(backend.framebuffer() == nullptr);
	KT_EXPECT_EQ(num_registered_fb, backend.registered_before());
	KT_EXPECT(dev_get_drvdata(&backend.dev()->dev) == nullptr);
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), stray);
	KT_EXPECT(!xen_test_store_is(NODE, "protocol", "x86_64-abi"));
}

namespace {

// /dev/fbN of a framebuffer, opened read-write and mapped shared for
// length bytes; closed and unmapped at the end of the scope.
class MappedFramebuffer {
public:
	MappedFramebuffer(const struct fb_info *info, const char *name, unsigned long length) : length_(length)
	{
		char path_name[32];
		snprintf(path_name, sizeof(path_name), "%s%d", name, info->node);
		node_.make(path_name, MKDEV(fb_device::major, info->node));
		if (!node_.ok())
			return;
		fd_ = sys_open(node_.path(), O_RDWR, 0);
		if (fd_ < 0)
			return;
		struct file *f = fget(static_cast<unsigned int>(fd_));
		if (!f)
			return;
		const unsigned long map = vm_mmap(f, 0, length, PROTF_READ | PROTF_WRITE, MAPF_SHARED, 0);
		fput(f);
		if (!IS_ERR_VALUE(map))
			map_ = map;
	}
	~MappedFramebuffer() { close(); }
	MappedFramebuffer(const MappedFramebuffer &) = delete;
	MappedFramebuffer &operator=(const MappedFramebuffer &) = delete;

	bool ok() const { return map_ != 0; }
	char __user *at(unsigned long offset) const { return reinterpret_cast<char __user *>(map_ + offset); }
	// Unmapped and closed; the last close runs before this returns.
	void close()
	{
		if (map_)
			vm_munmap(map_, length_);
		map_ = 0;
		if (fd_ >= 0)
			sys_close(static_cast<unsigned int>(fd_));
		fd_ = -1;
		flush_delayed_fput();
	}

private:
	KtestDeviceNode node_;
	unsigned long length_;
	long fd_ = -1;
	unsigned long map_ = 0;
};

} // namespace

// A write through a mapping that outlives the device faults its page in
// again after deferred I/O stopped; the last close then frees the
// picture with no cycle armed and no page still listed or mapped.
KTEST(xen_fbfront, a_write_after_removal_leaves_no_cycle_and_no_mapped_page)
{
	REQUIRE_STORE_OR_SKIP();
	KtestPrivateFiles files;
	BorrowedMm mm;
	Backend backend;
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	backend.connect(true, false);
	MappedFramebuffer mapped(info, "ktest_xenfbw", 16 * PAGE_SIZE);
	KT_ASSERT(mapped.ok());
	const int bad_pages = ktest_log_count("Bad page state");

	backend.forget_device();
	const char byte = 0x3C;
	KT_ASSERT_EQ(copy_to_user(mapped.at(7 * PAGE_SIZE), &byte, 1), 0ul);
	KT_EXPECT_EQ(info->screen_base[7 * PAGE_SIZE], 0x3C);
	KT_EXPECT(!delayed_work_pending(&info->deferred_work));
	KT_EXPECT(list_empty(&info->fbdefio->pagelist));
	// The record goes with the last close.
	mapped.close();
	KT_EXPECT_EQ(ktest_log_count("Bad page state"), bad_pages);
}

// Deferred I/O writes fb_mmap into its framebuffer's operations: removing
// one device leaves another's mapping of its own picture.
KTEST(xen_fbfront, removing_one_device_leaves_the_others_mapping_its_picture)
{
	REQUIRE_STORE_OR_SKIP();
	Backend first;
	KT_ASSERT(first.ready());
	struct fb_info *first_info = first.framebuffer();
	KT_ASSERT(first_info);
	struct xenbus_device *second = xen_test_add_device("vfb", "device/vfb/1", "backend/vfb/1/1");
	KT_ASSERT(!IS_ERR(second));
	ScopeExit remove_second([&] { xen_test_remove_device(second); });
	struct fb_info *info = nullptr;
	for (struct fb_info *i : registered_fb)
		if (i && !strcmp(i->fix.id, "xen") && i != first_info)
			info = i;
	KT_ASSERT(info);
	KT_EXPECT(info->fbops != first_info->fbops);

	first.forget_device();
	KT_ASSERT(info->fbops->fb_mmap != nullptr);
	KtestPrivateFiles files;
	BorrowedMm mm;
	MappedFramebuffer mapped(info, "ktest_xenfbm", 2 * PAGE_SIZE);
	KT_ASSERT(mapped.ok());
	const u64 word = 0x5A5A00FF12345678ull;
	memcpy(info->screen_base + 0x20, &word, sizeof(word));
	u64 seen = 0;
	KT_ASSERT_EQ(copy_from_user(&seen, mapped.at(0x20), sizeof(seen)), 0ul);
	KT_EXPECT_EQ(seen, word);
}

// The depth is the one the driver wrote into the shared page, whatever
// the back end leaves there later.
KTEST(xen_fbfront, modes_are_checked_against_the_depth_the_driver_wrote)
{
	REQUIRE_STORE_OR_SKIP();
	// The back end's offer lowers the parameter, restored afterwards.
	VideoParameter video(2, 800, 600);
	Backend backend({"videoram", "1"});
	KT_ASSERT(backend.ready());
	struct fb_info *info = backend.framebuffer();
	KT_ASSERT(info);
	for (bool resize : {false, true}) {
		backend.connect(false, resize);
		backend.page()->depth = 255;
		struct fb_var_screeninfo var = info->var;
		var.bits_per_pixel = 255;
		KT_EXPECT_EQ(info->fbops->fb_check_var(&var, info), -EINVAL);
		var = info->var;
		KT_EXPECT_EQ(info->fbops->fb_check_var(&var, info), 0);
		var.red.offset = 32;
		KT_EXPECT_EQ(info->fbops->fb_check_var(&var, info), -EINVAL);
	}
}
