// The Xen virtual framebuffer front end: a picture in guest memory that
// the back end maps through a frame list named in one shared page, shown
// as an ordinary framebuffer; changed rectangles (from drawing, writes to
// /dev/fbN and, through deferred I/O, user mappings) and mode changes go
// to the back end as events on the page's output ring.
//
// The output ring has one producer (this side, under resize_lock) and one
// consumer (the back end, on another processor): the full barrier after
// reading out_prod and the write barrier before publishing it order the
// accesses to the page. Lock order: resize_lock, then dirty_lock; both
// are taken with interrupts saved because the event channel's handler
// refreshes too.
#define MODULE_PARAM_PREFIX "xen_fbfront."

#include "firmware_fb_record.h"
#include "xen-fbfront.h"
#include "xen-fbfront_rules.h"

#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen_interface.h>

#include <varno/mm_types.h>

namespace {

using namespace xenfb_rules;

constexpr unsigned PALETTE_ENTRIES = 256;
// 48 ms at 250 Hz.
constexpr unsigned long DEFERRED_IO_DELAY = 12;

// "xen_fbfront.video": memory in MiB, width, height.
enum { video_memory_mib, video_width, video_height, video_parameter_count };
int video[video_parameter_count] = {DEFAULT_MEMORY_MIB, DEFAULT_WIDTH, DEFAULT_HEIGHT};

struct xenfb_info {
	char *fb; // the picture, virtually contiguous, zeroed
	struct fb_info *fb_info;
	spinlock_t dirty_lock;
	Dirty dirty; // dirty_lock
	int nr_pages;
	unsigned long *mfns; // the frame list, one entry per picture page
	int irq;	     // resize_lock: the bound event channel, -1 when none
	struct xenfb_page *page;
	bool update_wanted;
	bool feature_resize;
	spinlock_t resize_lock;
	union xenfb_out_event resize; // resize_lock
	bool resize_dpy;	      // resize_lock: a resize event is pending
	struct xenbus_device *xbdev;
	// The mode this device was given: the parameter, as far as its
	// memory and the back end's offer allow.
	Picture picture;
	// The depth written into the shared page: modes are checked against
	// it, never against what the back end leaves there.
	u32 depth;
	struct fb_deferred_io defio;
	// This device's own operations: deferred I/O sets and clears fb_mmap
	// in the table, which must not reach another device.
	struct fb_ops ops;
	bool registered;
	// The record, the picture and this state go once the device is
	// removed and the framebuffer's last reference went.
	struct fb_record_ends ends;
};

struct xenfb_info *info_of(struct fb_info *fb_info) { return static_cast<struct xenfb_info *>(fb_info->par); }

bool out_ring_full(const struct xenfb_page *page)
{
	return READ_ONCE(page->out_prod) - READ_ONCE(page->out_cons) == XENFB_OUT_RING_LEN;
}

// resize_lock makes this side's producer index its own.
void send_event_locked(struct xenfb_info *info, const union xenfb_out_event &event)
{
	lockdep_assert_held(&info->resize_lock);
	struct xenfb_page *page = info->page;
	const u32 prod = READ_ONCE(page->out_prod);
	smp_mb();
	memcpy(&page->out[prod % XENFB_OUT_RING_LEN], &event, sizeof(event));
	smp_wmb();
	WRITE_ONCE(page->out_prod, prod + 1);
	if (info->irq >= 0)
		notify_remote_via_irq(info->irq);
}

void send_update_locked(struct xenfb_info *info, const Dirty &d)
{
	union xenfb_out_event event = {};
	event.update.type = XENFB_TYPE_UPDATE;
	event.update.x = d.x1;
	event.update.y = d.y1;
	event.update.width = d.x2 - d.x1 + 1;
	event.update.height = d.y2 - d.y1 + 1;
	send_event_locked(info, event);
}

void xenfb_refresh(struct xenfb_info *info, s32 x, s32 y, s32 w, s32 h)
{
	// resize_lock is held throughout, so that the ring cannot fill between
	// the check for room and the send of the update.
	SpinLockIrqSaveGuard resize_guard(info->resize_lock);
	if (info->resize_dpy && !out_ring_full(info->page)) {
		info->resize_dpy = false;
		send_event_locked(info, info->resize);
	}
	if (!READ_ONCE(info->update_wanted))
		return;
	Dirty merged;
	{
		SpinLockIrqSaveGuard dirty_guard(info->dirty_lock);
		merged = merge(info->dirty, x, y, w, h);
		if (out_ring_full(info->page)) {
			info->dirty = merged;
			return;
		}
		info->dirty = Dirty{};
	}
	if (!merged.empty())
		send_update_locked(info, merged);
}

irqreturn_t xenfb_event_handler(int, void *dev_id)
{
	auto *info = static_cast<struct xenfb_info *>(dev_id);
	struct xenfb_page *page = info->page;
	if (READ_ONCE(page->in_cons) != READ_ONCE(page->in_prod)) {
		WRITE_ONCE(page->in_cons, READ_ONCE(page->in_prod));
		SpinLockIrqSaveGuard guard(info->resize_lock);
		if (info->irq >= 0)
			notify_remote_via_irq(info->irq);
	}
	// Sends what drawing left pending while the ring was full.
	xenfb_refresh(info, EMPTY_LOW, EMPTY_LOW, -EMPTY_LOW, -EMPTY_LOW);
	return IRQ_HANDLED;
}

void xenfb_fillrect(struct fb_info *p, const struct fb_fillrect *rect)
{
	sys_fillrect(p, rect);
	xenfb_refresh(info_of(p), rect->dx, rect->dy, rect->width, rect->height);
}

void xenfb_copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
	sys_copyarea(p, area);
	xenfb_refresh(info_of(p), area->dx, area->dy, area->width, area->height);
}

