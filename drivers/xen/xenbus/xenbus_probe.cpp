// The Xen device bus for front ends: the bus, its drivers, the store
// (keys and values under a device's directory, with transactions) and the
// states a front end publishes.
//
// Outside Xen there is no store: every access fails with -ENODEV and no
// front end registers. In the test mode the store is an in-memory table
// and the test adds the devices the toolstack would announce; both live
// here. Real Xen would instead talk to the xenstore daemon through a
// shared ring and find the devices by walking "device/<type>/<id>".
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen_test.h>

namespace {

constexpr size_t PATH_MAX_LEN = 96;
constexpr size_t VALUE_MAX_LEN = 128;
constexpr size_t STORE_ENTRIES = 128;
// A device error's text: the error number and the caller's message, cut
// to fit.
constexpr size_t ERROR_TEXT_SIZE = 4096;

struct StoreEntry {
	bool used;
	u32 txn; // 0: committed; else written in that open transaction
	char path[PATH_MAX_LEN];
	char value[VALUE_MAX_LEN];
};

// Guards the store and its transaction state; interrupts saved since the
// test reads the store from anywhere.
constinit DEFINE_SPINLOCK(store_lock);
constinit StoreEntry store[STORE_ENTRIES];
constinit u32 last_transaction;
constinit unsigned int conflicts_left;
constinit unsigned int transactions_retried;
constinit unsigned int failing_writes;
constinit int failing_write_error;

constinit bool test_mode;

StoreEntry *find_locked(const char *path, u32 txn)
{
	lockdep_assert_held(&store_lock);
	for (StoreEntry &e : store)
		if (e.used && e.txn == txn && !strcmp(e.path, path))
			return &e;
	return nullptr;
}

// What a reader in transaction txn sees: its own writes first.
const StoreEntry *lookup_locked(const char *path, u32 txn)
{
	const StoreEntry *e = txn ? find_locked(path, txn) : nullptr;
	return e ? e : find_locked(path, 0);
}

// A front end's write; the test's own writes never fail on purpose.
int write_locked(const char *path, const char *value, u32 txn, bool from_test = false)
{
	lockdep_assert_held(&store_lock);
	if (failing_writes && !from_test) {
		failing_writes--;
		return failing_write_error;
	}
	if (strlen(path) >= PATH_MAX_LEN || strlen(value) >= VALUE_MAX_LEN)
		return -ENAMETOOLONG;
	StoreEntry *e = find_locked(path, txn);
	for (size_t i = 0; !e && i < STORE_ENTRIES; i++)
		if (!store[i].used)
			e = &store[i];
	if (!e)
		return -ENOSPC;
	e->used = true;
	e->txn = txn;
	strlcpy(e->path, path, sizeof(e->path));
	strlcpy(e->value, value, sizeof(e->value));
	return 0;
}

void drop_transaction_locked(u32 txn)
{
	lockdep_assert_held(&store_lock);
	for (StoreEntry &e : store)
		if (e.used && e.txn == txn)
			e = {};
}

void commit_transaction_locked(u32 txn)
{
	lockdep_assert_held(&store_lock);
	for (StoreEntry &e : store) {
		if (!e.used || e.txn != txn)
			continue;
		if (StoreEntry *old = find_locked(e.path, 0))
			*old = {};
		e.txn = 0;
	}
}

// "dir/node", or dir alone for an empty node.
bool join_path(char (&path)[PATH_MAX_LEN], const char *dir, const char *node)
{
	const int n = *node ? snprintf(path, sizeof(path), "%s/%s", dir, node) : snprintf(path, sizeof(path), "%s", dir);
	return n > 0 && static_cast<size_t>(n) < sizeof(path);
}

// Runs access(path) under the store's lock for the key dir/node: -ENODEV
// outside Xen, -ENAMETOOLONG for a path too long, else what access gives.
template <typename Access>
int with_store_key(const char *dir, const char *node, Access access)
{
	if (!xen_domain())
		return -ENODEV;
	char path[PATH_MAX_LEN];
	if (!join_path(path, dir, node))
		return -ENAMETOOLONG;
	SpinLockIrqSaveGuard guard(store_lock);
	return access(static_cast<const char *>(path));
}

int store_read(struct xenbus_transaction t, const char *dir, const char *node, char (&value)[VALUE_MAX_LEN])
{
	return with_store_key(dir, node, [&](const char *path) {
		const StoreEntry *e = lookup_locked(path, t.id);
		if (!e)
			return -ENOENT;
		strlcpy(value, e->value, sizeof(value));
		return 0;
	});
}

int store_write(struct xenbus_transaction t, const char *dir, const char *node, const char *value)
{
	return with_store_key(dir, node, [&](const char *path) { return write_locked(path, value, t.id); });
}

// The bus, registered the first time a front end or a test needs it.
int xenbus_match(struct device *dev, struct device_driver *drv);
int xenbus_dev_probe(struct device *dev);
int xenbus_dev_remove(struct device *dev);

constinit struct bus_type xenbus_frontend_bus = {
	.name = "xen",
	.match = xenbus_match,
	.probe = xenbus_dev_probe,
	.remove = xenbus_dev_remove,
};
constinit DEFINE_MUTEX(bus_mutex);
constinit bool bus_registered; // under bus_mutex

int ensure_bus()
{
	MutexGuard guard(bus_mutex);
	if (bus_registered)
		return 0;
	if (int error = bus_register(&xenbus_frontend_bus))
		return error;
	bus_registered = true;
	return 0;
}

const struct xenbus_device_id *match_id(const struct xenbus_driver *drv, const struct xenbus_device *dev)
{
	for (const struct xenbus_device_id *id = drv->ids; id && id->devicetype[0]; id++)
		if (!strcmp(id->devicetype, dev->devicetype))
			return id;
	return nullptr;
}

int xenbus_match(struct device *dev, struct device_driver *drv)
{
	return match_id(to_xenbus_driver(drv), to_xenbus_device(dev)) != nullptr;
}

int xenbus_dev_probe(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
	const struct xenbus_device_id *id = match_id(drv, xdev);
	if (!id || !drv->probe)
		return -ENODEV;
	return drv->probe(xdev, id);
}

int xenbus_dev_remove(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
	if (drv->remove)
		drv->remove(xdev);
	return 0;
}

// A device's error: "<positive errno> <message>" logged as the device's
// error and left for the toolstack as the value of "error/<node>/error".
// Without memory for the text nothing is reported.
void report_error(struct xenbus_device *dev, int err, const char *fmt, va_list ap)
{
	auto *text = static_cast<char *>(kmalloc(ERROR_TEXT_SIZE, GFP_KERNEL));
	if (!text)
		return;
	const int prefix = snprintf(text, ERROR_TEXT_SIZE, "%i ", -err);
	vsnprintf(text + prefix, ERROR_TEXT_SIZE - static_cast<size_t>(prefix), fmt, ap);
	dev_err(&dev->dev, "%s\n", text);
	char dir[PATH_MAX_LEN];
	const int n = snprintf(dir, sizeof(dir), "error/%s", dev->nodename);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(dir) || store_write(XBT_NIL, dir, "error", text))
		dev_err(&dev->dev, "failed to write error node for %s (%s)\n", dev->nodename, text);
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

// Publishes state in the device's "state" key inside a transaction, unless
// it is the state already recorded. A key that no longer holds a number
// means the device's directory is gone: nothing is written and the state
// is only recorded. A failed write leaves the recorded state as it was.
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

struct TestDevice {
	struct xenbus_device xdev;
	char devicetype[32];
	char nodename[PATH_MAX_LEN];
	char otherend[PATH_MAX_LEN];
};

void test_device_release(struct device *dev) { kfree(container_of(to_xenbus_device(dev), TestDevice, xdev)); }

} // namespace

