// The store client: requests and their replies over the rings, the store
// operations built on them, transactions, watches and their delivery, and
// the quiescing of the client around a save or migration.
//
// One request is in flight at a time: request_mutex is held from writing
// a request until its reply is taken, and replies are matched to requests
// by order alone. The "xenbus" thread reads every message off the
// response ring: replies go to reply_list, watch events of registered
// watches to watch_events, from which the "xenwatch" thread runs their
// callbacks one at a time, in arrival order.
//
// Lock order: transaction_mutex, watch_mutex, request_mutex,
// response_mutex (suspend takes them all in this order); watches_lock
// before watch_events_lock (the reader thread).
#define pr_fmt(fmt) "xenbus: " fmt

#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

#include "xenbus_comms.h"

using namespace xs_wire_rules;

namespace {

// Allocations of the request paths and of the reader's messages: no I/O
// (the store may be needed to write pages out) and from the reserves.
constexpr gfp_t XS_GFP = gfp_t{GFP_NOIO} | GFP_HIGH;

// One message off the response ring.
struct xs_stored_msg {
	struct list_head list;
	struct xsd_sockmsg hdr;
	union {
		struct {
			char *body; // the payload, NUL-terminated
		} reply;
		struct {
			struct xenbus_watch *handle;
			const char **vec; // one allocation: the pointers, then the strings
			unsigned int vec_size;
		} watch;
	} u;
};

struct xs_handle {
	struct list_head reply_list; // under reply_lock, oldest first
	spinlock_t reply_lock;
	wait_queue_head_t reply_waitq;
	// Held from writing a request until its reply is taken.
	struct mutex request_mutex;
	// Held by the reader thread while it pulls one message off the ring.
	struct mutex response_mutex;
	// Protects the transaction count against new transactions in suspend.
	struct mutex transaction_mutex;
	atomic_t transaction_count;
	wait_queue_head_t transaction_wq;
	// Shared by watch registration and removal, exclusive in suspend.
	struct rw_semaphore watch_mutex;
};

constinit xs_handle xs_state = {
	LIST_HEAD_INIT(xs_state.reply_list),
	__SPIN_LOCK_UNLOCKED(xs_state.reply_lock),
	__WAIT_QUEUE_HEAD_INITIALIZER(xs_state.reply_waitq),
	__MUTEX_INITIALIZER(xs_state.request_mutex),
	__MUTEX_INITIALIZER(xs_state.response_mutex),
	__MUTEX_INITIALIZER(xs_state.transaction_mutex),
	ATOMIC_INIT(0),
	__WAIT_QUEUE_HEAD_INITIALIZER(xs_state.transaction_wq),
	__RWSEM_INITIALIZER(xs_state.watch_mutex),
};

constinit LIST_HEAD(watches); // under watches_lock
constinit DEFINE_SPINLOCK(watches_lock);
constinit LIST_HEAD(watch_events); // under watch_events_lock, oldest first
constinit DEFINE_SPINLOCK(watch_events_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(watch_events_waitq);
// Held while a watch callback runs.
constinit DEFINE_MUTEX(xenwatch_mutex);
constinit pid_t xenwatch_pid;

constinit BLOCKING_NOTIFIER_HEAD(xenstore_chain);

// One buffer of a request's payload.
struct xs_buf {
	const void *base;
	size_t len;
};

// Whether a reply can still come: a store in another domain always
// answers; one of this domain's own stops with the system.
bool xenbus_ok()
{
	switch (xen_store_domain_type) {
	case XS_PV:
	case XS_HVM:
		return true;
	case XS_LOCAL:
		return system_state != SYSTEM_HALT && system_state != SYSTEM_POWER_OFF &&
		       system_state != SYSTEM_RESTART;
	case XS_UNKNOWN:
		break;
	}
	return false;
}

xs_stored_msg *take_reply()
{
	SpinLockGuard guard(xs_state.reply_lock);
	if (list_empty(&xs_state.reply_list))
		return nullptr;
	auto *msg = list_first_entry(&xs_state.reply_list, xs_stored_msg, list);
	list_del(&msg->list);
	return msg;
}

bool reply_waiting()
{
	SpinLockGuard guard(xs_state.reply_lock);
	return !list_empty(&xs_state.reply_list);
}

// The oldest stored reply's body, type and length; -EIO when the store can
// no longer answer. Called with request_mutex held.
char *read_reply(u32 *type, u32 *len)
{
	lockdep_assert_held(&xs_state.request_mutex);
	for (;;) {
		if (xs_stored_msg *msg = take_reply()) {
			*type = msg->hdr.type;
			*len = msg->hdr.len;
			char *body = msg->u.reply.body;
			kfree(msg);
			return body;
		}
		if (!xenbus_ok())
			return static_cast<char *>(ERR_PTR(-EIO));
		wait_event_timeout(xs_state.reply_waitq, reply_waiting(), msecs_to_jiffies(500));
	}
}

// The errno a failed request's reply names.
int get_error(const char *body)
{
	if (const int errnum = error_number(body))
		return errnum;
	pr_warn("xen store gave: unknown error %s\n", body);
	return EINVAL;
}

void *xs_talkv(struct xenbus_transaction t, enum xsd_sockmsg_type type, const xs_buf *bufs, unsigned int count,
	       unsigned int *len)
{
	u32 total = 0;
	for (unsigned int i = 0; i < count; i++)
		total += static_cast<u32>(bufs[i].len);
	u8 header[sizeof(xsd_sockmsg)];
	encode_header(header, {type, 0, t.id, total});

	u32 reply_type = 0, reply_len = 0;
	char *reply;
	{
		MutexGuard guard(xs_state.request_mutex);
		if (int err = xb_write(header, sizeof(header)))
			return ERR_PTR(err);
		for (unsigned int i = 0; i < count; i++)
			if (int err = xb_write(bufs[i].base, static_cast<unsigned int>(bufs[i].len)))
				return ERR_PTR(err);
		reply = read_reply(&reply_type, &reply_len);
	}
	if (IS_ERR(reply))
		return reply;
	if (reply_type == XS_ERROR) {
		const int err = get_error(reply);
		kfree(reply);
		return ERR_PTR(-err);
	}
	if (reply_type != type) {
		static DEFINE_RATELIMIT_STATE(unexpected, 1250, 10);
		if (__ratelimit(&unexpected))
			pr_warn("unexpected type [%d], expected [%d]\n", static_cast<int>(reply_type),
				static_cast<int>(type));
		kfree(reply);
		return ERR_PTR(-EINVAL);
	}
	if (len)
		*len = reply_len;
	return reply;
}

// One NUL-terminated string as the whole payload.
void *xs_single(struct xenbus_transaction t, enum xsd_sockmsg_type type, const char *string, unsigned int *len)
{
	const xs_buf buf = {string, strlen(string) + 1};
	return xs_talkv(t, type, &buf, 1, len);
}

// A reply whose body is not wanted: 0 or its error.
int xs_error(void *reply)
{
	if (IS_ERR(reply))
		return static_cast<int>(PTR_ERR(reply));
	kfree(reply);
	return 0;
}

// "dir/node", or dir for an empty node; null without memory.
char *join(const char *dir, const char *node)
{
	auto *path = static_cast<char *>(kmalloc(join_length(dir, node) + 1, XS_GFP));
	if (path)
		join_path(path, dir, node);
	return path;
}

// The strings of a body as one allocation: the pointers, then the
// strings. Frees the body; an error pointer without memory.
const char **split(char *strings, unsigned int len, unsigned int *num)
{
	*num = count_strings(strings, len);
	auto *vec = static_cast<const char **>(kmalloc(*num * sizeof(char *) + len + 1, XS_GFP));
	if (!vec) {
		kfree(strings);
		return static_cast<const char **>(ERR_PTR(-ENOMEM));
	}
	char *copy = reinterpret_cast<char *>(vec + *num);
	memcpy(copy, strings, len);
	kfree(strings);
	split_strings(copy, len, vec);
	return vec;
}

int xs_watch(const char *path, const char *token)
{
	const xs_buf bufs[] = {{path, strlen(path) + 1}, {token, strlen(token) + 1}};
	return xs_error(xs_talkv(XBT_NIL, XS_WATCH, bufs, 2, nullptr));
}

int xs_unwatch(const char *path, const char *token)
{
	const xs_buf bufs[] = {{path, strlen(path) + 1}, {token, strlen(token) + 1}};
	return xs_error(xs_talkv(XBT_NIL, XS_UNWATCH, bufs, 2, nullptr));
}

// The registered watch a token names; only a record in `watches` matches.
struct xenbus_watch *find_watch_locked(const char *token)
{
	lockdep_assert_held(&watches_lock);
	unsigned long address;
	if (!parse_token(token, &address))
		return nullptr;
	struct xenbus_watch *watch;
	list_for_each_entry(watch, &watches, list)
		if (reinterpret_cast<unsigned long>(watch) == address)
			return watch;
	return nullptr;
}

void watch_token(char (&token)[TOKEN_SIZE], const struct xenbus_watch *watch)
{
	format_token(token, reinterpret_cast<unsigned long>(watch));
}

void transaction_ended()
{
	if (atomic_dec_and_test(&xs_state.transaction_count))
		wake_up(&xs_state.transaction_wq);
}

void transaction_starting()
{
	MutexGuard guard(xs_state.transaction_mutex);
	atomic_inc(&xs_state.transaction_count);
}

// The reader thread's queueing of one complete message.
void store_message(xs_stored_msg *msg, char *body)
{
	if (msg->hdr.type != XS_WATCH_EVENT) {
		msg->u.reply.body = body;
		SpinLockGuard guard(xs_state.reply_lock);
		list_add_tail(&msg->list, &xs_state.reply_list);
		wake_up(&xs_state.reply_waitq);
		return;
	}
	// An event needs a path and a token among the strings it sent;
	// bytes after the last NUL belong to no string.
	unsigned int count;
	const char **vec = split(body, msg->hdr.len, &count);
	if (IS_ERR(vec)) {
		kfree(msg);
		return;
	}
	if (count < 2) {
		kfree(vec);
		kfree(msg);
		return;
	}
	msg->u.watch.vec = vec;
	msg->u.watch.vec_size = count;
	SpinLockGuard guard(watches_lock);
	msg->u.watch.handle = find_watch_locked(vec[XS_WATCH_TOKEN]);
	if (!msg->u.watch.handle) {
		kfree(vec);
		kfree(msg);
		return;
	}
	SpinLockGuard events(watch_events_lock);
	list_add_tail(&msg->list, &watch_events);
	wake_up(&watch_events_waitq);
}

// Reads the payload a refused message still holds, so that the next
// message starts where the store wrote it.
int skip_payload(u32 len)
{
	char scratch[64];
	while (len) {
		const u32 n = len < sizeof(scratch) ? len : static_cast<u32>(sizeof(scratch));
		if (int err = xb_read(scratch, n))
			return err;
		len -= n;
	}
	return 0;
}

// A reply the reader could not take is answered to its requester as the
// error, so that the request does not wait for a reply that never comes.
void store_refused_reply(const xsd_sockmsg &hdr, int err)
{
	if (hdr.type == XS_WATCH_EVENT)
		return;
	auto *msg = static_cast<xs_stored_msg *>(kzalloc(sizeof(xs_stored_msg), XS_GFP));
	const char *name = error_name(-err);
	char *body = static_cast<char *>(kmalloc(strlen(name) + 1, XS_GFP));
	if (!msg || !body) {
		kfree(msg);
		kfree(body);
		return;
	}
	strcpy(body, name);
	msg->hdr = {XS_ERROR, hdr.req_id, hdr.tx_id, static_cast<u32>(strlen(name) + 1)};
	store_message(msg, body);
}

// One message off the ring; response_mutex held.
int read_message_locked()
{
	lockdep_assert_held(&xs_state.response_mutex);
	u8 header[sizeof(xsd_sockmsg)];
	if (int err = xb_read(header, sizeof(header)))
		return err;
	const xsd_sockmsg hdr = decode_header(header);
	int refused = 0;
	if (hdr.len > XENSTORE_PAYLOAD_MAX)
		refused = -EINVAL;
	auto *msg = refused ? nullptr : static_cast<xs_stored_msg *>(kzalloc(sizeof(xs_stored_msg), XS_GFP));
	char *body = msg ? static_cast<char *>(kmalloc(hdr.len + 1, XS_GFP)) : nullptr;
	if (!refused && !body)
		refused = -ENOMEM;
	if (refused) {
		kfree(msg);
		if (int err = skip_payload(hdr.len))
			return err;
		store_refused_reply(hdr, refused);
		return refused;
	}
	msg->hdr = hdr;
	if (int err = xb_read(body, hdr.len)) {
		kfree(body);
		kfree(msg);
		return err;
	}
	body[hdr.len] = '\0';
	store_message(msg, body);
	return 0;
}

int process_msg()
{
	for (;;) {
		if (int err = wait_event_interruptible(xb_waitq, xb_data_to_read() || kthread_should_stop()))
			return err;
		if (kthread_should_stop())
			return 0;
		MutexGuard guard(xs_state.response_mutex);
		// A suspend may have taken the data meanwhile.
		if (xb_data_to_read())
			return read_message_locked();
	}
}

int xenbus_thread(void *)
{
	while (!kthread_should_stop()) {
		if (int err = process_msg())
			pr_warn("error %d while reading message\n", err);
	}
	return 0;
}

bool watch_event_waiting()
{
	SpinLockGuard guard(watch_events_lock);
	return !list_empty(&watch_events);
}

int xenwatch_thread(void *)
{
	while (!kthread_should_stop()) {
		if (wait_event_interruptible(watch_events_waitq, watch_event_waiting() || kthread_should_stop()))
			continue;
		MutexGuard guard(xenwatch_mutex);
		xs_stored_msg *msg = nullptr;
		{
			SpinLockGuard events(watch_events_lock);
			if (!list_empty(&watch_events)) {
				msg = list_first_entry(&watch_events, xs_stored_msg, list);
				list_del(&msg->list);
			}
		}
		if (!msg)
			continue;
		struct xenbus_watch *watch = msg->u.watch.handle;
		watch->callback(watch, msg->u.watch.vec, msg->u.watch.vec_size);
		kfree(msg->u.watch.vec);
		kfree(msg);
	}
	return 0;
}

// The hypervisor's major version, from the CPUID leaf after its
// signature leaf; 0 when no Xen signature is found.
unsigned int xen_major_version()
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax, ebx, ecx, edx;
		cpuid(base, &eax, &ebx, &ecx, &edx);
		char signature[13];
		memcpy(signature, &ebx, 4);
		memcpy(signature + 4, &ecx, 4);
		memcpy(signature + 8, &edx, 4);
		signature[12] = '\0';
		if (!strcmp(signature, "XenVMMXenVMM") && eax - base >= 2)
			return cpuid_eax(base + 1) >> 16;
	}
	return 0;
}

