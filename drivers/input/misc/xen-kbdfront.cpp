// The Xen virtual keyboard and pointer front end: one page shared with the
// back end carries a ring of keyboard, relative-motion and absolute-
// position events, replayed on two input devices, "Xen Virtual Keyboard"
// and "Xen Virtual Pointer".
//
// The ring has one producer (the back end) and one consumer (the event
// channel's interrupt handler); the read barrier after in_prod and the
// full barrier before in_cons order the accesses to the page.
#include "xen-kbdfront.h"

#include <asm/bitops.h>
#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen_interface.h>

namespace {

constexpr u16 BUS_PCI = 1;
constexpr u16 XENKBD_VENDOR = 0x5853;
constexpr u16 XENKBD_KEYBOARD_PRODUCT = 0xffff;
constexpr u16 XENKBD_POINTER_PRODUCT = 0xfffe;
// The absolute range until the back end publishes its own.
constexpr int DEFAULT_WIDTH = 800;
constexpr int DEFAULT_HEIGHT = 600;
// The keyboard's keys: 1 to 239 and 352 to 766; the pointer's buttons.
constexpr unsigned int KEYBOARD_KEYS[][2] = {{1, 239}, {352, 766}};
constexpr unsigned int BUTTON_FIRST = 272, BUTTON_LAST = 279;
// Key codes the input core knows (0 .. input_max::key).
constexpr u32 KEY_CODES = input_max::key + 1;
constexpr unsigned int REL_X = 0, REL_Y = 1;

struct xenkbd_info {
	struct input_dev *kbd;
	struct input_dev *ptr;
	struct xenkbd_page *page;
	int gref; // -1 when none
	int irq;  // -1 when none
	struct xenbus_device *xbdev;
	char phys[32];
};

void report_key(struct input_dev *dev, unsigned int code, int value) { input_event(dev, input_ev::key, code, value); }
void report_rel(struct input_dev *dev, unsigned int code, int value) { input_event(dev, input_ev::rel, code, value); }
void report_abs(struct input_dev *dev, unsigned int code, int value) { input_event(dev, input_ev::abs, code, value); }
void sync(struct input_dev *dev) { input_event(dev, input_ev::syn, input_code::syn_report, 0); }

bool declares_key(struct input_dev *dev, u32 keycode)
{
	return keycode < KEY_CODES && test_bit(keycode, dev->keybit);
}

// One ring event, replayed; the device that gets the synchronisation
// (none after a key neither device declares).
struct input_dev *replay(struct xenkbd_info *info, const union xenkbd_in_event &event)
{
	switch (event.type) {
	case XENKBD_TYPE_MOTION:
		report_rel(info->ptr, REL_X, event.motion.rel_x);
		report_rel(info->ptr, REL_Y, event.motion.rel_y);
		if (event.motion.rel_z)
			report_rel(info->ptr, input_code::rel_wheel, -event.motion.rel_z);
		return info->ptr;
	case XENKBD_TYPE_KEY: {
		struct input_dev *dev = nullptr;
		if (declares_key(info->ptr, event.key.keycode))
			dev = info->ptr;
		else if (declares_key(info->kbd, event.key.keycode))
			dev = info->kbd;
		if (!dev) {
			pr_warn("xen_kbdfront: unhandled keycode 0x%x\n", event.key.keycode);
			return nullptr;
		}
		report_key(dev, event.key.keycode, event.key.pressed != 0);
		return dev;
	}
	case XENKBD_TYPE_POS:
		report_abs(info->ptr, input_code::abs_x, event.pos.abs_x);
		report_abs(info->ptr, input_code::abs_y, event.pos.abs_y);
		if (event.pos.rel_z)
			report_rel(info->ptr, input_code::rel_wheel, -event.pos.rel_z);
		return info->ptr;
	default:
		return info->ptr;
	}
}

irqreturn_t input_handler(int, void *dev_id)
{
	auto *info = static_cast<struct xenkbd_info *>(dev_id);
	struct xenkbd_page *page = info->page;
	const u32 prod = READ_ONCE(page->in_prod);
	u32 cons = READ_ONCE(page->in_cons);
	if (prod == cons)
		return IRQ_HANDLED;
	smp_rmb();
	// A back end that ran more than a ring ahead overwrote what lay
	// between: only the last ring's worth is still there.
	if (prod - cons > XENKBD_IN_RING_LEN)
		cons = prod - XENKBD_IN_RING_LEN;
	for (; cons != prod; cons++) {
		union xenkbd_in_event event;
		memcpy(&event, const_cast<const union xenkbd_in_event *>(&page->in[cons % XENKBD_IN_RING_LEN]),
		       sizeof(event));
		if (struct input_dev *dev = replay(info, event))
			sync(dev);
	}
	smp_mb();
	WRITE_ONCE(page->in_cons, cons);
	notify_remote_via_irq(info->irq);
	return IRQ_HANDLED;
}

// Whether the back end offers absolute positions (a missing key: no);
// when it does, they are asked for. The offer decides the pointer's axes
// even when the request cannot be written: the back end's InitWait writes
// it again.
bool request_abs_pointer(struct xenbus_device *dev)
{
	int abs;
	if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-abs-pointer", "%d", &abs) < 0 || !abs)
		return false;
	if (xenbus_printf(XBT_NIL, dev->nodename, "request-abs-pointer", "1"))
		pr_warn("xen_kbdfront: xenkbd: can't request abs-pointer");
	return true;
}

void disconnect_backend(struct xenkbd_info *info)
{
	if (info->irq >= 0)
		unbind_from_irqhandler(static_cast<unsigned int>(info->irq), info);
	info->irq = -1;
	if (info->gref >= 0)
		gnttab_end_foreign_access_ref(info->gref, 0);
	info->gref = -1;
}

int connect_backend(struct xenbus_device *dev, struct xenkbd_info *info)
{
	const unsigned long mfn = virt_to_mfn(info->page);
	const int gref = gnttab_grant_foreign_access(dev->otherend_id, mfn, 0);
	if (gref < 0)
		return gref;
	info->gref = gref;
	bool connected = false;
	UndoUnless end_grant(connected, [&] {
		gnttab_end_foreign_access_ref(info->gref, 0);
		info->gref = -1;
	});

	int evtchn;
	if (int error = xenbus_alloc_evtchn(dev, &evtchn))
		return error;
	const int irq = bind_evtchn_to_irqhandler(static_cast<unsigned int>(evtchn), input_handler, 0,
						  dev->devicetype, info);
	if (irq < 0) {
		xenbus_free_evtchn(dev, evtchn);
		xenbus_dev_fatal(dev, irq, "bind_evtchn_to_irqhandler");
		return irq;
	}
	// From here unbinding the interrupt closes the channel too.
	info->irq = irq;
	UndoUnless unbind(connected, [&] {
		unbind_from_irqhandler(static_cast<unsigned int>(info->irq), info);
		info->irq = -1;
	});

	if (int error = xenbus_write_transaction(dev, [&](struct xenbus_transaction xbt) {
		    if (int e = xenbus_printf(xbt, dev->nodename, "page-ref", "%lu", mfn))
			    return e;
		    if (int e = xenbus_printf(xbt, dev->nodename, "page-gref", "%u", static_cast<unsigned int>(gref)))
			    return e;
		    return xenbus_printf(xbt, dev->nodename, "event-channel", "%u", static_cast<unsigned int>(evtchn));
	    }))
		return error;
	xenbus_switch_state(dev, XenbusStateInitialised);
	connected = true;
	return 0;
}

// What probe made, taken apart: devices that were registered are
// unregistered (which frees them), the others freed.
struct Made {
	struct xenkbd_info *info;
	bool kbd_registered;
	bool ptr_registered;
};

void undo(struct xenbus_device *dev, const Made &made)
{
	struct xenkbd_info *info = made.info;
	disconnect_backend(info);
	if (info->kbd)
		made.kbd_registered ? input_unregister_device(info->kbd) : input_free_device(info->kbd);
	if (info->ptr)
		made.ptr_registered ? input_unregister_device(info->ptr) : input_free_device(info->ptr);
	if (info->page)
		free_page(reinterpret_cast<unsigned long>(info->page));
	dev_set_drvdata(&dev->dev, nullptr);
	kfree(info);
}

void set_ids(struct input_dev *dev, const char *name, const char *phys, u16 product)
{
	dev->name = name;
	dev->phys = phys;
	dev->id.bustype = BUS_PCI;
	dev->id.vendor = XENKBD_VENDOR;
	dev->id.product = product;
}

int xenkbd_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
	auto *info = static_cast<struct xenkbd_info *>(kzalloc(sizeof(struct xenkbd_info), GFP_KERNEL));
	if (!info) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
		return -ENOMEM;
	}
	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	info->gref = -1;
	info->irq = -1;
	snprintf(info->phys, sizeof(info->phys), "xenbus/%s", dev->nodename);
	Made made = {info, false, false};
	bool kept = false;
	UndoUnless take_apart(kept, [&] { undo(dev, made); });

	info->page = reinterpret_cast<struct xenkbd_page *>(get_zeroed_page(GFP_KERNEL));
	if (!info->page) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
		return -ENOMEM;
	}

	const bool abs = request_abs_pointer(dev);

	info->kbd = input_allocate_device();
	if (!info->kbd) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
		return -ENOMEM;
	}
	set_ids(info->kbd, "Xen Virtual Keyboard", info->phys, XENKBD_KEYBOARD_PRODUCT);
	__set_bit(input_ev::key, info->kbd->evbit);
	for (const auto &range : KEYBOARD_KEYS)
		for (unsigned int code = range[0]; code <= range[1]; code++)
			__set_bit(code, info->kbd->keybit);
	if (int error = input_register_device(info->kbd)) {
		xenbus_dev_fatal(dev, error, "input_register_device(kbd)");
		return error;
	}
	made.kbd_registered = true;

	info->ptr = input_allocate_device();
	if (!info->ptr) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
		return -ENOMEM;
	}
	set_ids(info->ptr, "Xen Virtual Pointer", info->phys, XENKBD_POINTER_PRODUCT);
	if (abs) {
		__set_bit(input_ev::abs, info->ptr->evbit);
		input_set_abs_params(info->ptr, input_code::abs_x, 0, DEFAULT_WIDTH, 0, 0);
		input_set_abs_params(info->ptr, input_code::abs_y, 0, DEFAULT_HEIGHT, 0, 0);
	} else {
		input_set_capability(info->ptr, input_ev::rel, REL_X);
		input_set_capability(info->ptr, input_ev::rel, REL_Y);
	}
	input_set_capability(info->ptr, input_ev::rel, input_code::rel_wheel);
	__set_bit(input_ev::key, info->ptr->evbit);
	for (unsigned int code = BUTTON_FIRST; code <= BUTTON_LAST; code++)
		__set_bit(code, info->ptr->keybit);
	if (int error = input_register_device(info->ptr)) {
		xenbus_dev_fatal(dev, error, "input_register_device(ptr)");
		return error;
	}
	made.ptr_registered = true;

	if (int error = connect_backend(dev, info))
		return error;
	kept = true;
	return 0;
}