void xenfb_imageblit(struct fb_info *p, const struct fb_image *image)
{
	sys_imageblit(p, image);
	xenfb_refresh(info_of(p), image->dx, image->dy, image->width, image->height);
}

ssize_t xenfb_write(struct fb_info *p, const char __user *buf, size_t count, loff_t *ppos)
{
	struct xenfb_info *info = info_of(p);
	const ssize_t res = fb_sys_write(p, buf, count, ppos);
	xenfb_refresh(info, 0, 0, info->page->width, info->page->height);
	return res;
}

// The written pages, in ascending index, as one full-width band of lines.
void xenfb_deferred_io(struct fb_info *fb_info, struct list_head *pagelist)
{
	struct xenfb_info *info = info_of(fb_info);
	if (list_empty(pagelist))
		return;
	unsigned long first = ~0ul, last = 0;
	struct page *page;
	list_for_each_entry(page, pagelist, lru) {
		if (page->index < first)
			first = page->index;
		if (page->index > last)
			last = page->index;
	}
	const Lines lines = lines_of_pages(first, last, fb_info->fix.line_length, fb_info->var.yres);
	xenfb_refresh(info, 0, static_cast<s32>(lines.first), static_cast<s32>(fb_info->var.xres),
		      static_cast<s32>(lines.last - lines.first + 1));
}

int xenfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;
	const u32 depth = info->var.bits_per_pixel;
	if (depth == 16 || depth == 24 || depth == 32)
		static_cast<u32 *>(info->pseudo_palette)[regno] = pseudo_colour(info->var, red, green, blue);
	return 0;
}

int xenfb_check_var(struct fb_var_screeninfo *var, struct fb_info *fb_info)
{
	struct xenfb_info *info = info_of(fb_info);
	if (!mode_acceptable(*var, info->feature_resize, info->picture.width, info->picture.height, info->depth,
			     fb_info->fix.line_length, fb_info->fix.smem_len))
		return -EINVAL;
	var->xres_virtual = var->xres;
	var->yres_virtual = var->yres;
	return 0;
}