extern "C" {

int xenbus_register_frontend(struct xenbus_driver *drv)
{
	if (!xen_domain())
		return -ENODEV;
	if (int error = ensure_bus())
		return error;
	drv->driver.name = drv->name;
	drv->driver.bus = &xenbus_frontend_bus;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(xenbus_register_frontend);

void xenbus_unregister_driver(struct xenbus_driver *drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(xenbus_unregister_driver);

int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
	char value[VALUE_MAX_LEN];
	if (int error = store_read(t, dir, node, value))
		return error;
	va_list ap;
	va_start(ap, fmt);
	const int n = vsscanf(value, fmt, ap);
	va_end(ap);
	// A value that holds none of what was asked for is out of range.
	return n > 0 ? n : -ERANGE;
}
EXPORT_SYMBOL(xenbus_scanf);

int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
	char value[VALUE_MAX_LEN];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(value, sizeof(value), fmt, ap);
	va_end(ap);
	if (n < 0 || static_cast<size_t>(n) >= sizeof(value))
		return -ENAMETOOLONG;
	return store_write(t, dir, node, value);
}
EXPORT_SYMBOL(xenbus_printf);

int xenbus_transaction_start(struct xenbus_transaction *t)
{
	if (!xen_domain())
		return -ENODEV;
	SpinLockIrqSaveGuard guard(store_lock);
	if (++last_transaction == 0)
		++last_transaction;
	t->id = last_transaction;
	return 0;
}
EXPORT_SYMBOL(xenbus_transaction_start);

// Ends a transaction: its writes are dropped when it is aborted or must be
// retried (-EAGAIN: another writer came between), else they all appear at
// once.
int xenbus_transaction_end(struct xenbus_transaction t, int abort)
{
	if (!xen_domain())
		return -ENODEV;
	SpinLockIrqSaveGuard guard(store_lock);
	if (abort) {
		drop_transaction_locked(t.id);
		return 0;
	}
	if (conflicts_left) {
		conflicts_left--;
		transactions_retried++;
		drop_transaction_locked(t.id);
		return -EAGAIN;
	}
	commit_transaction_locked(t.id);
	return 0;
}
EXPORT_SYMBOL(xenbus_transaction_end);

int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state)
{
	switch_state(dev, state, 0);
	return 0;
}
EXPORT_SYMBOL(xenbus_switch_state);

