// The stand-in hypervisor's store daemon: the other domain's store, as
// the kernel sees it under QEMU, which has no Xen. It keeps the tree of
// nodes (a path, a value and a permission list each), transactions over
// snapshots of the tree, and watches; it answers every message of the
// wire format over the ring page it publishes as HVM_PARAM_STORE_PFN,
// and signals the guest on the port it publishes as STORE_EVTCHN.
//
// The guest's sends on that port queue daemon_work, which drains the
// request ring, answers each whole message and flushes the answers and
// watch events into the response ring as space allows; every step ends
// with an event to the guest. The test interface of varno/xen_test.h
// writes and reads the tree as the other domain (its changes fire
// watches like the guest's own).
//
// All state is under store_mutex; the work and the test calls run in
// process context.
#include <asm/ioremap.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/xen/interface/hvm_params.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen/xs_wire_rules.h>
#include <varno/xen_standin.h>
#include <varno/xen_test.h>

using namespace xs_wire_rules;

namespace {

// The special page of the stand-in's that carries the store's rings.
constexpr unsigned int STORE_SPECIAL_PAGE = 0;

constexpr u32 PAYLOAD_MAX = XENSTORE_PAYLOAD_MAX;

struct Node {
	struct list_head list;
	char *path;
	char *value;
	u32 len;
	char *perms; // NUL-terminated entries back to back
	u32 perms_len;
};

struct Transaction {
	struct list_head list;
	u32 id;
	u64 generation; // of the tree when it started
	struct list_head nodes;
};

struct Watch {
	struct list_head list;
	char *path;
	char *token;
};

// One message waiting for room in the response ring.
struct Output {
	struct list_head list;
	u32 len;
	u32 sent;
	u8 bytes[];
};

constinit DEFINE_MUTEX(store_mutex);
constinit LIST_HEAD(tree);	   // under store_mutex
constinit u64 generation;	   // of tree, bumped by every change
constinit LIST_HEAD(transactions); // under store_mutex
constinit u32 last_transaction;
constinit LIST_HEAD(watches); // under store_mutex
constinit LIST_HEAD(output);  // under store_mutex, oldest first
constinit struct xenstore_domain_interface *ring;
constinit unsigned int port;
// The gathered request: header and payload.
constinit u8 request[sizeof(xsd_sockmsg) + PAYLOAD_MAX];
constinit u32 request_len;
constinit u32 skipping; // payload bytes of a refused request still to drop

// Test controls.
constinit unsigned int conflicts_left;
constinit unsigned int transactions_retried;
constinit unsigned int failing_writes;
constinit int failing_write_error;

void daemon_run(struct work_struct *);
constinit DECLARE_WORK(daemon_work, daemon_run);

char *dup_bytes(const void *data, u32 len)
{
	auto *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (copy) {
		memcpy(copy, data, len);
		copy[len] = '\0';
	}
	return copy;
}

void free_node(Node *node)
{
	kfree(node->path);
	kfree(node->value);
	kfree(node->perms);
	kfree(node);
}

void free_nodes(struct list_head *nodes)
{
	while (!list_empty(nodes)) {
		Node *node = list_first_entry(nodes, Node, list);
		list_del(&node->list);
		free_node(node);
	}
}

Node *find_node(struct list_head *nodes, const char *path)
{
	Node *node;
	list_for_each_entry(node, nodes, list)
		if (!strcmp(node->path, path))
			return node;
	return nullptr;
}

Node *new_node(const char *path, const void *value, u32 len, const char *perms, u32 perms_len)
{
	auto *node = static_cast<Node *>(kzalloc(sizeof(Node), GFP_KERNEL));
	if (!node)
		return nullptr;
	node->path = dup_bytes(path, static_cast<u32>(strlen(path)));
	node->value = dup_bytes(value, len);
	node->len = len;
	node->perms = dup_bytes(perms, perms_len);
	node->perms_len = perms_len;
	if (!node->path || !node->value || !node->perms) {
		free_node(node);
		return nullptr;
	}
	return node;
}

constexpr char DEFAULT_PERMS[] = "n0";

// Sets a node's value, making it and every missing parent.
int write_node(struct list_head *nodes, const char *path, const void *value, u32 len, bool keep_value)
{
	if (!*path)
		return -EINVAL;
	// Parents first, so that a directory listing finds them.
	char *copy = dup_bytes(path, static_cast<u32>(strlen(path)));
	if (!copy)
		return -ENOMEM;
	for (char *p = copy + 1; *p; p++) {
		if (*p != '/')
			continue;
		*p = '\0';
		if (!find_node(nodes, copy)) {
			Node *parent = new_node(copy, "", 0, DEFAULT_PERMS, sizeof(DEFAULT_PERMS));
			if (!parent) {
				kfree(copy);
				return -ENOMEM;
			}
			list_add_tail(&parent->list, nodes);
		}
		*p = '/';
	}
	kfree(copy);
	if (Node *node = find_node(nodes, path)) {
		if (keep_value)
			return 0;
		char *fresh = dup_bytes(value, len);
		if (!fresh)
			return -ENOMEM;
		kfree(node->value);
		node->value = fresh;
		node->len = len;
		return 0;
	}
	Node *node = new_node(path, value, len, DEFAULT_PERMS, sizeof(DEFAULT_PERMS));
	if (!node)
		return -ENOMEM;
	list_add_tail(&node->list, nodes);
	return 0;
}

// Removes a node and everything below it.
int remove_node(struct list_head *nodes, const char *path)
{
	if (!find_node(nodes, path))
		return -ENOENT;
	Node *node, *tmp;
	list_for_each_entry_safe(node, tmp, nodes, list) {
		if (path_within(node->path, path)) {
			list_del(&node->list);
			free_node(node);
		}
	}
	return 0;
}

int copy_tree(struct list_head *to, struct list_head *from)
{
	Node *node;
	list_for_each_entry(node, from, list) {
		Node *copy = new_node(node->path, node->value, node->len, node->perms, node->perms_len);
		if (!copy) {
			free_nodes(to);
			return -ENOMEM;
		}
		list_add_tail(&copy->list, to);
	}
	return 0;
}

// Queues a message for the response ring.
void queue_output(u32 type, u32 req_id, u32 tx_id, const void *payload, u32 len)
{
	auto *out = static_cast<Output *>(kmalloc(sizeof(Output) + sizeof(xsd_sockmsg) + len, GFP_KERNEL));
	if (!out)
		return;
	out->len = static_cast<u32>(sizeof(xsd_sockmsg)) + len;
	out->sent = 0;
	encode_header(out->bytes, {type, req_id, tx_id, len});
	memcpy(out->bytes + sizeof(xsd_sockmsg), payload, len);
	list_add_tail(&out->list, &output);
}

// Watch events for a change of `path`: watches on it or above it see
// the path; watches below a removed or replaced directory see their own.
void fire_watches(const char *path)
{
	Watch *watch;
	list_for_each_entry(watch, &watches, list) {
		const char *changed = nullptr;
		if (path_within(path, watch->path))
			changed = path;
		else if (path_within(watch->path, path))
			changed = watch->path;
		if (!changed)
			continue;
		const u32 plen = static_cast<u32>(strlen(changed) + 1);
		const u32 tlen = static_cast<u32>(strlen(watch->token) + 1);
		char *payload = static_cast<char *>(kmalloc(plen + tlen, GFP_KERNEL));
		if (!payload)
			continue;
		memcpy(payload, changed, plen);
		memcpy(payload + plen, watch->token, tlen);
		queue_output(XS_WATCH_EVENT, 0, 0, payload, plen + tlen);
		kfree(payload);
	}
}

// The watches a committed transaction fires: every node made, changed
// or removed.
void fire_differences(struct list_head *before, struct list_head *after)
{
	Node *node;
	list_for_each_entry(node, after, list) {
		const Node *old = find_node(before, node->path);
		if (!old || old->len != node->len || memcmp(old->value, node->value, node->len) ||
		    old->perms_len != node->perms_len || memcmp(old->perms, node->perms, node->perms_len))
			fire_watches(node->path);
	}
	list_for_each_entry(node, before, list)
		if (!find_node(after, node->path))
			fire_watches(node->path);
}

// Moves what fits of the queued messages into the response ring.
bool flush_output()
{
	bool moved = false;
	while (!list_empty(&output)) {
		Output *out = list_first_entry(&output, Output, list);
		const XENSTORE_RING_IDX cons = READ_ONCE(ring->rsp_cons);
		const XENSTORE_RING_IDX prod = READ_ONCE(ring->rsp_prod);
		if (!ring_indexes_ok(cons, prod))
			break;
		const u32 n = write_chunk(cons, prod, out->len - out->sent);
		if (n == 0)
			break;
		smp_mb();
		memcpy(ring->rsp + MASK_XENSTORE_IDX(prod), out->bytes + out->sent, n);
		smp_wmb();
		WRITE_ONCE(ring->rsp_prod, prod + n);
		out->sent += n;
		moved = true;
		if (out->sent == out->len) {
			list_del(&out->list);
			kfree(out);
		}
	}
	return moved;
}

void reply_error(const xsd_sockmsg &req, int err)
{
	const char *name = error_name(-err);
	queue_output(XS_ERROR, req.req_id, req.tx_id, name, static_cast<u32>(strlen(name) + 1));
}

void reply(const xsd_sockmsg &req, const void *payload, u32 len)
{
	queue_output(req.type, req.req_id, req.tx_id, payload, len);
}

void reply_ok(const xsd_sockmsg &req) { reply(req, "OK", 3); }

Transaction *find_transaction(u32 id)
{
	Transaction *t;
	list_for_each_entry(t, &transactions, list)
		if (t->id == id)
			return t;
	return nullptr;
}

// The first NUL-terminated string of a payload, or null.
const char *first_string(const char *payload, u32 len)
{
	return len && memchr(payload, '\0', len) ? payload : nullptr;
}

void handle_directory(const xsd_sockmsg &req, struct list_head *nodes, const char *path)
{
	if (!find_node(nodes, path))
		return reply_error(req, -ENOENT);
	const size_t plen = strlen(path);
	char *names = static_cast<char *>(kmalloc(PAYLOAD_MAX, GFP_KERNEL));
	if (!names)
		return reply_error(req, -ENOMEM);
	u32 len = 0;
	Node *node;
	list_for_each_entry(node, nodes, list) {
		if (strncmp(node->path, path, plen) || node->path[plen] != '/')
			continue;
		const char *child = node->path + plen + 1;
		if (strchr(child, '/'))
			continue;
		const u32 clen = static_cast<u32>(strlen(child) + 1);
		if (len + clen > PAYLOAD_MAX) {
			kfree(names);
			return reply_error(req, -E2BIG);
		}
		memcpy(names + len, child, clen);
		len += clen;
	}
	reply(req, names, len);
	kfree(names);
}

void changed(struct list_head *nodes, const char *path)
{
	if (nodes != &tree)
		return;
	generation++;
	fire_watches(path);
}

// A removal fires for every node it takes, the deepest included, so that
// a watch above sees each directory that went.
void removing(struct list_head *nodes, const char *path)
{
	if (nodes != &tree)
		return;
	Node *node;
	list_for_each_entry(node, nodes, list)
		if (path_within(node->path, path) && strcmp(node->path, path))
			fire_watches(node->path);
}

void handle_transaction_end(const xsd_sockmsg &req, const char *payload, u32 len)
{
	Transaction *t = find_transaction(req.tx_id);
	const char *what = first_string(payload, len);
	if (!t || !what)
		return reply_error(req, !t ? -ENOENT : -EINVAL);
	list_del(&t->list);
	const bool commit = !strcmp(what, "T");
	if (commit && (conflicts_left || t->generation != generation)) {
		if (conflicts_left)
			conflicts_left--;
		transactions_retried++;
		free_nodes(&t->nodes);
		kfree(t);
		return reply_error(req, -EAGAIN);
	}
	if (commit) {
		LIST_HEAD(before);
		list_splice_init(&tree, &before);
		list_splice_init(&t->nodes, &tree);
		generation++;
		fire_differences(&before, &tree);
		free_nodes(&before);
	}
	free_nodes(&t->nodes);
	kfree(t);
	reply_ok(req);
}

void handle_watch(const xsd_sockmsg &req, const char *payload, u32 len)
{
	const char *path, *token;
	if (!watch_payload(payload, len, &path, &token))
		return reply_error(req, -EINVAL);
	Watch *w;
	list_for_each_entry(w, &watches, list) {
		if (!strcmp(w->path, path) && !strcmp(w->token, token)) {
			if (req.type == XS_WATCH)
				return reply_error(req, -EEXIST);
			list_del(&w->list);
			kfree(w->path);
			kfree(w->token);
			kfree(w);
			return reply_ok(req);
		}
	}
	if (req.type == XS_UNWATCH)
		return reply_error(req, -ENOENT);
	auto *watch = static_cast<Watch *>(kzalloc(sizeof(Watch), GFP_KERNEL));
	char *wpath = watch ? kstrdup(path, GFP_KERNEL) : nullptr;
	char *wtoken = wpath ? kstrdup(token, GFP_KERNEL) : nullptr;
	if (!wtoken) {
		kfree(wpath);
		kfree(watch);
		return reply_error(req, -ENOMEM);
	}
	watch->path = wpath;
	watch->token = wtoken;
	list_add_tail(&watch->list, &watches);
	reply_ok(req);
	// A new watch fires once at once, as a store daemon does.
	const u32 plen = static_cast<u32>(strlen(path) + 1);
	const u32 tlen = static_cast<u32>(strlen(token) + 1);
	char *event = static_cast<char *>(kmalloc(plen + tlen, GFP_KERNEL));
	if (!event)
		return;
	memcpy(event, path, plen);
	memcpy(event + plen, token, tlen);
	queue_output(XS_WATCH_EVENT, 0, 0, event, plen + tlen);
	kfree(event);
}

void clear_watches()
{
	while (!list_empty(&watches)) {
		Watch *w = list_first_entry(&watches, Watch, list);
		list_del(&w->list);
		kfree(w->path);
		kfree(w->token);
		kfree(w);
	}
}

// Answers one whole request.
void handle_request(const xsd_sockmsg &req, const char *payload)
{
	struct list_head *nodes = &tree;
	if (req.tx_id && req.type != XS_TRANSACTION_END) {
		Transaction *t = find_transaction(req.tx_id);
		if (!t)
			return reply_error(req, -ENOENT);
		nodes = &t->nodes;
	}
	const char *path = first_string(payload, req.len);
	switch (req.type) {
	case XS_READ: {
		const Node *node = path ? find_node(nodes, path) : nullptr;
		if (!node)
			return reply_error(req, path ? -ENOENT : -EINVAL);
		return reply(req, node->value, node->len);
	}
	case XS_DIRECTORY:
		if (!path)
			return reply_error(req, -EINVAL);
		return handle_directory(req, nodes, path);
	case XS_GET_PERMS: {
		const Node *node = path ? find_node(nodes, path) : nullptr;
		if (!node)
			return reply_error(req, path ? -ENOENT : -EINVAL);
		return reply(req, node->perms, node->perms_len);
	}
	case XS_WRITE: {
		if (!path)
			return reply_error(req, -EINVAL);
		if (failing_writes) {
			failing_writes--;
			return reply_error(req, failing_write_error);
		}
		const u32 plen = static_cast<u32>(strlen(path) + 1);
		if (int err = write_node(nodes, path, payload + plen, req.len - plen, false))
			return reply_error(req, err);
		changed(nodes, path);
		return reply_ok(req);
	}
	case XS_MKDIR:
		if (!path)
			return reply_error(req, -EINVAL);
		if (int err = write_node(nodes, path, "", 0, true))
			return reply_error(req, err);
		changed(nodes, path);
		return reply_ok(req);
	case XS_RM:
		if (!path)
			return reply_error(req, -EINVAL);
		if (find_node(nodes, path))
			removing(nodes, path);
		if (int err = remove_node(nodes, path))
			return reply_error(req, err);
		changed(nodes, path);
		return reply_ok(req);
	case XS_SET_PERMS: {
		Node *node = path ? find_node(nodes, path) : nullptr;
		if (!node)
			return reply_error(req, path ? -ENOENT : -EINVAL);
		const u32 plen = static_cast<u32>(strlen(path) + 1);
		if (req.len == plen)
			return reply_error(req, -EINVAL);
		char *perms = dup_bytes(payload + plen, req.len - plen);
		if (!perms)
			return reply_error(req, -ENOMEM);
		kfree(node->perms);
		node->perms = perms;
		node->perms_len = req.len - plen;
		changed(nodes, path);
		return reply_ok(req);
	}
	case XS_WATCH:
	case XS_UNWATCH:
		return handle_watch(req, payload, req.len);
	case XS_TRANSACTION_START: {
		auto *t = static_cast<Transaction *>(kzalloc(sizeof(Transaction), GFP_KERNEL));
		if (!t)
			return reply_error(req, -ENOMEM);
		INIT_LIST_HEAD(&t->nodes);
		if (copy_tree(&t->nodes, &tree)) {
			kfree(t);
			return reply_error(req, -ENOMEM);
		}
		if (++last_transaction == 0)
			++last_transaction;
		t->id = last_transaction;
		t->generation = generation;
		list_add_tail(&t->list, &transactions);
		char id[12];
		const int n = snprintf(id, sizeof(id), "%u", t->id);
		return reply(req, id, static_cast<u32>(n + 1));
	}
	case XS_TRANSACTION_END:
		return handle_transaction_end(req, payload, req.len);
	case XS_GET_DOMAIN_PATH: {
		if (!path)
			return reply_error(req, -EINVAL);
		char domain_path[64];
		const int n = snprintf(domain_path, sizeof(domain_path), "/local/domain/%s", path);
		if (n < 0 || static_cast<size_t>(n) >= sizeof(domain_path))
			return reply_error(req, -EINVAL);
		return reply(req, domain_path, static_cast<u32>(n + 1));
	}
	case XS_IS_DOMAIN_INTRODUCED:
		return reply(req, "T", 2);
	case XS_RESET_WATCHES:
		clear_watches();
		return reply_ok(req);
	case XS_DEBUG:
	case XS_INTRODUCE:
	case XS_RELEASE:
	case XS_RESUME:
	case XS_SET_TARGET:
	case XS_RESTRICT:
		return reply_ok(req);
	default:
		return reply_error(req, -EINVAL);
	}
}

// Takes what the request ring holds into the gathered request, answering
// each message as it completes. Stops while answers wait for room, so
// that a guest that does not read cannot make the daemon queue without
// end.
bool consume_requests()
{
	bool moved = false;
	while (list_empty(&output)) {
		const XENSTORE_RING_IDX cons = READ_ONCE(ring->req_cons);
		const XENSTORE_RING_IDX prod = READ_ONCE(ring->req_prod);
		if (!ring_indexes_ok(cons, prod) || cons == prod)
			break;
		u32 want;
		u8 *to;
		u8 scratch[64];
		if (skipping) {
			want = skipping < sizeof(scratch) ? skipping : static_cast<u32>(sizeof(scratch));
			to = scratch;
		} else if (request_len < sizeof(xsd_sockmsg)) {
			want = static_cast<u32>(sizeof(xsd_sockmsg)) - request_len;
			to = request + request_len;
		} else {
			want = static_cast<u32>(sizeof(xsd_sockmsg)) + decode_header(request).len - request_len;
			to = request + request_len;
		}
		const u32 n = read_chunk(cons, prod, want);
		smp_rmb();
		memcpy(to, ring->req + MASK_XENSTORE_IDX(cons), n);
		smp_mb();
		WRITE_ONCE(ring->req_cons, cons + n);
		moved = true;
		if (skipping) {
			skipping -= n;
			continue;
		}
		request_len += n;
		if (request_len < sizeof(xsd_sockmsg))
			continue;
		const xsd_sockmsg req = decode_header(request);
		if (req.len > PAYLOAD_MAX) {
			// Too long for the store: its payload is dropped unread.
			skipping = req.len;
			request_len = 0;
			reply_error(req, -E2BIG);
			continue;
		}
		if (request_len < sizeof(xsd_sockmsg) + req.len)
			continue;
		// The payload gets a NUL after it for the string searches.
		char *payload = dup_bytes(request + sizeof(xsd_sockmsg), req.len);
		request_len = 0;
		if (!payload) {
			reply_error(req, -ENOMEM);
			continue;
		}
		handle_request(req, payload);
		kfree(payload);
	}
	return moved;
}

// Moves answers out and requests in while anything moves: room the
// guest made may let more requests in, whose answers then go out. Each
// round that moved bytes ends with an event to the guest.
void kick_locked()
{
	lockdep_assert_held(&store_mutex);
	for (;;) {
		bool moved = flush_output();
		moved |= consume_requests();
		moved |= flush_output();
		if (!moved)
			return;
		xen_standin_evtchn_raise(port);
	}
}

void daemon_run(struct work_struct *)
{
	MutexGuard guard(store_mutex);
	if (ring)
		kick_locked();
}

// The guest sent on the store's port (in the hypercall, with a lock of
// the channels held): the daemon runs from the work queue.
void store_notify(unsigned int, void *) { schedule_work(&daemon_work); }

// The node names of a device whose directories the test makes.
constexpr size_t PATH_SIZE = 128;

bool join(char (&out)[PATH_SIZE], const char *dir, const char *node)
{
	const int n = snprintf(out, sizeof(out), "%s/%s", dir, node);
	return n > 0 && static_cast<size_t>(n) < sizeof(out);
}

// Waits until the store client has delivered every watch event queued
// before now: a watch set now fires once, after them, and its callback
// runs after theirs.
struct Barrier {
	struct xenbus_watch watch;
	struct completion done;
};

void barrier_fired(struct xenbus_watch *watch, const char **, unsigned int)
{
	complete(&container_of(watch, Barrier, watch)->done);
}

void watch_barrier()
{
	static constinit unsigned int barriers;
	char node[32];
	snprintf(node, sizeof(node), "varno-test/barrier-%u", __atomic_add_fetch(&barriers, 1, __ATOMIC_RELAXED));
	Barrier barrier = {{{}, node, barrier_fired}, {}};
	init_completion(&barrier.done);
	if (register_xenbus_watch(&barrier.watch))
		return;
	wait_for_completion_timeout(&barrier.done, 60 * HZ);
	unregister_xenbus_watch(&barrier.watch);
}

bool store_up()
{
	MutexGuard guard(store_mutex);
	return ring != nullptr;
}

int test_write(const char *path, const char *value)
{
	MutexGuard guard(store_mutex);
	if (!ring)
		return -ENODEV;
	if (int err = write_node(&tree, path, value, static_cast<u32>(strlen(value)), false))
		return err;
	changed(&tree, path);
	kick_locked();
	return 0;
}

int test_remove(const char *path)
{
	MutexGuard guard(store_mutex);
	if (!ring)
		return -ENODEV;
	if (find_node(&tree, path))
		removing(&tree, path);
	if (int err = remove_node(&tree, path))
		return err;
	changed(&tree, path);
	kick_locked();
	return 0;
}

int find_by_nodename(struct device *dev, void *data)
{
	return !strcmp(to_xenbus_device(dev)->nodename, static_cast<const char *>(data));
}

} // namespace