// A store left with watches of an earlier kernel forgets them.
void xs_reset_watches()
{
	if (!xen_hvm_domain() || xen_initial_domain() || xen_major_version() < 4)
		return;
	int supported = 0;
	const int n = xenbus_scanf(XBT_NIL, "control", "platform-feature-xs_reset_watches", "%d", &supported);
	if (n != 1 || !supported)
		return;
	const int err = xs_error(xs_single(XBT_NIL, XS_RESET_WATCHES, "", nullptr));
	if (err && err != -EEXIST)
		pr_warn("xs_reset_watches failed: %d\n", err);
}

} // namespace

extern "C" {

char **xenbus_directory(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *num)
{
	char *path = join(dir, node);
	if (!path)
		return static_cast<char **>(ERR_PTR(-ENOMEM));
	unsigned int len = 0;
	auto *strings = static_cast<char *>(xs_single(t, XS_DIRECTORY, path, &len));
	kfree(path);
	if (IS_ERR(strings))
		return reinterpret_cast<char **>(strings);
	return const_cast<char **>(split(strings, len, num));
}
EXPORT_SYMBOL_GPL(xenbus_directory);

int xenbus_exists(struct xenbus_transaction t, const char *dir, const char *node)
{
	unsigned int num;
	char **entries = xenbus_directory(t, dir, node, &num);
	if (IS_ERR(entries))
		return 0;
	kfree(entries);
	return 1;
}
EXPORT_SYMBOL_GPL(xenbus_exists);

void *xenbus_read(struct xenbus_transaction t, const char *dir, const char *node, unsigned int *len)
{
	char *path = join(dir, node);
	if (!path)
		return ERR_PTR(-ENOMEM);
	void *value = xs_single(t, XS_READ, path, len);
	kfree(path);
	return value;
}
EXPORT_SYMBOL_GPL(xenbus_read);

int xenbus_write(struct xenbus_transaction t, const char *dir, const char *node, const char *string)
{
	char *path = join(dir, node);
	if (!path)
		return -ENOMEM;
	const xs_buf bufs[] = {{path, strlen(path) + 1}, {string, strlen(string)}};
	const int err = xs_error(xs_talkv(t, XS_WRITE, bufs, 2, nullptr));
	kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_write);

int xenbus_mkdir(struct xenbus_transaction t, const char *dir, const char *node)
{
	char *path = join(dir, node);
	if (!path)
		return -ENOMEM;
	const int err = xs_error(xs_single(t, XS_MKDIR, path, nullptr));
	kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_mkdir);

int xenbus_rm(struct xenbus_transaction t, const char *dir, const char *node)
{
	char *path = join(dir, node);
	if (!path)
		return -ENOMEM;
	const int err = xs_error(xs_single(t, XS_RM, path, nullptr));
	kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_rm);

int xenbus_transaction_start(struct xenbus_transaction *t)
{
	transaction_starting();
	auto *id = static_cast<char *>(xs_single(XBT_NIL, XS_TRANSACTION_START, "", nullptr));
	if (IS_ERR(id)) {
		transaction_ended();
		return static_cast<int>(PTR_ERR(id));
	}
	t->id = static_cast<u32>(simple_strtoul(id, nullptr, 0));
	kfree(id);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_transaction_start);

int xenbus_transaction_end(struct xenbus_transaction t, int abort)
{
	const int err = xs_error(xs_single(t, XS_TRANSACTION_END, abort ? "F" : "T", nullptr));
	transaction_ended();
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_transaction_end);

int xenbus_scanf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
	auto *value = static_cast<char *>(xenbus_read(t, dir, node, nullptr));
	if (IS_ERR(value))
		return static_cast<int>(PTR_ERR(value));
	va_list ap;
	va_start(ap, fmt);
	const int n = vsscanf(value, fmt, ap);
	va_end(ap);
	kfree(value);
	return n > 0 ? n : -ERANGE;
}
EXPORT_SYMBOL_GPL(xenbus_scanf);