// Sent by the next refresh.
int xenfb_set_par(struct fb_info *fb_info)
{
	struct xenfb_info *info = info_of(fb_info);
	SpinLockIrqSaveGuard guard(info->resize_lock);
	info->resize = {};
	info->resize.resize.type = XENFB_TYPE_RESIZE;
	info->resize.resize.width = static_cast<s32>(fb_info->var.xres);
	info->resize.resize.height = static_cast<s32>(fb_info->var.yres);
	info->resize.resize.stride = static_cast<s32>(fb_info->fix.line_length);
	info->resize.resize.depth = static_cast<s32>(fb_info->var.bits_per_pixel);
	info->resize.resize.offset = 0;
	info->resize_dpy = true;
	return 0;
}

void free_state(struct xenfb_info *info);
void disconnect_xen_backend(struct xenfb_info *info);

// The last reference went: what a file still open could reach goes once
// the device is removed too.
void destroy_xen_framebuffer(struct fb_info *fb_info)
{
	struct xenfb_info *info = info_of(fb_info);
	if (fb_record_end(&info->ends))
		free_state(info);
}

// The template of every device's own table.
constinit const struct fb_ops xenfb_fb_ops = {
	.owner = nullptr,
	.fb_read = fb_sys_read,
	.fb_write = xenfb_write,
	.fb_check_var = xenfb_check_var,
	.fb_set_par = xenfb_set_par,
	.fb_setcolreg = xenfb_setcolreg,
	.fb_fillrect = xenfb_fillrect,
	.fb_copyarea = xenfb_copyarea,
	.fb_imageblit = xenfb_imageblit,
	.fb_destroy = destroy_xen_framebuffer,
};

unsigned long vmalloc_to_mfn(const void *address) { return get_phys_to_machine(vmalloc_to_pfn(address)); }

void xenfb_init_shared_page(struct xenfb_info *info, struct fb_info *fb_info)
{
	for (int i = 0; i < info->nr_pages; i++)
		info->mfns[i] = vmalloc_to_mfn(info->fb + static_cast<size_t>(i) * PAGE_BYTES);
	// Each frame-list page holds 512 entries; choose_picture keeps the
	// directory clear of the rings.
	const size_t directory = (static_cast<size_t>(info->nr_pages) + XENFB_MFNS_PER_PAGE - 1) / XENFB_MFNS_PER_PAGE;
	for (size_t i = 0; i < directory && i < XENFB_PD_CLEAR; i++)
		info->page->pd[i] = vmalloc_to_mfn(&info->mfns[i * XENFB_MFNS_PER_PAGE]);
	info->page->width = static_cast<s32>(fb_info->var.xres);
	info->page->height = static_cast<s32>(fb_info->var.yres);
	info->depth = fb_info->var.bits_per_pixel;
	info->page->depth = static_cast<u8>(info->depth);
	info->page->line_length = fb_info->fix.line_length;
	info->page->mem_length = fb_info->fix.smem_len;
	info->page->in_cons = info->page->in_prod = 0;
	info->page->out_cons = info->page->out_prod = 0;
}

int xenfb_connect_backend(struct xenbus_device *dev, struct xenfb_info *info)
{
	int evtchn;
	if (int error = xenbus_alloc_evtchn(dev, &evtchn))
		return error;
	const int irq = bind_evtchn_to_irqhandler(static_cast<unsigned int>(evtchn), xenfb_event_handler, 0,
						  dev->devicetype, info);
	if (irq < 0) {
		xenbus_free_evtchn(dev, evtchn);
		xenbus_dev_fatal(dev, irq, "bind_evtchn_to_irqhandler");
		return irq;
	}
	// From here unbinding the interrupt closes the channel too.
	{
		SpinLockIrqSaveGuard guard(info->resize_lock);
		info->irq = irq;
	}
	bool connected = false;
	UndoUnless unbind(connected, [&] { disconnect_xen_backend(info); });
	const unsigned long page_mfn = virt_to_mfn(info->page);
	if (int error = xenbus_write_transaction(dev, [&](struct xenbus_transaction xbt) {
		    if (int e = xenbus_printf(xbt, dev->nodename, "page-ref", "%lu", page_mfn))
			    return e;
		    if (int e = xenbus_printf(xbt, dev->nodename, "event-channel", "%u", static_cast<unsigned int>(evtchn)))
			    return e;
		    if (int e = xenbus_printf(xbt, dev->nodename, "protocol", "%s", "x86_64-abi"))
			    return e;
		    return xenbus_printf(xbt, dev->nodename, "feature-update", "1");
	    }))
		return error;
	xenbus_switch_state(dev, XenbusStateInitialised);
	connected = true;
	return 0;
}

