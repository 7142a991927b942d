// The test mode of the Xen guest services: in-kernel tests enter it to
// play the other domain (the back ends, the console daemon and the
// hypervisor) toward the front ends, on a machine that is no Xen guest.
//
// While the mode is on, `xen_domain_type` says what the test asked for;
// the store is an in-memory table of keys and values whose transactions
// the test can make fail with -EAGAIN; event channels are numbers bound to
// interrupts of the interrupt core, and a test signalling one runs the
// bound handler in the test's own context, as an interrupt (interrupts
// off, inside irq_enter and irq_exit); grants are recorded; the console
// I/O hypercall writes into a buffer the test reads; the HVM parameters
// are values the test sets; a yield to the hypervisor calls a function of
// the test's (the other side draining a ring).
//
// One test at a time uses the mode. Leaving it forgets the store, the
// grants and the channels and puts the services back outside Xen.
#pragma once

#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>

struct xen_test_config {
	enum xen_domain type;
	bool pv_devices;
	bool initial_domain;
};

extern "C" {
void xen_test_enter(const struct xen_test_config *config);
void xen_test_leave(void);
bool xen_test_mode(void);

// The store: 0 or -ENOENT, -ENOSPC, -ENAMETOOLONG.
int xen_test_store_write(const char *path, const char *value);
int xen_test_store_read(const char *path, char *buf, size_t size);
bool xen_test_store_has(const char *path);
// The next `count` transaction ends answer -EAGAIN (their writes are
// dropped); the next `count` store writes fail with error.
void xen_test_store_conflicts(unsigned int count);
void xen_test_store_fail_writes(unsigned int count, int error);
unsigned int xen_test_transactions_retried(void);

// A device of `type` at `nodename` whose back end is `otherend` (its
// "state" key starts as Initialising); a matching front end is probed.
// The device, or an error pointer.
struct xenbus_device *xen_test_add_device(const char *type, const char *nodename, const char *otherend);
void xen_test_remove_device(struct xenbus_device *dev);
// The back end publishes a new state and the front end is told.
void xen_test_backend_state(struct xenbus_device *dev, enum xenbus_state state);
// The domain resumed: the bound driver's resume runs; its result.
int xen_test_resume(struct xenbus_device *dev);

// Event channels: the other side signals `port` (the bound handler runs
// now, as an interrupt; false when nothing is bound), how often this side
// signalled it, and whether it is allocated.
bool xen_test_evtchn_signal(int port);
unsigned int xen_test_evtchn_notifications(int port);
bool xen_test_evtchn_allocated(int port);
int xen_test_evtchn_irq(int port);
// How often a front end freed a channel that was closed already or bound
// to an interrupt (a number that may by then be another's channel).
unsigned int xen_test_evtchn_stray_frees(void);
// A channel the hypervisor hands out (a console's, a virtual interrupt's).
int xen_test_evtchn_open(void);

// Grants: whether `ref` is granted, and to which frame, how.
bool xen_test_grant(int ref, domid_t *domid, unsigned long *frame, bool *readonly);
unsigned int xen_test_grants_active(void);

// The hypervisor's console: what the console I/O hypercall wrote (a
// buffer of the last 4096 bytes, with the count of all), and input it
// returns to reads.
// Copies the last min(count, size) bytes written, oldest first, into buf;
// the count of all bytes written.
size_t xen_test_console_output(char *buf, size_t size);
void xen_test_console_clear(void);
void xen_test_console_input(const char *bytes, size_t count);
// Whether the console I/O hypercall answers -ENOSYS (as an HVM
// hypervisor may).
void xen_test_console_io_enosys(bool on);

// HVM parameters read by hvm_get_parameter; error makes the read fail.
void xen_test_set_hvm_param(int idx, u64 value, int error);

// HVM parameters, console and yields are the stand-in hypervisor's
// (varno/xen_standin.h); on a boot without the stand-in the test mode
// fills the hypercall page for the test and puts the image's form back
// when the test leaves.

// Called at each yield to the hypervisor, with data.
void xen_test_on_yield(void (*fn)(void *data), void *data);
unsigned int xen_test_yields(void);
}

// A key of the store, dir/node: whether it holds expected; its value as
// a number (-1 when it is absent).
static inline bool xen_test_store_is(const char *dir, const char *node, const char *expected)
{
	char path[96], value[128];
	snprintf(path, sizeof(path), "%s/%s", dir, node);
	return !xen_test_store_read(path, value, sizeof(value)) && !strcmp(value, expected);
}

static inline long xen_test_store_number(const char *dir, const char *node)
{
	char path[96], value[128];
	snprintf(path, sizeof(path), "%s/%s", dir, node);
	if (xen_test_store_read(path, value, sizeof(value)))
		return -1;
	long n = -1;
	sscanf(value, "%ld", &n);
	return n;
}

// The mode for a scope.
class XenTestScope {
public:
	[[nodiscard]] explicit XenTestScope(const struct xen_test_config &config) { xen_test_enter(&config); }
	~XenTestScope() { xen_test_leave(); }
	XenTestScope(const XenTestScope &) = delete;
	XenTestScope &operator=(const XenTestScope &) = delete;
};

// The services' own resets, run by xen_test_enter and xen_test_leave
// (config null: back outside Xen).
extern "C" {
void xen_test_reset_hypervisor(const struct xen_test_config *config);
void xen_test_reset_events(void);
void xen_test_reset_grants(void);
void xen_test_reset_store(void);
struct start_info *xen_test_start_info(void);
}
