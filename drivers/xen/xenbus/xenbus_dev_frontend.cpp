// /dev/xen/xenbus: the store's own message format for privileged
// programs. A program writes request messages and reads replies and watch
// events; the kernel's single ring carries them. Watches are set here, in
// the kernel, on the program's behalf; every other request goes to the
// store as written, and its reply comes back unchanged (an XS_ERROR reply
// is a reply, not an error of the write).
//
// Lock order: msgbuffer_mutex, then reply_mutex.
#define pr_fmt(fmt) "xenbus_dev_frontend: " fmt

#include <uapi/varno/fcntl.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>

using namespace xs_wire_rules;

namespace {

constexpr u32 MESSAGE_BUFFER_SIZE = 4096;

struct xenbus_transaction_holder {
	struct list_head list;
	struct xenbus_transaction handle;
};

struct read_buffer {
	struct list_head list;
	unsigned int cons;
	unsigned int len;
	char msg[];
};

struct xenbus_file_priv {
	// Serialises writers; guards transactions, watches, len and u.
	struct mutex msgbuffer_mutex;
	struct list_head transactions;
	struct list_head watches;
	u32 len; // bytes of a partial message gathered
	union {
		struct xsd_sockmsg msg;
		char buffer[MESSAGE_BUFFER_SIZE];
	} u;
	// Guards read_buffers.
	struct mutex reply_mutex;
	struct list_head read_buffers;
	wait_queue_head_t read_waitq;
};

struct watch_adapter {
	struct list_head list; // in the file's watches
	struct xenbus_watch watch;
	struct xenbus_file_priv *dev_data;
	char *token;
};

// Appends len bytes as one buffer; -ENOMEM without memory. reply_mutex
// held.
int queue_reply_locked(struct list_head *queue, const void *data, unsigned int len)
{
	if (len == 0)
		return 0;
	auto *rb = static_cast<read_buffer *>(kmalloc(sizeof(read_buffer) + len, GFP_KERNEL));
	if (!rb)
		return -ENOMEM;
	rb->cons = 0;
	rb->len = len;
	memcpy(rb->msg, data, len);
	list_add_tail(&rb->list, queue);
	return 0;
}

void queue_cleanup(struct list_head *queue)
{
	while (!list_empty(queue)) {
		auto *rb = list_first_entry(queue, read_buffer, list);
		list_del(&rb->list);
		kfree(rb);
	}
}

// Queues a whole message, header and parts, or nothing; wakes readers.
int queue_message(struct xenbus_file_priv *u, const struct xsd_sockmsg &hdr, const void *const *parts,
		  const unsigned int *lens, unsigned int count)
{
	LIST_HEAD(staging);
	int err = queue_reply_locked(&staging, &hdr, sizeof(hdr));
	for (unsigned int i = 0; i < count && !err; i++)
		err = queue_reply_locked(&staging, parts[i], lens[i]);
	if (err) {
		queue_cleanup(&staging);
		return err;
	}
	MutexGuard guard(u->reply_mutex);
	list_splice_tail(&staging, &u->read_buffers);
	wake_up(&u->read_waitq);
	return 0;
}

void free_watch_adapter(watch_adapter *watch)
{
	kfree(const_cast<char *>(watch->watch.node));
	kfree(watch->token);
	kfree(watch);
}

void watch_fired(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	auto *adap = container_of(watch, watch_adapter, watch);
	// The changed path, the program's token, then any further strings.
	constexpr unsigned int MAX_PARTS = 8;
	const void *parts[MAX_PARTS];
	unsigned int lens[MAX_PARTS];
	unsigned int count = 0;
	u32 total = 0;
	for (unsigned int i = 0; i < len && count < MAX_PARTS; i++) {
		const char *s = i == XS_WATCH_TOKEN ? adap->token : vec[i];
		parts[count] = s;
		lens[count] = static_cast<unsigned int>(strlen(s) + 1);
		total += lens[count++];
	}
	const struct xsd_sockmsg hdr = {XS_WATCH_EVENT, 0, 0, total};
	queue_message(adap->dev_data, hdr, parts, lens, count);
}

// XS_WATCH and XS_UNWATCH, answered here with "OK".
int xenbus_write_watch(u32 msg_type, struct xenbus_file_priv *u)
{
	lockdep_assert_held(&u->msgbuffer_mutex);
	const char *path, *token;
	if (!watch_payload(u->u.buffer + sizeof(u->u.msg), u->u.msg.len, &path, &token))
		return -EILSEQ;
	if (msg_type == XS_WATCH) {
		auto *watch = static_cast<watch_adapter *>(kzalloc(sizeof(watch_adapter), GFP_KERNEL));
		char *node = watch ? kstrdup(path, GFP_KERNEL) : nullptr;
		char *tok = node ? kstrdup(token, GFP_KERNEL) : nullptr;
		if (!tok) {
			kfree(node);
			kfree(watch);
			return -ENOMEM;
		}
		watch->watch.node = node;
		watch->watch.callback = watch_fired;
		watch->token = tok;
		watch->dev_data = u;
		if (int err = register_xenbus_watch(&watch->watch)) {
			free_watch_adapter(watch);
			return err;
		}
		list_add(&watch->list, &u->watches);
	} else {
		watch_adapter *watch, *tmp;
		list_for_each_entry_safe(watch, tmp, &u->watches, list) {
			if (!strcmp(watch->token, token) && !strcmp(watch->watch.node, path)) {
				unregister_xenbus_watch(&watch->watch);
				list_del(&watch->list);
				free_watch_adapter(watch);
				break;
			}
		}
	}
	static const char reply[] = "OK";
	const struct xsd_sockmsg hdr = {msg_type, 0, 0, sizeof(reply)};
	const void *parts[] = {reply};
	const unsigned int lens[] = {sizeof(reply)};
	return queue_message(u, hdr, parts, lens, 1);
}

xenbus_transaction_holder *find_transaction(struct xenbus_file_priv *u, u32 tx_id)
{
	xenbus_transaction_holder *trans;
	list_for_each_entry(trans, &u->transactions, list)
		if (trans->handle.id == tx_id)
			return trans;
	return nullptr;
}

// Every other message goes to the store.
int xenbus_write_transaction(u32 msg_type, struct xenbus_file_priv *u)
{
	lockdep_assert_held(&u->msgbuffer_mutex);
	xenbus_transaction_holder *trans = nullptr;
	if (msg_type == XS_TRANSACTION_START) {
		trans = static_cast<xenbus_transaction_holder *>(kzalloc(sizeof(*trans), GFP_KERNEL));
		if (!trans)
			return -ENOMEM;
	} else if (msg_type == XS_TRANSACTION_END) {
		// Ending a transaction this file did not start would end
		// another's and upset the client's count of open ones.
		if (!find_transaction(u, u->u.msg.tx_id))
			return -ESRCH;
	}
	void *reply = xenbus_dev_request_and_reply(&u->u.msg);
	if (IS_ERR(reply)) {
		kfree(trans);
		return static_cast<int>(PTR_ERR(reply));
	}
	if (msg_type == XS_TRANSACTION_START) {
		if (u->u.msg.type == XS_TRANSACTION_START) {
			trans->handle.id = static_cast<u32>(simple_strtoul(static_cast<char *>(reply), nullptr, 0));
			list_add(&trans->list, &u->transactions);
		} else {
			kfree(trans);
		}
	} else if (u->u.msg.type == XS_TRANSACTION_END) {
		if (xenbus_transaction_holder *ended = find_transaction(u, u->u.msg.tx_id)) {
			list_del(&ended->list);
			kfree(ended);
		}
	}
	const void *parts[] = {reply};
	const unsigned int lens[] = {u->u.msg.len};
	const int err = queue_message(u, u->u.msg, parts, lens, 1);
	kfree(reply);
	return err;
}

ssize_t xenbus_file_write(struct file *filp, const char __user *ubuf, size_t len, loff_t *)
{
	auto *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	if (len == 0)
		return 0;
	MutexGuard guard(u->msgbuffer_mutex);
	if (len > MESSAGE_BUFFER_SIZE - u->len) {
		u->len = 0;
		return -EINVAL;
	}
	if (copy_from_user(u->u.buffer + u->len, ubuf, len))
		return -EFAULT;
	u->len += static_cast<u32>(len);
	switch (gather_step(u->len, reinterpret_cast<const u8 *>(u->u.buffer), MESSAGE_BUFFER_SIZE)) {
	case GatherStep::need_more:
		return static_cast<ssize_t>(len);
	case GatherStep::too_big:
		u->len = 0;
		return -E2BIG;
	case GatherStep::complete:
		break;
	}
	const u32 msg_type = u->u.msg.type;
	const int err = msg_type == XS_WATCH || msg_type == XS_UNWATCH ? xenbus_write_watch(msg_type, u)
									: xenbus_write_transaction(msg_type, u);
	u->len = 0;
	return err ? err : static_cast<ssize_t>(len);
}

bool reply_queued(struct xenbus_file_priv *u)
{
	MutexGuard guard(u->reply_mutex);
	return !list_empty(&u->read_buffers);
}

ssize_t xenbus_file_read(struct file *filp, char __user *ubuf, size_t len, loff_t *)
{
	auto *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	if (len == 0)
		return 0;
	for (;;) {
		{
			MutexGuard guard(u->reply_mutex);
			if (!list_empty(&u->read_buffers)) {
				size_t copied = 0;
				while (copied < len && !list_empty(&u->read_buffers)) {
					auto *rb = list_first_entry(&u->read_buffers, read_buffer, list);
					const size_t n = min(len - copied, static_cast<size_t>(rb->len - rb->cons));
					if (copy_to_user(ubuf + copied, rb->msg + rb->cons, n))
						return copied ? static_cast<ssize_t>(copied) : -EFAULT;
					copied += n;
					rb->cons += static_cast<unsigned int>(n);
					if (rb->cons == rb->len) {
						list_del(&rb->list);
						kfree(rb);
					}
				}
				return static_cast<ssize_t>(copied);
			}
		}
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (int err = wait_event_interruptible(u->read_waitq, reply_queued(u)))
			return err;
	}
}

unsigned int xenbus_file_poll(struct file *filp, poll_table *wait)
{
	auto *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	poll_wait(filp, &u->read_waitq, wait);
	return reply_queued(u) ? POLLIN | POLLRDNORM : 0;
}

int xenbus_file_open(struct inode *inode, struct file *filp)
{
	if (xen_store_evtchn == 0)
		return -ENOENT;
	if (int err = nonseekable_open(inode, filp))
		return err;
	auto *u = static_cast<struct xenbus_file_priv *>(kzalloc(sizeof(struct xenbus_file_priv), GFP_KERNEL));
	if (!u)
		return -ENOMEM;
	mutex_init(&u->msgbuffer_mutex);
	INIT_LIST_HEAD(&u->transactions);
	INIT_LIST_HEAD(&u->watches);
	mutex_init(&u->reply_mutex);
	INIT_LIST_HEAD(&u->read_buffers);
	init_waitqueue_head(&u->read_waitq);
	filp->private_data = u;
	return 0;
}

int xenbus_file_release(struct inode *, struct file *filp)
{
	auto *u = static_cast<struct xenbus_file_priv *>(filp->private_data);
	// What the program left open ends with the file.
	while (!list_empty(&u->transactions)) {
		auto *trans = list_first_entry(&u->transactions, xenbus_transaction_holder, list);
		xenbus_transaction_end(trans->handle, 1);
		list_del(&trans->list);
		kfree(trans);
	}
	while (!list_empty(&u->watches)) {
		auto *watch = list_first_entry(&u->watches, watch_adapter, list);
		unregister_xenbus_watch(&watch->watch);
		list_del(&watch->list);
		free_watch_adapter(watch);
	}
	queue_cleanup(&u->read_buffers);
	kfree(u);
	return 0;
}

struct miscdevice xenbus_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "xen/xenbus",
	.fops = &xen_xenbus_fops,
};

int __init xenbus_dev_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	const int err = misc_register(&xenbus_dev);
	if (err)
		pr_err("Could not register xenbus frontend device\n");
	return err;
}
device_initcall(xenbus_dev_init);

[[maybe_unused]] void __exit xenbus_dev_exit(void) { misc_deregister(&xenbus_dev); }
module_exit(xenbus_dev_exit);

} // namespace

extern "C" {

const struct file_operations xen_xenbus_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = xenbus_file_read,
	.write = xenbus_file_write,
	.poll = xenbus_file_poll,
	.open = xenbus_file_open,
	.release = xenbus_file_release,
};
EXPORT_SYMBOL_GPL(xen_xenbus_fops);

} // extern "C"