// The interrupt is cleared under resize_lock, where the sends read it,
// and unbound after the lock is dropped: unbinding waits for a running
// handler, which takes that lock.
void disconnect_xen_backend(struct xenfb_info *info)
{
	WRITE_ONCE(info->update_wanted, false);
	int irq;
	{
		SpinLockIrqSaveGuard guard(info->resize_lock);
		irq = info->irq;
		info->irq = -1;
	}
	if (irq >= 0)
		unbind_from_irqhandler(static_cast<unsigned int>(irq), info);
}

// Runs once the device is removed and the framebuffer's last reference
// went, so no user mapping remains: deferred I/O is stopped once more, as
// a write through a mapping that outlived the removal may have listed or
// mapped a page again, and no cycle or listed page outlives the record.
void free_state(struct xenfb_info *info)
{
	if (info->fb_info && info->fb_info->fbdefio)
		fb_deferred_io_cleanup(info->fb_info);
	if (info->fb_info) {
		fb_dealloc_cmap(&info->fb_info->cmap);
		framebuffer_release(info->fb_info);
	}
	if (info->page)
		free_page(reinterpret_cast<unsigned long>(info->page));
	vfree(info->mfns);
	vfree(info->fb);
	kfree(info);
}

// Takes the device apart: unregistered, the framebuffer's last reference
// frees the rest (at once, or at the last close of a file still open).
int xenfb_remove(struct xenbus_device *dev)
{
	auto *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));
	if (!info)
		return 0;
	dev_set_drvdata(&dev->dev, nullptr);
	disconnect_xen_backend(info);
	if (info->fb_info && info->registered) {
		fb_deferred_io_cleanup(info->fb_info);
		// A listener that refuses the unregistration keeps the
		// framebuffer: its destroy then frees the state later.
		unregister_framebuffer(info->fb_info);
		if (fb_record_end(&info->ends))
			free_state(info);
		return 0;
	}
	free_state(info);
	return 0;
}

// The virtual terminals' console becomes the preferred one, unless the
// command line chose a console.
void prefer_virtual_terminal_console()
{
	if (console_set_on_cmdline)
		return;
	struct console *tty = nullptr;
	{
		ConsoleLockGuard guard;
		for (struct console *c = console_drivers; c; c = c->next)
			if (!strcmp(c->name, "tty") && c->index == 0)
				tty = c;
	}
	if (!tty)
		return;
	unregister_console(tty);
	tty->flags |= CON_CONSDEV;
	tty->flags &= static_cast<short>(~CON_PRINTBUFFER);
	register_console(tty);
}

