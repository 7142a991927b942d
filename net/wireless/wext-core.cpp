// Wireless extensions: the 0x8b00-0x8bff ioctl requests (permission,
// dispatch to the device's handler table, the argument checks and copies
// of standard and driver-private requests, for 64-bit and 32-bit
// callers), the statistics and private-list handlers the dispatcher
// answers itself, and wireless events, built as link messages and sent
// to the namespace's link group by a work item.
//
// Requests run under the routing-netlink lock taken here, so handlers are
// serialised with each other and with all network configuration. Events
// may be sent from any context: they are built with atomic allocations
// and queued per namespace; the work takes the lock to send them.
#include "wext.h"
#include "wext_rules.h"

#include <uapi/varno/if_link.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/iw_handler.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

using namespace wext_rules;

// The request record lies in the first bytes of an interface request.
static_assert(sizeof(struct iwreq) <= sizeof(struct ifreq));
static_assert(__builtin_offsetof(struct iwreq, u) == __builtin_offsetof(struct ifreq, ifr_ifru));

namespace {

// The kernel copy of a pointer argument; freed on every path. A get that
// may ask for more than its maximum sizes it from the caller's length (up
// to 65535 tokens): large copies come from the virtually contiguous
// allocator.
class ExtraBuffer {
public:
	explicit ExtraBuffer(size_t bytes)
		: ptr_(static_cast<char *>(bytes <= PAGE_SIZE ? kzalloc(bytes ? bytes : 1, GFP_KERNEL)
							      : vzalloc(bytes)))
	{
	}
	ExtraBuffer(const ExtraBuffer &) = delete;
	ExtraBuffer &operator=(const ExtraBuffer &) = delete;
	~ExtraBuffer() { kvfree(ptr_); }
	char *get() const { return ptr_; }
	explicit operator bool() const { return ptr_ != nullptr; }

private:
	char *ptr_;
};

const struct iw_handler_def *handler_table(struct net_device *dev)
{
	if (dev->wireless_handlers)
		return dev->wireless_handlers;
	if (dev->ieee80211_ptr && dev->ieee80211_ptr->wiphy)
		return dev->ieee80211_ptr->wiphy->wext;
	return nullptr;
}

iw_handler get_handler(struct net_device *dev, unsigned int cmd)
{
	const struct iw_handler_def *handlers = handler_table(dev);
	if (!handlers)
		return nullptr;
	const unsigned int index = cmd - WEXT_COMMIT;
	if (index < handlers->num_standard)
		return handlers->standard[index];
	const unsigned int priv = cmd - WEXT_PRIVATE_FIRST;
	if (cmd >= WEXT_PRIVATE_FIRST && priv < handlers->num_private)
		return handlers->private_[priv];
	return nullptr;
}

int call_commit_handler(struct net_device *dev)
{
	const struct iw_handler_def *handlers = handler_table(dev);
	if (!netif_running(dev) || !handlers || !handlers->num_standard || !handlers->standard[0])
		return 0;
	struct iw_request_info info = {WEXT_COMMIT, 0};
	return handlers->standard[0](dev, &info, nullptr, nullptr);
}

// The pointer path of a standard request; `iwp` is the native form of the
// argument (a 32-bit caller's is widened before and narrowed after).
int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_ioctl_description &descr,
			    iw_handler handler, struct net_device *dev, struct iw_request_info *info)
{
	const name_check name = check_name_length(cmd, descr, iwp->length);
	if (name.err)
		return name.err;
	int mark = name.mark ? 1 : 0;
	if (name.peek) {
		char essid[IW_NAME_MAX + 1];
		if (copy_from_user(essid, iwp->pointer, name.peek))
			return -EFAULT;
		if (essid[name.peek - 1] == '\0')
			mark = 1;
	}
	iwp->length = static_cast<u16>(iwp->length - mark);

	const point_plan plan = plan_point(cmd, descr, iwp->length, iwp->pointer == nullptr);
	if (plan.err)
		return plan.err;
	const u16 user_length = iwp->length;
	ExtraBuffer extra(plan.extra_size);
	if (!extra)
		return -ENOMEM;

	if (!is_get(cmd) && iwp->length) {
		if (copy_from_user(extra.get(), iwp->pointer, iwp->length * descr.token_size))
			return -EFAULT;
		if (cmd == WEXT_SET_ENCODE_EXT) {
			u16 key_len;
			memcpy(&key_len, extra.get() + IW_ENCODE_EXT_KEY_LEN_OFFSET, sizeof(key_len));
			if (!encode_ext_complete(iwp->length, key_len))
				return -EFAULT;
		}
	}
	if (is_get(cmd) && !(descr.flags & IW_DESCR_NO_MAXIMUM))
		iwp->length = descr.max_tokens;

	int err = handler(dev, info, reinterpret_cast<union iwreq_data *>(iwp), extra.get());
	iwp->length = static_cast<u16>(iwp->length + mark);

	if (!err && is_get(cmd)) {
		unsigned int bytes;
		err = point_copy_out(descr, user_length, iwp->length, &bytes);
		// A driver that reports more than the buffer holds gets the buffer.
		if (!err && copy_to_user(iwp->pointer, extra.get(), bytes < plan.extra_size ? bytes : plan.extra_size))
			err = -EFAULT;
	}
	if ((descr.flags & IW_DESCR_EVENT) && (!err || err == -EINPROGRESS))
		wireless_send_event(dev, cmd, reinterpret_cast<union iwreq_data *>(iwp),
				    (descr.flags & IW_DESCR_RESTRICT) ? nullptr : extra.get());
	return err;
}

