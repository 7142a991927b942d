// The connector: kernel components register a callback under a two-part
// identifier and get the messages programs address to it over the
// NETLINK_CONNECTOR unit; they send messages to their identifier's
// multicast group or to one port.
#pragma once

#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

#include <uapi/varno/connector.h>

struct sock;
struct sk_buff;
struct netlink_skb_parms;

inline constexpr unsigned int CN_CBQ_NAMELEN = 32;

// Called with the message and the sender's netlink parameters (port,
// credentials), in the sender's context, with only an entry reference
// held: it may run on several processors at once and while its entry is
// being removed.
using cn_callback_t = void (*)(struct cn_msg *msg, struct netlink_skb_parms *nsp);

struct cn_callback_id {
	char name[CN_CBQ_NAMELEN]; // terminated
	struct cb_id id;
};

struct cn_queue_dev {
	atomic_t refcnt;               // callback entries not yet freed
	char name[CN_CBQ_NAMELEN];
	struct list_head queue_list;   // cn_callback_entry, under queue_lock
	spinlock_t queue_lock;         // taken with bottom halves disabled
	struct sock *nls;
};

struct cn_callback_entry {
	struct list_head callback_entry; // on pdev->queue_list, under its queue_lock
	atomic_t refcnt;                 // the registration and each delivery running
	struct cn_queue_dev *pdev;
	struct cn_callback_id id;
	cn_callback_t callback;
	u32 seq;
	u32 group; // where sends to this identifier go: id.idx
};

struct cn_dev {
	struct cb_id id;
	u32 seq, groups; // not read
	struct sock *nls;
	void (*input)(struct sk_buff *skb);
	struct cn_queue_dev *cbdev;
};

extern "C" {
// 0; -EAGAIN before the connector has started, -ENOMEM, or -EINVAL when
// the identifier is registered already.
int cn_add_callback(const struct cb_id *id, const char *name, cn_callback_t callback);
// Nothing when absent. Returns at once: the entry is freed when the last
// delivery through it ends.
void cn_del_callback(const struct cb_id *id);
// With portid and group 0, the group of the registered identifier of msg.
// 0 or the netlink result; -ENODEV (no such identifier), -ESRCH (a group
// nobody listens to), -ENOMEM, -EMSGSIZE.
int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask);
int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask);

struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls);
void cn_queue_free_dev(struct cn_queue_dev *dev);
int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
			  cn_callback_t callback);
void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id);
void cn_queue_release_callback(struct cn_callback_entry *cbq);
// The entry of identifier id, or NULL; called with dev->queue_lock held.
struct cn_callback_entry *cn_queue_find_callback_locked(struct cn_queue_dev *dev, const struct cb_id *id);
int cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2);

void cn_fini(void);
}
