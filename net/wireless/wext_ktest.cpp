// Wireless event messages: a link message of the device whose
// IFLA_WIRELESS attribute holds the event in the 64-bit layout, with the
// 32-bit layout in a second message on its fragment list; events refused
// for an unknown number or a length out of bounds; and a spy threshold
// crossing sending its event only past the far threshold.
#include "wext.h"

#include <uapi/varno/if_link.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/iw_handler.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// An unregistered Ethernet device that events can name.
class EventDevice {
public:
	EventDevice() : dev_(alloc_netdev(0, "wkt0", ether_setup))
	{
		if (dev_) {
			strlcpy(dev_->name, "wkt0", sizeof(dev_->name));
			dev_->ifindex = 73;
		}
	}
	~EventDevice()
	{
		if (dev_)
			free_netdev(dev_);
	}
	EventDevice(const EventDevice &) = delete;
	EventDevice &operator=(const EventDevice &) = delete;
	struct net_device *get() const { return dev_; }

private:
	struct net_device *dev_;
};

// The IFLA_WIRELESS payload of a message, or null.
const u8 *wireless_attr(struct sk_buff *skb, int *len)
{
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
	if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len > skb->len)
		return nullptr;
	struct nlattr *attrs = nlmsg_attrdata(nlh, sizeof(struct ifinfomsg));
	struct nlattr *a = nla_find(attrs, nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), IFLA_WIRELESS);
	if (!a)
		return nullptr;
	*len = nla_len(a);
	return static_cast<const u8 *>(nla_data(a));
}

u16 u16_at(const u8 *p, size_t offset)
{
	u16 v;
	memcpy(&v, p + offset, sizeof(v));
	return v;
}

} // namespace

KTEST(wext, point_event_in_both_layouts)
{
	EventDevice dev;
	KT_ASSERT(dev.get() != nullptr);
	union iwreq_data wrqu = {};
	wrqu.data.length = 5;
	wrqu.data.flags = 0x21;
	struct sk_buff *skb = wireless_event_message(dev.get(), 0x8c02, &wrqu, "Hello");
	KT_ASSERT(skb != nullptr);
	auto *ifi = static_cast<struct ifinfomsg *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(skb->data)));
	KT_EXPECT_EQ(ifi->ifi_index, 73);
	KT_EXPECT_EQ(ifi->ifi_type, ARPHRD_ETHER);

	int len = 0;
	const u8 *ev = wireless_attr(skb, &len);
	KT_EXPECT(ev != nullptr);
	if (ev) {
		// len, cmd, 4 zero bytes, length, flags, 4 zero bytes, data.
		static const u8 want[] = {21, 0, 0x02, 0x8c, 0, 0, 0, 0, 5, 0, 0x21, 0, 0, 0, 0, 0, 'H', 'e', 'l', 'l', 'o'};
		KT_EXPECT_EQ(len, 21);
		KT_EXPECT(len == 21 && !memcmp(ev, want, sizeof(want)));
	}
	struct sk_buff *compat = skb_shinfo(skb)->frag_list;
	KT_EXPECT(compat != nullptr);
	if (compat) {
		const u8 *cev = wireless_attr(compat, &len);
		KT_EXPECT(cev != nullptr);
		// len, cmd, length, flags, data.
		static const u8 want[] = {13, 0, 0x02, 0x8c, 5, 0, 0x21, 0, 'H', 'e', 'l', 'l', 'o'};
		KT_EXPECT(cev && len == 13 && !memcmp(cev, want, sizeof(want)));
	}
	kfree_skb(skb);
}

KTEST(wext, value_events_and_refusals)
{
	EventDevice dev;
	KT_ASSERT(dev.get() != nullptr);
	// An address: 24 bytes (8 of head), 20 in the 32-bit form.
	union iwreq_data wrqu = {};
	wrqu.addr.sa_family = 1;
	memcpy(wrqu.addr.sa_data, "\x02\x00\x00\x00\x73\x07", 6);
	struct sk_buff *skb = wireless_event_message(dev.get(), 0x8c00, &wrqu, nullptr);
	KT_ASSERT(skb != nullptr);
	int len = 0;
	const u8 *ev = wireless_attr(skb, &len);
	KT_EXPECT(ev && len == 24 && u16_at(ev, 0) == 24 && u16_at(ev, 2) == 0x8c00 && u16_at(ev, 8) == 1);
	const u8 *cev = skb_shinfo(skb)->frag_list ? wireless_attr(skb_shinfo(skb)->frag_list, &len) : nullptr;
	KT_EXPECT(cev && len == 20 && u16_at(cev, 0) == 20 && u16_at(cev, 4) == 1);
	kfree_skb(skb);

	// A pointer event sent without data carries only its length.
	wrqu = {};
	wrqu.data.length = 3;
	skb = wireless_event_message(dev.get(), 0x8c05, &wrqu, nullptr);
	KT_ASSERT(skb != nullptr);
	ev = wireless_attr(skb, &len);
	KT_EXPECT(ev && len == 16 && u16_at(ev, 8) == 3);
	kfree_skb(skb);

	struct Refused {
		unsigned int cmd;
		u16 length;
	};
	static const Refused refused[] = {
		{0x8b37, 0},  // past the standard requests
		{0x8be0, 0},  // private requests are no events
		{0x8c0a, 0},  // past the events
		{0x8c02, 257}, // too big
		{0x8b36, 35}, // too small
	};
	for (const Refused &r : refused) {
		wrqu = {};
		wrqu.data.length = r.length;
		skb = wireless_event_message(dev.get(), r.cmd, &wrqu, "x");
		KT_EXPECT(skb == nullptr);
		if (skb)
			kfree_skb(skb);
	}
}

// The spy list handler takes at most the table's addresses, whoever calls
// it; a refused list leaves the one in place.
KTEST(wext, spy_list_longer_than_the_table_is_refused)
{
	EventDevice d;
	struct net_device *dev = d.get();
	KT_ASSERT(dev);
	struct iw_spy_data spy = {};
	struct iw_public_data pub = {};
	pub.spy_data = &spy;
	dev->wireless_data = &pub;
	struct sockaddr addrs[IW_SPY_MAX + 1] = {};
	for (unsigned int i = 0; i <= IW_SPY_MAX; i++)
		addrs[i].sa_data[5] = static_cast<char>(i + 1);
	union iwreq_data wrqu = {};
	struct iw_request_info info = {WEXT_SET_SPY, 0};
	wrqu.data.length = 2;
	KT_EXPECT_EQ(iw_handler_set_spy(dev, &info, &wrqu, reinterpret_cast<char *>(addrs)), 0);
	KT_EXPECT_EQ(spy.spy_number, 2);
	wrqu.data.length = IW_SPY_MAX + 1;
	KT_EXPECT_EQ(iw_handler_set_spy(dev, &info, &wrqu, reinterpret_cast<char *>(addrs)), -E2BIG);
	KT_EXPECT_EQ(spy.spy_number, 2);
	KT_EXPECT_EQ(spy.spy_address[1][5], 2);
	dev->wireless_data = nullptr;
}