// The pointer path of a private request with a buffer of `extra_size`.
int ioctl_private_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_priv_args &descr,
			   iw_handler handler, struct net_device *dev, struct iw_request_info *info,
			   unsigned int extra_size)
{
	if (const int err = check_private_point(cmd, descr, iwp->length, iwp->pointer == nullptr))
		return err;
	ExtraBuffer extra(extra_size);
	if (!extra)
		return -ENOMEM;
	if (!is_get(cmd) && iwp->length && copy_from_user(extra.get(), iwp->pointer, extra_size))
		return -EFAULT;
	int err = handler(dev, info, reinterpret_cast<union iwreq_data *>(iwp), extra.get());
	if (!err && is_get(cmd) &&
	    copy_to_user(iwp->pointer, extra.get(), private_copy_out(descr, extra_size, iwp->length)))
		err = -EFAULT;
	return err;
}

priv_plan private_plan(struct net_device *dev, unsigned int cmd)
{
	const struct iw_handler_def *handlers = handler_table(dev);
	if (!handlers || !handlers->private_args)
		return {nullptr, 0};
	return plan_private(handlers->private_args, handlers->num_private_args, cmd);
}

// The native pointer of a 32-bit caller's argument, and back.
struct iw_point widen_point(const union iwreq_data &u)
{
	struct compat_iw_point compat;
	memcpy(&compat, &u, sizeof(compat));
	return {compat_ptr(compat.pointer), compat.length, compat.flags};
}

void narrow_point(union iwreq_data *u, const struct iw_point &native)
{
	struct compat_iw_point compat;
	memcpy(&compat, u, sizeof(compat));
	compat.length = native.length;
	compat.flags = native.flags;
	memcpy(u, &compat, sizeof(compat));
}

} // namespace

extern "C" {

int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			iw_handler handler)
{
	const struct iw_ioctl_description *descr = standard_descr(cmd);
	if (!descr)
		return -EOPNOTSUPP;
	int ret;
	if (descr->header_type != IW_HEADER_POINT) {
		ret = handler(dev, info, &iwr->u, nullptr);
		if ((descr->flags & IW_DESCR_EVENT) && (!ret || ret == -EINPROGRESS))
			wireless_send_event(dev, cmd, &iwr->u, nullptr);
	} else {
		ret = ioctl_standard_iw_point(&iwr->u.data, cmd, *descr, handler, dev, info);
	}
	if (ret == -EINPROGRESS)
		ret = call_commit_handler(dev);
	return ret;
}

