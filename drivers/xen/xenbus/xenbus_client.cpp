// What split drivers call on their device: state switches, error
// reports into the store, watches on a device's paths and the reads of a
// half's state and online flag.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

namespace {

// A device error's text: the error number and the caller's message, cut
// to fit.
constexpr size_t ERROR_TEXT_SIZE = 4096;

// "<positive errno> <message>" logged as the device's error and left for
// the toolstack as the value of "error/<node>/error". Without memory for
// the text nothing is reported.
void report_error(struct xenbus_device *dev, int err, const char *fmt, va_list ap)
{
	auto *text = static_cast<char *>(kmalloc(ERROR_TEXT_SIZE, GFP_KERNEL));
	if (!text)
		return;
	const int prefix = snprintf(text, ERROR_TEXT_SIZE, "%i ", -err);
	vsnprintf(text + prefix, ERROR_TEXT_SIZE - static_cast<size_t>(prefix), fmt, ap);
	dev_err(&dev->dev, "%s\n", text);
	char *path = kasprintf(GFP_KERNEL, "error/%s", dev->nodename);
	if (!path || xenbus_write(XBT_NIL, path, "error", text))
		dev_err(&dev->dev, "failed to write error node for %s (%s)\n", dev->nodename, text);
	kfree(path);
	kfree(text);
}

void switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth);

// A switch that failed is reported, and the device closed. Only the first
// switch closes: the switch to Closing made here runs at depth 1, so a
// store that refuses every write ends after that one more attempt instead
// of recursing.
void switch_failed(struct xenbus_device *dev, int depth, int err, const char *what)
{
	xenbus_dev_error(dev, err, "%s", what);
	if (depth == 0)
		switch_state(dev, XenbusStateClosing, 1);
}

// Publishes state in the device's "state" node inside a transaction,
// unless it is the state already recorded. A node that no longer holds a
// number means the device's directory is gone: nothing is written and the
// state is only recorded. A failed write leaves the recorded state as it
// was.
void switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth)
{
	if (state == dev->state)
		return;
	for (;;) {
		struct xenbus_transaction xbt;
		if (int error = xenbus_transaction_start(&xbt))
			return switch_failed(dev, depth, error, "starting transaction");
		int published;
		const bool gone = xenbus_scanf(xbt, dev->nodename, "state", "%d", &published) != 1;
		if (!gone) {
			if (int error = xenbus_printf(xbt, dev->nodename, "state", "%d", state)) {
				xenbus_transaction_end(xbt, 1);
				return switch_failed(dev, depth, error, "writing new state");
			}
		}
		const int error = xenbus_transaction_end(xbt, gone);
		if (error == -EAGAIN && !gone)
			continue;
		if (error)
			return switch_failed(dev, depth, error, "ending transaction");
		dev->state = state;
		return;
	}
}

} // namespace

extern "C" {

int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state)
{
	switch_state(dev, state, 0);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_switch_state);

int xenbus_frontend_closed(struct xenbus_device *dev)
{
	xenbus_switch_state(dev, XenbusStateClosed);
	complete(&dev->down);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_frontend_closed);

void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report_error(dev, err, fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(xenbus_dev_error);

void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report_error(dev, err, fmt, ap);
	va_end(ap);
	xenbus_switch_state(dev, XenbusStateClosing);
}
EXPORT_SYMBOL_GPL(xenbus_dev_fatal);

int xenbus_watch_path(struct xenbus_device *dev, const char *path, struct xenbus_watch *watch,
		      void (*callback)(struct xenbus_watch *, const char **, unsigned int))
{
	watch->node = path;
	watch->callback = callback;
	const int err = register_xenbus_watch(watch);
	if (err) {
		watch->node = nullptr;
		watch->callback = nullptr;
		xenbus_dev_fatal(dev, err, "adding watch on %s", path);
	}
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_path);

int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
			 void (*callback)(struct xenbus_watch *, const char **, unsigned int), const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *path = kvasprintf(gfp_t{GFP_NOIO} | GFP_HIGH, fmt, ap);
	va_end(ap);
	if (!path) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating path for watch");
		return -ENOMEM;
	}
	const int err = xenbus_watch_path(dev, path, watch, callback);
	if (err)
		kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_pathfmt);

enum xenbus_state xenbus_read_driver_state(const char *path)
{
	int state;
	if (xenbus_scanf(XBT_NIL, path, "state", "%d", &state) != 1)
		return XenbusStateUnknown;
	return static_cast<enum xenbus_state>(state);
}
EXPORT_SYMBOL_GPL(xenbus_read_driver_state);

const char *xenbus_strstate(enum xenbus_state state)
{
	return xs_wire_rules::state_name(static_cast<unsigned int>(state));
}
EXPORT_SYMBOL_GPL(xenbus_strstate);

int xenbus_dev_is_online(struct xenbus_device *dev)
{
	int online;
	if (xenbus_scanf(XBT_NIL, dev->nodename, "online", "%d", &online) != 1)
		return 0;
	return online;
}
EXPORT_SYMBOL_GPL(xenbus_dev_is_online);

} // extern "C"
