// The hypervisor console: a console and tty driver ("hvc", major 229) over
// the character channels a hypervisor offers, parameterised by a back end's
// table of operations. A back end announces a terminal early with
// hvc_instantiate (the kernel console only) and fully with hvc_alloc (a
// tty line "hvcN"); the khvcd thread polls every terminal for input and
// waiting output, or the back end's interrupt runs the poll.
//
// Lock order: hvc_structs_lock before a terminal's lock; the console lock
// before a terminal's lock.
#pragma once

#include <uapi/varno/winsize.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/tty_port.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct hvc_struct;

// A back end's operations. get_chars and put_chars are required; any other
// member may be null.
struct hv_ops {
	// Bytes read (0: none), -EAGAIN (try later; the buffer may be too
	// small), -EPIPE (the far end disconnected: the tty is hung up) or
	// another negative error.
	int (*get_chars)(u32 vtermno, char *buf, int count);
	// Bytes accepted (maybe fewer than count), 0 or -EAGAIN (nothing
	// accepted now), or another negative error (the output is thrown
	// away).
	int (*put_chars)(u32 vtermno, const char *buf, int count);
	// First open: 0, or an error that fails the open.
	int (*notifier_add)(struct hvc_struct *hp, int data);
	// Last close.
	void (*notifier_del)(struct hvc_struct *hp, int data);
	// Hangup.
	void (*notifier_hangup)(struct hvc_struct *hp, int data);
	// Modem-line state.
	int (*tiocmget)(struct hvc_struct *hp);
	int (*tiocmset)(struct hvc_struct *hp, unsigned int set, unsigned int clear);
	// Raise (1) or drop (0) DTR and RTS.
	void (*dtr_rts)(struct hvc_struct *hp, int raise);
};

// One terminal. Its port's reference count owns the record: hvc_alloc
// holds one reference, every installed tty another; the last one frees it.
struct hvc_struct {
	struct tty_port port;
	// Guards outbuf, n_outbuf, do_wakeup, ws and the back-end calls of the
	// tty and the poll; taken with interrupts saved (an interrupt-driven
	// back end polls from its handler).
	spinlock_t lock;
	// The tty index; also the console slot when below 16.
	int index;
	// Writers should be woken; lock.
	int do_wakeup;
	// The output buffer, allocated behind the record; lock.
	char *outbuf;
	int outbuf_size;
	// Bytes waiting in outbuf; lock.
	int n_outbuf;
	// The terminal number the back end knows the channel by.
	u32 vtermno;
	const struct hv_ops *ops;
	// The back end is interrupt driven (notifier_add_irq requested it).
	int irq_requested;
	// Passed to the notifier operations: the interrupt number for an
	// interrupt-driven back end.
	int data;
	// The window size the resize work applies; lock.
	struct winsize ws;
	// Applies ws to the tty (on the system work queue).
	struct work_struct tty_resize;
	// Link in hvc_structs; hvc_structs_lock.
	struct list_head next;
};

extern "C" {
// Makes console slot index (0..15) usable by the kernel console before
// memory allocation works: 0, or -1 when the index is out of range, the
// slot is taken or a terminal with that index exists.
int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops);
// A terminal with a tty line, taking over the console slot instantiated
// with the same vtermno and ops, else the next free index; outbuf_size
// bytes of output buffer. An error pointer on failure.
struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size);
// Empties the terminal's console slot, drops hvc_alloc's reference and
// hangs up its tty if it has one. 0.
int hvc_remove(struct hvc_struct *hp);
// One poll pass over a terminal: HVC_POLL_READ and HVC_POLL_WRITE say
// what to poll again for.
int hvc_poll(struct hvc_struct *hp);
// Wakes the polling thread for a pass at once.
void hvc_kick(void);
// Stores ws and queues the resize work; the caller holds hp->lock.
void __hvc_resize(struct hvc_struct *hp, struct winsize ws);

// The notifier operations of an interrupt-driven back end; the interrupt
// number is the terminal's data, 0 meaning polled.
int notifier_add_irq(struct hvc_struct *hp, int irq);
void notifier_del_irq(struct hvc_struct *hp, int irq);
void notifier_hangup_irq(struct hvc_struct *hp, int irq);
}

// hvc_poll's mask.
inline constexpr int HVC_POLL_READ = 0x1;
inline constexpr int HVC_POLL_WRITE = 0x2;

// The tty driver's device major.
inline constexpr int HVC_MAJOR = 229;