int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
		       iw_handler handler)
{
	const priv_plan plan = private_plan(dev, cmd);
	int ret;
	if (!plan.extra_size)
		ret = handler(dev, info, &iwr->u, reinterpret_cast<char *>(&iwr->u));
	else
		ret = ioctl_private_iw_point(&iwr->u.data, cmd, *plan.descr, handler, dev, info, plan.extra_size);
	if (ret == -EINPROGRESS)
		ret = call_commit_handler(dev);
	return ret;
}

int compat_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			 struct iw_request_info *info, iw_handler handler)
{
	const struct iw_ioctl_description *descr = standard_descr(cmd);
	if (!descr || descr->header_type != IW_HEADER_POINT)
		return ioctl_standard_call(dev, iwr, cmd, info, handler);
	struct iw_point iwp = widen_point(iwr->u);
	int ret = ioctl_standard_iw_point(&iwp, cmd, *descr, handler, dev, info);
	narrow_point(&iwr->u, iwp);
	if (ret == -EINPROGRESS)
		ret = call_commit_handler(dev);
	return ret;
}

int compat_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			struct iw_request_info *info, iw_handler handler)
{
	const priv_plan plan = private_plan(dev, cmd);
	int ret;
	if (!plan.extra_size) {
		ret = handler(dev, info, &iwr->u, reinterpret_cast<char *>(&iwr->u));
	} else {
		struct iw_point iwp = widen_point(iwr->u);
		ret = ioctl_private_iw_point(&iwp, cmd, *plan.descr, handler, dev, info, plan.extra_size);
		narrow_point(&iwr->u, iwp);
	}
	if (ret == -EINPROGRESS)
		ret = call_commit_handler(dev);
	return ret;
}

struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
	if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
		return dev->wireless_handlers->get_wireless_stats(dev);
	if (dev->ieee80211_ptr && dev->ieee80211_ptr->wiphy && dev->ieee80211_ptr->wiphy->wext &&
	    dev->ieee80211_ptr->wiphy->wext->get_wireless_stats)
		return dev->ieee80211_ptr->wiphy->wext->get_wireless_stats(dev);
	return nullptr;
}
EXPORT_SYMBOL(get_wireless_stats);

int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_statistics *stats = get_wireless_stats(dev);
	if (!stats)
		return -EOPNOTSUPP;
	memcpy(extra, stats, sizeof(*stats));
	wrqu->data.length = sizeof(*stats);
	// A caller that passes flags has read the values: they are no longer new.
	if (wrqu->data.flags)
		stats->qual.updated &= static_cast<u8>(~IW_QUALITY_ALL_NEW);
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_iwstats);

int iw_handler_get_private(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	const struct iw_handler_def *handlers = handler_table(dev);
	if (!handlers || !handlers->num_private_args || !handlers->private_args)
		return -EOPNOTSUPP;
	const u16 count = handlers->num_private_args;
	if (wrqu->data.length < count) {
		wrqu->data.length = count; // tells the caller the room needed
		return -E2BIG;
	}
	wrqu->data.length = count;
	memcpy(extra, handlers->private_args, count * sizeof(struct iw_priv_args));
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_private);