int xenbus_printf(struct xenbus_transaction t, const char *dir, const char *node, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *value = kvasprintf(XS_GFP, fmt, ap);
	va_end(ap);
	if (!value)
		return -ENOMEM;
	const int err = xenbus_write(t, dir, node, value);
	kfree(value);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_printf);

int xenbus_gather(struct xenbus_transaction t, const char *dir, ...)
{
	va_list ap;
	va_start(ap, dir);
	int err = 0;
	while (const char *name = va_arg(ap, const char *)) {
		const char *fmt = va_arg(ap, const char *);
		void *result = va_arg(ap, void *);
		auto *value = static_cast<char *>(xenbus_read(t, dir, name, nullptr));
		if (IS_ERR(value)) {
			err = static_cast<int>(PTR_ERR(value));
			break;
		}
		if (!fmt) {
			*static_cast<char **>(result) = value;
			continue;
		}
		const int n = sscanf(value, fmt, result);
		kfree(value);
		if (n == 0) {
			err = -EINVAL;
			break;
		}
	}
	va_end(ap);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_gather);

int register_xenbus_watch(struct xenbus_watch *watch)
{
	char token[TOKEN_SIZE];
	watch_token(token, watch);
	ReadSemGuard guard(xs_state.watch_mutex);
	{
		SpinLockGuard lock(watches_lock);
		BUG_ON(find_watch_locked(token));
		list_add(&watch->list, &watches);
	}
	const int err = xs_watch(watch->node, token);
	if (err) {
		SpinLockGuard lock(watches_lock);
		list_del(&watch->list);
	}
	return err;
}
EXPORT_SYMBOL_GPL(register_xenbus_watch);