int xenkbd_resume(struct xenbus_device *dev)
{
	auto *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));
	disconnect_backend(info);
	memset(static_cast<void *>(info->page), 0, PAGE_SIZE);
	return connect_backend(dev, info);
}

int xenkbd_remove(struct xenbus_device *dev)
{
	auto *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));
	undo(dev, {info, info->kbd != nullptr, info->ptr != nullptr});
	return 0;
}

void xenkbd_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	auto *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));
	xenbus_frontend_follow_backend(
		dev, backend_state, [dev] { request_abs_pointer(dev); },
		[dev, info] {
			// The back end's screen size: only a pointer that
			// reports absolute positions has a range to change.
			if (!test_bit(input_ev::abs, info->ptr->evbit))
				return;
			int val;
			if (xenbus_scanf(XBT_NIL, dev->otherend, "width", "%d", &val) > 0)
				input_set_abs_params(info->ptr, input_code::abs_x, 0, val, 0, 0);
			if (xenbus_scanf(XBT_NIL, dev->otherend, "height", "%d", &val) > 0)
				input_set_abs_params(info->ptr, input_code::abs_y, 0, val, 0, 0);
		});
}

constinit const struct xenbus_device_id xenkbd_ids[] = {
	{"vkbd"},
	{""},
};

constinit struct xenbus_driver xenkbd_driver = {
	.name = "xen_kbdfront",
	.ids = xenkbd_ids,
	.probe = xenkbd_probe,
	.otherend_changed = xenkbd_backend_changed,
	.remove = xenkbd_remove,
	.resume = xenkbd_resume,
};

} // namespace

extern "C" {

int xenkbd_init(void)
{
	return xenbus_register_pv_frontend(&xenkbd_driver);
}

void xenkbd_cleanup(void) { xenbus_unregister_driver(&xenkbd_driver); }

} // extern "C"

module_init(xenkbd_init);