int wext_permission_check(unsigned int cmd)
{
	if (needs_net_admin(cmd) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

int wireless_process_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, struct iw_request_info *info,
			   wext_call standard, wext_call private_call)
{
	auto *iwr = reinterpret_cast<struct iwreq *>(ifr);
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_ifrn.ifrn_name);
	if (!dev)
		return -ENODEV;
	if (cmd == WEXT_GET_STATS)
		return standard(dev, iwr, cmd, info, iw_handler_get_iwstats);
	if (cmd == WEXT_GET_PRIVATE && handler_table(dev))
		return standard(dev, iwr, cmd, info, iw_handler_get_private);
	if (!netif_device_present(dev))
		return -ENODEV;
	const iw_handler handler = get_handler(dev, cmd);
	if (handler) {
		if (cmd < WEXT_PRIVATE_FIRST)
			return standard(dev, iwr, cmd, info, handler);
		if (private_call)
			return private_call(dev, iwr, cmd, info, handler);
	}
	if (dev->netdev_ops->ndo_do_ioctl)
		return dev->netdev_ops->ndo_do_ioctl(dev, ifr, static_cast<int>(cmd));
	return -EOPNOTSUPP;
}

} // extern "C"

namespace {

int wext_ioctl_dispatch(struct net *net, struct ifreq *ifr, unsigned int cmd, struct iw_request_info *info,
			wext_call standard, wext_call private_call)
{
	if (const int err = wext_permission_check(cmd))
		return err;
	dev_load(net, ifr->ifr_ifrn.ifrn_name);
	RtnlGuard rtnl;
	return wireless_process_ioctl(net, ifr, cmd, info, standard, private_call);
}

} // namespace

extern "C" int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, void __user *arg)
{
	// Handlers falling back on the driver's ioctl see a whole interface
	// request; its tail past the wireless record stays zero.
	struct ifreq ifr = {};
	memcpy(&ifr, iwr, sizeof(*iwr));
	struct iw_request_info info = {static_cast<u16>(cmd), 0};
	const int ret = wext_ioctl_dispatch(net, &ifr, cmd, &info, ioctl_standard_call, ioctl_private_call);
	memcpy(iwr, &ifr, sizeof(*iwr));
	if (ret >= 0 && is_get(cmd) && copy_to_user(arg, iwr, sizeof(*iwr)))
		return -EFAULT;
	return ret;
}
EXPORT_SYMBOL(wext_handle_ioctl);

extern "C" int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg)
{
	void __user *argp = compat_ptr(static_cast<compat_uptr_t>(arg));
	struct ifreq ifr = {};
	if (copy_from_user(&ifr, argp, sizeof(struct iwreq)))
		return -EFAULT;
	ifr.ifr_ifrn.ifrn_name[IFNAMSIZ - 1] = 0;
	if (char *colon = strchr(ifr.ifr_ifrn.ifrn_name, ':'))
		*colon = 0;
	struct iw_request_info info = {static_cast<u16>(cmd), IW_REQUEST_FLAG_COMPAT};
	const int ret = wext_ioctl_dispatch(net, &ifr, cmd, &info, compat_standard_call, compat_private_call);
	if (ret >= 0 && is_get(cmd) && copy_to_user(argp, &ifr, sizeof(struct iwreq)))
		return -EFAULT;
	return ret;
}

// ---- Events ---------------------------------------------------------------