void unregister_xenbus_watch(struct xenbus_watch *watch)
{
	char token[TOKEN_SIZE];
	watch_token(token, watch);
	{
		ReadSemGuard guard(xs_state.watch_mutex);
		{
			SpinLockGuard lock(watches_lock);
			BUG_ON(!find_watch_locked(token));
			list_del(&watch->list);
		}
		if (int err = xs_unwatch(watch->node, token))
			pr_warn("Failed to release watch %s: %i\n", watch->node, err);
	}
	// A callback of this watch in progress is waited out, unless it is
	// the caller itself.
	MutexGuard callback(DeferLock{});
	if (current->pid != xenwatch_pid)
		callback.lock(xenwatch_mutex);
	SpinLockGuard events(watch_events_lock);
	xs_stored_msg *msg, *tmp;
	list_for_each_entry_safe(msg, tmp, &watch_events, list) {
		if (msg->u.watch.handle != watch)
			continue;
		list_del(&msg->list);
		kfree(msg->u.watch.vec);
		kfree(msg);
	}
}
EXPORT_SYMBOL_GPL(unregister_xenbus_watch);

void *xenbus_dev_request_and_reply(struct xsd_sockmsg *msg)
{
	const u32 request_type = msg->type;
	if (request_type == XS_TRANSACTION_START)
		transaction_starting();
	void *reply;
	{
		MutexGuard guard(xs_state.request_mutex);
		if (int err = xb_write(msg, static_cast<unsigned int>(sizeof(*msg) + msg->len))) {
			msg->type = XS_ERROR;
			reply = ERR_PTR(err);
		} else {
			reply = read_reply(&msg->type, &msg->len);
		}
	}
	if (msg->type == XS_TRANSACTION_END ||
	    (request_type == XS_TRANSACTION_START && (IS_ERR(reply) || msg->type == XS_ERROR)))
		transaction_ended();
	return reply;
}
EXPORT_SYMBOL(xenbus_dev_request_and_reply);