int xenfb_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
	auto *info = static_cast<struct xenfb_info *>(kzalloc(sizeof(struct xenfb_info), GFP_KERNEL));
	if (!info) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
		return -ENOMEM;
	}
	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	info->irq = -1;
	info->dirty = Dirty{};
	spin_lock_init(&info->dirty_lock);
	spin_lock_init(&info->resize_lock);
	bool kept = false;
	UndoUnless take_apart(kept, [&] { xenfb_remove(dev); });

	int videoram = -1;
	if (xenbus_scanf(XBT_NIL, dev->otherend, "videoram", "%d", &videoram) != 1)
		videoram = -1;
	// The offer lowers the parameter itself; a negative one is ignored.
	video[video_memory_mib] = memory_after_offer(video[video_memory_mib], videoram);
	info->picture = choose_picture(video[video_memory_mib], video[video_width], video[video_height], videoram);
	const u64 fb_size = info->picture.bytes;

	info->fb = static_cast<char *>(vzalloc(static_cast<unsigned long>(fb_size)));
	info->nr_pages = static_cast<int>(pages_for(fb_size));
	info->mfns = static_cast<unsigned long *>(vzalloc(sizeof(unsigned long) * info->nr_pages));
	info->page = reinterpret_cast<struct xenfb_page *>(get_zeroed_page(GFP_KERNEL));
	info->fb_info = framebuffer_alloc(sizeof(u32) * PALETTE_ENTRIES, nullptr);
	if (!info->fb || !info->mfns || !info->page || !info->fb_info) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
		return -ENOMEM;
	}

	struct fb_info *fb_info = info->fb_info;
	fb_info->pseudo_palette = fb_info->par;
	fb_info->par = info;
	fb_info->screen_base = info->fb;
	info->ops = xenfb_fb_ops;
	fb_info->fbops = &info->ops;
	struct fb_var_screeninfo &var = fb_info->var;
	var.xres_virtual = var.xres = static_cast<u32>(info->picture.width);
	var.yres_virtual = var.yres = static_cast<u32>(info->picture.height);
	var.bits_per_pixel = 32;
	var.red = {16, 8, 0};
	var.green = {8, 8, 0};
	var.blue = {0, 8, 0};
	var.activate = fb_activate::now;
	var.height = var.width = 0xFFFFFFFFu;
	var.vmode = fb_vmode::progressive;
	fb_info->fix.visual = fb_visual::true_colour;
	fb_info->fix.line_length = var.xres * (var.bits_per_pixel / 8);
	fb_info->fix.smem_start = 0;
	fb_info->fix.smem_len = static_cast<u32>(fb_size);
	strcpy(fb_info->fix.id, "xen");
	fb_info->fix.type = fb_type::packed_pixels;
	fb_info->fix.accel = 0;
	fb_info->flags = FB_FLAG_VIRTUAL;

	if (int error = fb_alloc_cmap(&fb_info->cmap, PALETTE_ENTRIES, 0)) {
		xenbus_dev_fatal(dev, error, "fb_alloc_cmap");
		return error < 0 ? error : -ENOMEM;
	}

	info->defio.delay = DEFERRED_IO_DELAY;
	info->defio.deferred_io = xenfb_deferred_io;
	fb_info->fbdefio = &info->defio;
	fb_deferred_io_init(fb_info);

	xenfb_init_shared_page(info, fb_info);
	if (int error = xenfb_connect_backend(dev, info)) {
		xenbus_dev_fatal(dev, error, "xenfb_connect_backend");
		return error;
	}
	if (int error = register_framebuffer(fb_info)) {
		xenbus_dev_fatal(dev, error, "register_framebuffer");
		return error;
	}
	info->registered = true;
	kept = true;
	prefer_virtual_terminal_console();
	return 0;
}

int xenfb_resume(struct xenbus_device *dev)
{
	auto *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));
	if (!info)
		return -ENODEV;
	disconnect_xen_backend(info);
	xenfb_init_shared_page(info, info->fb_info);
	return xenfb_connect_backend(dev, info);
}

void xenfb_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	auto *info = static_cast<struct xenfb_info *>(dev_get_drvdata(&dev->dev));
	xenbus_frontend_follow_backend(
		dev, backend_state, [] {},
		[dev, info] {
			if (!info)
				return;
			int val;
			if (xenbus_scanf(XBT_NIL, dev->otherend, "request-update", "%d", &val) < 0)
				val = 0;
			if (val)
				WRITE_ONCE(info->update_wanted, true);
			if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-resize", "%d", &val) < 0)
				val = 0;
			info->feature_resize = val != 0;
		});
}

constinit const struct xenbus_device_id xenfb_ids[] = {
	{"vfb"},
	{""},
};

constinit struct xenbus_driver xenfb_driver = {
	.name = "xen_fbfront",
	.ids = xenfb_ids,
	.probe = xenfb_probe,
	.otherend_changed = xenfb_backend_changed,
	.remove = xenfb_remove,
	.resume = xenfb_resume,
};

} // namespace

module_param_array(video, int, nullptr, 0);

extern "C" {

int xenfb_init(void)
{
	return xenbus_register_pv_frontend(&xenfb_driver);
}

void xenfb_cleanup(void) { xenbus_unregister_driver(&xenfb_driver); }

int *xenfb_video_parameter(void) { return video; }

} // extern "C"

module_init(xenfb_init);