namespace {

constexpr unsigned int event_buffer_size = 3776;

void wireless_nlevent_process(struct work_struct *)
{
	RtnlGuard rtnl;
	struct net *net;
	for_each_net(net) {
		while (struct sk_buff *skb = skb_dequeue(&net->wext_nlevents))
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	}
}

constinit struct work_struct wireless_nlevent_work = {};

// One event message: a link message of the device with IFLA_WIRELESS
// holding the head, `value_bytes` of the header value and the data.
struct sk_buff *build_event(struct net_device *dev, unsigned int cmd, unsigned int head, unsigned int hdr_len,
			    const void *value, unsigned int value_bytes, const char *data, unsigned int data_len)
{
	struct sk_buff *skb = alloc_skb(event_buffer_size, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh = rtnetlink_ifinfo_prep(dev, skb);
	if (!nlh) {
		WARN_ON(1);
		kfree_skb(skb);
		return nullptr;
	}
	struct nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, static_cast<int>(hdr_len + data_len));
	if (!nla) {
		kfree_skb(skb);
		return nullptr;
	}
	auto *event = static_cast<char *>(nla_data(nla));
	memset(event, 0, hdr_len);
	const struct iw_event_head eh = {static_cast<u16>(hdr_len + data_len), static_cast<u16>(cmd)};
	memcpy(event, &eh, sizeof(eh));
	memcpy(event + head, value, value_bytes);
	if (data_len)
		memcpy(event + hdr_len, data, data_len);
	nlmsg_end(skb, nlh);
	return skb;
}

int wext_pernet_init(struct net *net)
{
	skb_queue_head_init(&net->wext_nlevents);
	return 0;
}

void wext_pernet_exit(struct net *net)
{
	skb_queue_purge(&net->wext_nlevents);
}

constinit struct pernet_operations wext_pernet_ops = pernet_ops(wext_pernet_init, wext_pernet_exit);

} // namespace

extern "C" struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfomsg), 0);
	if (!nlh)
		return nullptr;
	auto *r = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	r->ifi_family = 0;
	r->__ifi_pad = 0;
	r->ifi_type = dev->type;
	r->ifi_index = dev->ifindex;
	r->ifi_flags = dev_get_flags(dev);
	r->ifi_change = 0;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

extern "C" struct sk_buff *wireless_event_message(struct net_device *dev, unsigned int cmd,
						  union iwreq_data *wrqu, const char *extra)
{
	// The scan request's results are read by a get, never sent.
	if (WARN_ON(cmd == 0x8b19 && extra))
		extra = nullptr;
	const struct iw_ioctl_description *descr = event_descr(cmd);
	if (!descr) {
		netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
		return nullptr;
	}
	unsigned int data_len = 0;
	const char *value = reinterpret_cast<const char *>(wrqu);
	unsigned int value_bytes = event_type_size(descr->header_type) - IW_EVENT_HEAD;
	unsigned int compat_value_bytes = compat_event_type_size(descr->header_type) - IW_EVENT_COMPAT_HEAD;
	if (descr->header_type == IW_HEADER_POINT) {
		const int check = event_length_check(*descr, wrqu->data.length);
		if (check > 0) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
			return nullptr;
		}
		if (check < 0) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd,
				   wrqu->data.length);
			return nullptr;
		}
		if (extra)
			data_len = wrqu->data.length * descr->token_size;
		// Only the length and flags travel; the rest of the value stays zero.
		value += __builtin_offsetof(struct iw_point, length);
		value_bytes = compat_value_bytes = sizeof(u16) * 2;
	}
	const unsigned int hdr_len = event_type_size(descr->header_type);
	const unsigned int compat_hdr_len = compat_event_type_size(descr->header_type);

	struct sk_buff *skb = build_event(dev, cmd, IW_EVENT_HEAD, hdr_len, value, value_bytes, extra, data_len);
	if (!skb)
		return nullptr;
	struct sk_buff *compskb = build_event(dev, cmd, IW_EVENT_COMPAT_HEAD, compat_hdr_len, value,
					      compat_value_bytes, extra, data_len);
	if (!compskb) {
		kfree_skb(skb);
		return nullptr;
	}
	// A 32-bit reader is given the compatible form.
	skb_shinfo(skb)->frag_list = compskb;
	return skb;
}

extern "C" void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
				    const char *extra)
{
	struct sk_buff *skb = wireless_event_message(dev, cmd, wrqu, extra);
	if (!skb)
		return;
	skb_queue_tail(&dev_net(dev)->wext_nlevents, skb);
	schedule_work(&wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

static int __init wireless_nlevent_init(void)
{
	INIT_WORK(&wireless_nlevent_work, wireless_nlevent_process);
	return register_pernet_subsys(&wext_pernet_ops);
}
subsys_initcall(wireless_nlevent_init);