int register_xenstore_notifier(struct notifier_block *nb)
{
	if (READ_ONCE(xenstored_ready) > 0)
		return nb->notifier_call(nb, 0, nullptr);
	blocking_notifier_chain_register(&xenstore_chain, nb);
	return 0;
}
EXPORT_SYMBOL_GPL(register_xenstore_notifier);

void unregister_xenstore_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&xenstore_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_xenstore_notifier);

void xenbus_probe(struct work_struct *)
{
	WRITE_ONCE(xenstored_ready, 1);
	blocking_notifier_call_chain(&xenstore_chain, 0, nullptr);
}
EXPORT_SYMBOL_GPL(xenbus_probe);

// Suspend holds every lock of the client, in order, until xs_resume or
// xs_suspend_cancel lets them go: no transaction, watch change, request
// or ring read can start in between.
void xs_suspend(void)
{
	mutex_lock(&xs_state.transaction_mutex); // released by xs_resume or xs_suspend_cancel
	wait_event(xs_state.transaction_wq, atomic_read(&xs_state.transaction_count) == 0);
	down_write(&xs_state.watch_mutex);	   // released by xs_resume or xs_suspend_cancel
	mutex_lock(&xs_state.request_mutex);	   // released by xs_resume or xs_suspend_cancel
	mutex_lock(&xs_state.response_mutex);	   // released by xs_resume or xs_suspend_cancel
}
EXPORT_SYMBOL_GPL(xs_suspend);