extern "C" {

long xen_standin_store_setup(void)
{
	MutexGuard guard(store_mutex);
	if (ring)
		return 0;
	// A hypervisor's special page lies outside the guest's RAM, so the
	// guest may map it as device memory: the boot set one aside.
	const u64 phys = xen_standin_special_page(STORE_SPECIAL_PAGE);
	if (!phys)
		return -ENOMEM;
	auto *page = static_cast<struct xenstore_domain_interface *>(
		const_cast<void *>(static_cast<volatile void *>(ioremap_nocache(phys, PAGE_SIZE))));
	if (!page)
		return -ENOMEM;
	const long guest_port = xen_standin_evtchn_open_backend(store_notify, nullptr);
	if (guest_port < 0) {
		iounmap(static_cast<volatile void __iomem *>(page));
		return guest_port;
	}
	memset(static_cast<void *>(page), 0, PAGE_SIZE);
	port = static_cast<unsigned int>(guest_port);
	ring = page;
	xen_standin_hvm_param_set(HVM_PARAM_STORE_PFN, phys >> PAGE_SHIFT);
	xen_standin_hvm_param_set(HVM_PARAM_STORE_EVTCHN, port);
	// What a toolstack leaves for a guest before it starts.
	write_node(&tree, "control/platform-feature-xs_reset_watches", "1", 1, false);
	return 0;
}

// The store side of the test mode: the other domain's writes and reads.

void xen_test_reset_store(void)
{
	MutexGuard guard(store_mutex);
	conflicts_left = 0;
	transactions_retried = 0;
	failing_writes = 0;
	failing_write_error = 0;
}

int xen_test_store_write(const char *path, const char *value) { return test_write(path, value); }

int xen_test_store_read(const char *path, char *buf, size_t size)
{
	MutexGuard guard(store_mutex);
	if (!ring)
		return -ENODEV;
	const Node *node = find_node(&tree, path);
	if (!node)
		return -ENOENT;
	strlcpy(buf, node->value, size);
	return 0;
}

bool xen_test_store_has(const char *path)
{
	MutexGuard guard(store_mutex);
	return ring && find_node(&tree, path);
}

void xen_test_store_conflicts(unsigned int count)
{
	MutexGuard guard(store_mutex);
	conflicts_left = count;
}

void xen_test_store_fail_writes(unsigned int count, int error)
{
	MutexGuard guard(store_mutex);
	failing_writes = count;
	failing_write_error = error;
}

unsigned int xen_test_transactions_retried(void)
{
	MutexGuard guard(store_mutex);
	return transactions_retried;
}

int xen_test_store_remove(const char *path) { return test_remove(path); }

void xen_test_store_sync(void)
{
	if (store_up() && READ_ONCE(xenstored_ready))
		watch_barrier();
}

struct xenbus_device *xen_test_add_device(const char *, const char *nodename, const char *otherend)
{
	if (!store_up() || !READ_ONCE(xenstored_ready))
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENODEV));
	char path[PATH_SIZE];
	// The toolstack makes both halves' directories, the front end's
	// state last: that write makes the device.
	if (!join(path, otherend, "state") || test_write(path, "1"))
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENOMEM));
	if (!join(path, nodename, "backend") || test_write(path, otherend))
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENOMEM));
	if (!join(path, nodename, "backend-id") || test_write(path, "0"))
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENOMEM));
	if (!join(path, nodename, "state") || test_write(path, "1"))
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENOMEM));
	watch_barrier();
	struct device *dev =
		bus_find_device(&xenbus_frontend.bus, nullptr, const_cast<char *>(nodename), find_by_nodename);
	if (!dev)
		return static_cast<struct xenbus_device *>(ERR_PTR(-ENODEV));
	// The device lives while its directory does; the reference found
	// here is not kept.
	put_device(dev);
	return to_xenbus_device(dev);
}

void xen_test_remove_device(struct xenbus_device *dev)
{
	char nodename[PATH_SIZE], otherend[PATH_SIZE];
	strlcpy(nodename, dev->nodename, sizeof(nodename));
	strlcpy(otherend, dev->otherend ? dev->otherend : "", sizeof(otherend));
	test_remove(nodename);
	if (*otherend)
		test_remove(otherend);
	// The toolstack clears what the device reported, too.
	char error_dir[PATH_SIZE];
	if (join(error_dir, "error", nodename))
		test_remove(error_dir);
	watch_barrier();
}

void xen_test_backend_state(struct xenbus_device *dev, enum xenbus_state state)
{
	char path[PATH_SIZE], value[12];
	if (!dev->otherend || !join(path, dev->otherend, "state"))
		return;
	snprintf(value, sizeof(value), "%d", state);
	test_write(path, value);
	watch_barrier();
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

