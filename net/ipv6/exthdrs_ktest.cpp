// The sender's extension headers: a socket's options record renewed one
// header at a time from a caller's buffer, duplicated, fixed up without a
// routing header, and pushed in front of a packet in wire order with the
// routing header's first hop taken out.
#include <uapi/varno/socket.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

struct in6_addr addr(u8 last)
{
	struct in6_addr a{};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[15] = last;
	return a;
}

// A socket to charge the records to, and kernel buffers accepted as the
// caller's.
class Fixture {
public:
	Fixture()
	{
		old_fs_ = get_fs();
		set_fs(KERNEL_ADDR_LIMIT);
		if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock_))
			sock_ = nullptr;
	}
	~Fixture()
	{
		if (sock_)
			sock_release(sock_);
		set_fs(old_fs_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;
	struct sock *sk() const { return sock_ ? sock_->sk : nullptr; }

	// Replaces one header; the old record goes.
	int renew(struct ipv6_txoptions *&opt, int type, const void *hdr, int len)
	{
		struct ipv6_txoptions *n = ipv6_renew_options(
			sk(), opt, type, static_cast<struct ipv6_opt_hdr __user *>(const_cast<void *>(hdr)), len);
		if (IS_ERR(n))
			return static_cast<int>(PTR_ERR(n));
		if (opt)
			sock_kfree_s(sk(), opt, opt->tot_len);
		opt = n;
		return 0;
	}

private:
	struct socket *sock_ = nullptr;
	unsigned long old_fs_;
};

} // namespace

KTEST(ipv6_exthdrs, options_are_renewed_duplicated_and_pushed_in_wire_order)
{
	Fixture f;
	KT_ASSERT(f.sk());
	struct ipv6_txoptions *opt = nullptr;

	const u8 hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	const u8 dst0[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	const u8 dst1[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	u8 rth[40] = {0, 4, 0, 2};
	const struct in6_addr hop1 = addr(1), hop2 = addr(2), final_dst = addr(9);
	memcpy(rth + 8, &hop1, 16);
	memcpy(rth + 24, &hop2, 16);

	KT_ASSERT_EQ(f.renew(opt, IPV6_HOPOPTS, hop, 8), 0);
	KT_ASSERT_EQ(f.renew(opt, IPV6_RTHDR, rth, 40), 0);
	KT_ASSERT_EQ(f.renew(opt, IPV6_DSTOPTS, dst1, 8), 0);
	KT_ASSERT_EQ(f.renew(opt, IPV6_RTHDRDSTOPTS, dst0, 8), 0);
	KT_ASSERT(opt);
	KT_EXPECT_EQ(opt->opt_nflen, 56);
	KT_EXPECT_EQ(opt->opt_flen, 8);
	KT_EXPECT_EQ(opt->tot_len, static_cast<s32>(sizeof(struct ipv6_txoptions) + 64));

	// A header claiming more than the bytes given is refused, the record
	// unchanged.
	const u8 claims_16[8] = {0, 1, 1, 4, 0, 0, 0, 0};
	KT_EXPECT_EQ(f.renew(opt, IPV6_HOPOPTS, claims_16, 8), -EINVAL);
	KT_EXPECT_EQ(opt->opt_nflen, 56);

	// The copy is a block of its own with the same headers.
	struct ipv6_txoptions *copy = ipv6_dup_options(f.sk(), opt);
	KT_ASSERT(copy);
	KT_EXPECT(reinterpret_cast<char *>(copy->srcrt) > reinterpret_cast<char *>(copy));
	KT_EXPECT(reinterpret_cast<char *>(copy->srcrt) < reinterpret_cast<char *>(copy) + copy->tot_len);
	KT_EXPECT_EQ(memcmp(copy->srcrt, opt->srcrt, 40), 0);
	sock_kfree_s(f.sk(), copy, copy->tot_len);

	// The flow goes to the first hop; the final destination is kept.
	struct flowi6 fl6{};
	fl6.daddr = final_dst;
	struct in6_addr saved;
	KT_EXPECT(fl6_update_dst(&fl6, opt, &saved) == &saved);
	KT_EXPECT(ipv6_addr_equal(&fl6.daddr, &hop1));
	KT_EXPECT(ipv6_addr_equal(&saved, &final_dst));

	// Pushed: hop-by-hop, destination options, routing, destination
	// options, then the upper layer (17).
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_reserve(skb, 200);
	u8 proto = 17;
	struct in6_addr first_hop = final_dst;
	struct in6_addr *daddr = &first_hop;
	ipv6_push_frag_opts(skb, opt, &proto);
	ipv6_push_nfrag_opts(skb, opt, &proto, &daddr);
	KT_EXPECT_EQ(proto, NEXTHDR_HOP);
	KT_EXPECT_EQ(skb->len, 64u);
	const u8 *d = skb->data;
	KT_EXPECT_EQ(d[0], NEXTHDR_DEST);     // hop-by-hop names dst0
	KT_EXPECT_EQ(d[8], NEXTHDR_ROUTING);  // dst0 names the routing header
	KT_EXPECT_EQ(d[16], NEXTHDR_DEST);    // the routing header names dst1
	KT_EXPECT_EQ(d[56], 17);              // dst1 names the upper layer
	KT_EXPECT(ipv6_addr_equal(daddr, &hop1));
	KT_EXPECT_EQ(memcmp(d + 16 + 8, &hop2, 16), 0);
	KT_EXPECT_EQ(memcmp(d + 16 + 24, &final_dst, 16), 0);
	kfree_skb(skb);

	// Without the routing header the destination options before it go.
	KT_ASSERT_EQ(f.renew(opt, IPV6_RTHDR, nullptr, 0), 0);
	KT_EXPECT(opt->srcrt == nullptr);
	struct ipv6_txoptions space;
	struct ipv6_txoptions *fixed = ipv6_fixup_options(&space, opt);
	KT_EXPECT(fixed == &space);
	KT_EXPECT(fixed->dst0opt == nullptr);
	KT_EXPECT_EQ(fixed->opt_nflen, 8);
	KT_EXPECT(opt->dst0opt != nullptr);

	// Removing every header leaves no record.
	KT_ASSERT_EQ(f.renew(opt, IPV6_HOPOPTS, nullptr, 0), 0);
	KT_ASSERT_EQ(f.renew(opt, IPV6_RTHDRDSTOPTS, nullptr, 0), 0);
	struct ipv6_txoptions *last = opt;
	KT_EXPECT(ipv6_renew_options(f.sk(), opt, IPV6_DSTOPTS, nullptr, 0) == nullptr);
	sock_kfree_s(f.sk(), last, last->tot_len);
}