void xs_resume(void)
{
	xb_init_comms();
	mutex_unlock(&xs_state.response_mutex);	   // taken by xs_suspend
	mutex_unlock(&xs_state.request_mutex);	   // taken by xs_suspend
	mutex_unlock(&xs_state.transaction_mutex); // taken by xs_suspend
	// The store forgot the watches: set them again (results ignored).
	struct xenbus_watch *watch;
	list_for_each_entry(watch, &watches, list) {
		char token[TOKEN_SIZE];
		watch_token(token, watch);
		xs_watch(watch->node, token);
	}
	up_write(&xs_state.watch_mutex);	   // taken by xs_suspend
}
EXPORT_SYMBOL_GPL(xs_resume);

void xs_suspend_cancel(void)
{
	mutex_unlock(&xs_state.response_mutex);	   // taken by xs_suspend
	mutex_unlock(&xs_state.request_mutex);	   // taken by xs_suspend
	up_write(&xs_state.watch_mutex);	   // taken by xs_suspend
	mutex_unlock(&xs_state.transaction_mutex); // taken by xs_suspend
}
EXPORT_SYMBOL_GPL(xs_suspend_cancel);

int xs_init(void)
{
	if (int err = xb_init_comms())
		return err;
	struct task_struct *task = kthread_run(xenwatch_thread, nullptr, "xenwatch");
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	xenwatch_pid = task->pid;
	task = kthread_run(xenbus_thread, nullptr, "xenbus");
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	xs_reset_watches();
	return 0;
}

} // extern "C"
