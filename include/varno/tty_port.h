// Tty ports: the long-lived object behind a terminal line. A port exists
// while its hardware line exists; a tty_struct only while the line is
// open. The port owns the flip buffers, the open count, the open and
// close wait queues, the modem-line hooks and an optional transmit page.
#pragma once

#include <varno/kref.h>
#include <varno/mutex.h>
#include <varno/spinlock_types.h>
#include <varno/tty_buffer.h>
#include <varno/types.h>
#include <varno/wait.h>

struct attribute_group;
struct device;
struct file;
struct tty_driver;
struct tty_port;
struct tty_struct;

struct tty_port_operations {
	// Non-zero when the carrier is up.
	int (*carrier_raised)(struct tty_port *port);
	// Raise (1) or lower (0) DTR and RTS.
	void (*dtr_rts)(struct tty_port *port, int raise);
	// Last close or hangup; called with port->mutex held.
	void (*shutdown)(struct tty_port *port);
	// First open; called with port->mutex held. 0 or a negative error.
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	// Frees the port at its last reference; without it the port is freed
	// as an ordinary allocation.
	void (*destruct)(struct tty_port *port);
};

struct tty_port {
	// First member: the flip buffers' work item leads back to the port.
	struct tty_bufhead buf;
	// The open tty, a counted reference; lock.
	struct tty_struct *tty;
	// The tty the flip-buffer worker serves: set when the tty is made and
	// cleared at its final release; no reference.
	struct tty_struct *itty;
	const struct tty_port_operations *ops;
	// Over tty, count, blocked_open and the open/close flag changes;
	// taken with interrupts saved.
	spinlock_t lock;
	// Openers waiting for carrier; lock.
	int blocked_open;
	// Opens, not counting hung-up files and blocked openers; lock.
	int count;
	wait_queue_head_t open_wait;     // openers waiting for carrier
	wait_queue_head_t close_wait;    // openers waiting for a close to end
	wait_queue_head_t delta_msr_wait; // waiters for modem-status changes
	unsigned long flags;             // ASYNCB_* bits
	unsigned char console : 1;       // carries a console: never shut down
	unsigned char low_latency : 1;
	// Serialises activation and shutdown.
	struct mutex mutex;
	// Over xmit_buf.
	struct mutex buf_mutex;
	unsigned char *xmit_buf; // one page, optional
	// Jiffies to wait before letting blocked openers go after a close.
	unsigned int close_delay;
	// Jiffies allowed for output to drain on close (0: no limit;
	// ASYNC_CLOSING_WAIT_NONE: do not wait).
	unsigned int closing_wait;
	// Non-zero: an extra pause after draining, scaled by the speed.
	int drain_delay;
	struct kref kref;
};
static_assert(offsetof(struct tty_port, buf) == 0);

// Port flag bit numbers (also used by the serial core).
inline constexpr int ASYNCB_HUP_NOTIFY = 0;
inline constexpr int ASYNCB_CHECK_CD = 25;  // check carrier (cleared by CLOCAL)
inline constexpr int ASYNCB_CTS_FLOW = 26;  // hardware (CTS) flow control on
inline constexpr int ASYNCB_CLOSING = 27;
inline constexpr int ASYNCB_NORMAL_ACTIVE = 29;
inline constexpr int ASYNCB_SUSPENDED = 30;
inline constexpr int ASYNCB_INITIALIZED = 31;
inline constexpr unsigned long ASYNC_HUP_NOTIFY = 1UL << ASYNCB_HUP_NOTIFY;
inline constexpr unsigned long ASYNC_CHECK_CD = 1UL << ASYNCB_CHECK_CD;
inline constexpr unsigned long ASYNC_CTS_FLOW = 1UL << ASYNCB_CTS_FLOW;
inline constexpr unsigned long ASYNC_CLOSING = 1UL << ASYNCB_CLOSING;
inline constexpr unsigned long ASYNC_NORMAL_ACTIVE = 1UL << ASYNCB_NORMAL_ACTIVE;
inline constexpr unsigned long ASYNC_SUSPENDED = 1UL << ASYNCB_SUSPENDED;
inline constexpr unsigned long ASYNC_INITIALIZED = 1UL << ASYNCB_INITIALIZED;

// closing_wait value: do not wait for output on close.
inline constexpr unsigned int ASYNC_CLOSING_WAIT_NONE = 0xffff;
// closing_wait value: wait without limit.
inline constexpr unsigned int ASYNC_CLOSING_WAIT_INF = 0;
// Defaults, in jiffies: half a second, thirty seconds.
inline constexpr unsigned int TTY_PORT_CLOSE_DELAY = 125;
inline constexpr unsigned int TTY_PORT_CLOSING_WAIT = 7500;

extern "C" {
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
					struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned index, struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);

struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);

int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
// 1 when this is the last close and the caller must shut the hardware
// down, else 0.
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_hangup(struct tty_port *port);
}

static inline struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port)
		kref_get(&port->kref);
	return port;
}
