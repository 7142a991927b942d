// Ematch trees from attributes: what validation accepts and refuses, the
// tree written back, and a tree run on a packet with a kind of the
// test's own.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Kind 0x7e57: matches when the packet's mark has every bit of its
// simple value.
int kt_em_match(struct sk_buff *skb, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	return (skb->mark & m->data) == m->data;
}

struct tcf_ematch_ops kt_em_ops = {.kind = 0x7e57, .datalen = 4, .match = kt_em_match};

// A tree attribute built in place: header, then matches.
class TreeAttr {
public:
	explicit TreeAttr(u16 nmatches)
	{
		buf_ = static_cast<unsigned char *>(kzalloc(1024, GFP_KERNEL));
		if (!buf_)
			return;
		top_ = put(1, nullptr, 0);
		const struct tcf_ematch_tree_hdr hdr = {.nmatches = nmatches, .progid = 0};
		put(TCA_EMATCH_TREE_HDR, &hdr, sizeof(hdr));
		list_ = put(TCA_EMATCH_TREE_LIST, nullptr, 0);
	}
	~TreeAttr() { kfree(buf_); }
	TreeAttr(const TreeAttr &) = delete;
	TreeAttr &operator=(const TreeAttr &) = delete;

	// One match of type `type` with kind, flags and data bytes.
	void match(int type, u16 kind, u16 flags, const void *data, int len)
	{
		unsigned char tmp[64] = {};
		const struct tcf_ematch_hdr h = {.matchid = 0, .kind = kind, .flags = flags, .pad = 0};
		memcpy(tmp, &h, sizeof(h));
		memcpy(tmp + sizeof(h), data, static_cast<size_t>(len));
		put(type, tmp, static_cast<int>(sizeof(h)) + len);
	}
	void match_u32(int type, u16 kind, u16 flags, u32 v) { match(type, kind, flags, &v, sizeof(v)); }

	struct nlattr *attr()
	{
		reinterpret_cast<struct nlattr *>(buf_ + list_)->nla_len = static_cast<u16>(len_ - list_);
		reinterpret_cast<struct nlattr *>(buf_ + top_)->nla_len = static_cast<u16>(len_ - top_);
		return reinterpret_cast<struct nlattr *>(buf_ + top_);
	}
	bool ok() const { return buf_ != nullptr; }

private:
	int put(int type, const void *data, int len)
	{
		const int at = len_;
		auto *a = reinterpret_cast<struct nlattr *>(buf_ + at);
		a->nla_type = static_cast<u16>(type);
		a->nla_len = static_cast<u16>(NLA_HDRLEN + len);
		if (len)
			memcpy(buf_ + at + NLA_HDRLEN, data, static_cast<size_t>(len));
		len_ += NLA_ALIGN(NLA_HDRLEN + len);
		return at;
	}
	unsigned char *buf_ = nullptr;
	int len_ = 0;
	int top_ = 0;
	int list_ = 0;
};

} // namespace

KTEST(netdev, ematch_trees_are_validated_before_use)
{
	KT_ASSERT_EQ(tcf_em_register(&kt_em_ops), 0);
	KT_EXPECT_EQ(tcf_em_register(&kt_em_ops), -EEXIST);
	static struct tcf_ematch_ops no_match = {.kind = 0x7e58};
	KT_EXPECT_EQ(tcf_em_register(&no_match), -EINVAL);
	RtnlGuard rtnl;
	struct tcf_ematch_tree tree;

	KT_EXPECT_EQ(tcf_em_tree_validate(nullptr, nullptr, &tree), 0);
	KT_EXPECT_EQ(tree.hdr.nmatches, 0);
	KT_EXPECT(tree.matches == nullptr);

	auto check = [&](TreeAttr &t, const char *name, int expected) {
		const int err = tcf_em_tree_validate(nullptr, t.attr(), &tree);
		if (err != expected)
			printk(KERN_INFO "ematch case %s: %d, expected %d\n", name, err, expected);
		KT_EXPECT_EQ(err, expected);
		KT_EXPECT(err == 0 || tree.matches == nullptr);
	};
	{
		TreeAttr t(2);
		KT_ASSERT(t.ok());
		t.match_u32(1, 0x7e57, TCF_EM_SIMPLE, 1);
		check(t, "fewer matches than the header says", -EINVAL);
	}
	{
		TreeAttr t(1);
		t.match_u32(2, 0x7e57, TCF_EM_SIMPLE, 1);
		check(t, "first match of type 2", -EINVAL);
	}
	static constexpr u32 bad_refs[] = {0, 1, 3};
	for (u32 ref : bad_refs) {
		TreeAttr t(3);
		t.match_u32(1, 0x7e57, TCF_EM_SIMPLE | TCF_EM_REL_AND, 1);
		t.match_u32(2, TCF_EM_CONTAINER, TCF_EM_REL_END, ref);
		t.match_u32(3, 0x7e57, TCF_EM_SIMPLE, 2);
		check(t, "container pointing back, at itself or outside", -EINVAL);
	}
	{
		TreeAttr t(1);
		t.match_u32(1, 0x7e57, TCF_EM_SIMPLE | TCF_EM_REL_MASK, 1);
		check(t, "relation 3", -EINVAL);
	}
	{
		TreeAttr t(1);
		const u16 two = 1;
		t.match(1, 0x7e57, TCF_EM_SIMPLE, &two, sizeof(two));
		check(t, "simple match with 2 bytes", -EINVAL);
	}
	{
		TreeAttr t(1);
		t.match_u32(1, 0x7e59, TCF_EM_SIMPLE, 1);
		check(t, "kind nobody registers", -ENOENT);
	}

	// Mark has bit 0 AND (container: bit 1 OR bit 2): accepted, written
	// back as given, and run.
	TreeAttr t(4);
	t.match_u32(1, 0x7e57, TCF_EM_SIMPLE | TCF_EM_REL_AND, 1);
	t.match_u32(2, TCF_EM_CONTAINER, TCF_EM_REL_END, 2);
	t.match_u32(3, 0x7e57, TCF_EM_SIMPLE | TCF_EM_REL_OR, 2);
	t.match_u32(4, 0x7e57, TCF_EM_SIMPLE, 4);
	KT_ASSERT_EQ(tcf_em_tree_validate(nullptr, t.attr(), &tree), 0);
	KT_EXPECT_EQ(tree.hdr.nmatches, 4);
	KT_EXPECT_EQ(tree.matches[1].data, 2UL);
	KT_EXPECT_EQ(tree.matches[3].data, 4UL);

	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	KT_ASSERT(skb);
	struct tcf_pkt_info info = {};
	const struct {
		u32 mark;
		int result;
	} marks[] = {{0, 0}, {1, 0}, {3, 1}, {5, 1}, {6, 0}, {7, 1}};
	for (const auto &c : marks) {
		skb->mark = c.mark;
		KT_EXPECT_EQ(tcf_em_tree_match(skb, &tree, &info), c.result);
	}
	KT_ASSERT_EQ(tcf_em_tree_dump(skb, &tree, 1), 0);
	const struct nlattr *dumped = reinterpret_cast<const struct nlattr *>(skb->data);
	struct nlattr *given = t.attr();
	KT_EXPECT_EQ(dumped->nla_len, given->nla_len);
	KT_EXPECT(memcmp(dumped, given, given->nla_len) == 0);
	kfree_skb(skb);
	tcf_em_tree_destroy(nullptr, &tree);
	KT_EXPECT(tree.matches == nullptr);
	tcf_em_unregister(&kt_em_ops);
}