int xenbus_frontend_closed(struct xenbus_device *dev)
{
	xenbus_switch_state(dev, XenbusStateClosed);
	return 0;
}
EXPORT_SYMBOL(xenbus_frontend_closed);

void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report_error(dev, err, fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL(xenbus_dev_error);

void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	report_error(dev, err, fmt, ap);
	va_end(ap);
	xenbus_switch_state(dev, XenbusStateClosing);
}
EXPORT_SYMBOL(xenbus_dev_fatal);

// The test mode.

bool xen_test_mode(void) { return __atomic_load_n(&test_mode, __ATOMIC_ACQUIRE); }

void xen_test_reset_store(void)
{
	SpinLockIrqSaveGuard guard(store_lock);
	for (StoreEntry &e : store)
		e = {};
	conflicts_left = 0;
	transactions_retried = 0;
	failing_writes = 0;
	failing_write_error = 0;
}

void xen_test_enter(const struct xen_test_config *config)
{
	xen_test_reset_store();
	xen_test_reset_events();
	__atomic_store_n(&test_mode, true, __ATOMIC_RELEASE);
	xen_test_reset_hypervisor(config);
}

void xen_test_leave(void)
{
	xen_test_reset_hypervisor(nullptr);
	__atomic_store_n(&test_mode, false, __ATOMIC_RELEASE);
	xen_test_reset_events();
	xen_test_reset_store();
}

int xen_test_store_write(const char *path, const char *value)
{
	SpinLockIrqSaveGuard guard(store_lock);
	return write_locked(path, value, 0, true);
}

int xen_test_store_read(const char *path, char *buf, size_t size)
{
	SpinLockIrqSaveGuard guard(store_lock);
	const StoreEntry *e = find_locked(path, 0);
	if (!e)
		return -ENOENT;
	strlcpy(buf, e->value, size);
	return 0;
}

bool xen_test_store_has(const char *path)
{
	SpinLockIrqSaveGuard guard(store_lock);
	return find_locked(path, 0) != nullptr;
}

void xen_test_store_conflicts(unsigned int count)
{
	SpinLockIrqSaveGuard guard(store_lock);
	conflicts_left = count;
}

void xen_test_store_fail_writes(unsigned int count, int error)
{
	SpinLockIrqSaveGuard guard(store_lock);
	failing_writes = count;
	failing_write_error = error;
}

unsigned int xen_test_transactions_retried(void)
{
	SpinLockIrqSaveGuard guard(store_lock);
	return transactions_retried;
}

struct xenbus_device *xen_test_add_device(const char *type, const char *nodename, const char *otherend)
{
	if (int error = ensure_bus())
		return static_cast<struct xenbus_device *>(ERR_PTR(error));
	auto *td = static_cast<TestDevice *>(kzalloc(sizeof(TestDevice), GFP_KERNEL));
	if (!td)
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENOMEM));
	strlcpy(td->devicetype, type, sizeof(td->devicetype));
	strlcpy(td->nodename, nodename, sizeof(td->nodename));
	strlcpy(td->otherend, otherend, sizeof(td->otherend));
	struct xenbus_device *xdev = &td->xdev;
	xdev->devicetype = td->devicetype;
	xdev->nodename = td->nodename;
	xdev->otherend = td->otherend;
	xdev->state = XenbusStateInitialising;
	// The toolstack makes both halves' directories, each with its state
	// Initialising.
	xen_test_store_write(xdev->nodename, "");
	char path[PATH_MAX_LEN];
	if (join_path(path, nodename, "state"))
		xen_test_store_write(path, "1");
	if (join_path(path, otherend, "state"))
		xen_test_store_write(path, "1");
	device_initialize(&xdev->dev);
	xdev->dev.bus = &xenbus_frontend_bus;
	xdev->dev.release = test_device_release;
	const char *leaf = strrchr(nodename, '/');
	dev_set_name(&xdev->dev, "%s-%s", type, leaf ? leaf + 1 : nodename);
	if (int error = device_add(&xdev->dev)) {
		put_device(&xdev->dev);
		return static_cast<struct xenbus_device *>(ERR_PTR(error));
	}
	return xdev;
}

void xen_test_remove_device(struct xenbus_device *dev) { device_unregister(&dev->dev); }

void xen_test_backend_state(struct xenbus_device *dev, enum xenbus_state state)
{
	char path[PATH_MAX_LEN];
	char value[12];
	if (join_path(path, dev->otherend, "state")) {
		snprintf(value, sizeof(value), "%d", state);
		xen_test_store_write(path, value);
	}
	MutexGuard guard(dev->dev.mutex);
	if (dev->dev.driver) {
		struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
		if (drv->otherend_changed)
			drv->otherend_changed(dev, state);
	}
}

int xen_test_resume(struct xenbus_device *dev)
{
	MutexGuard guard(dev->dev.mutex);
	if (!dev->dev.driver)
		return -ENODEV;
	struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
	return drv->resume ? drv->resume(dev) : 0;
}

} // extern "C"
