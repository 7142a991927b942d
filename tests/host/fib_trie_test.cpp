// The forwarding trie against a brute-force longest-prefix match: random
// tables built and torn down with the request flags, the trie's shape
// checked after every change, lookups compared, and a dump resumed over
// buffers that hold one, two or three routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "fib_trie_kernel.h"

extern "C" bool fib_trie_check(struct fib_table *tb, int *leaves);
extern "C" bool fib_trie_root_shape(struct fib_table *tb, int *pos, int *bits);

namespace {

// Route information stand-ins: one next hop, shared between equal
// requests, counted so leaks show.
std::vector<fib_info *> live_infos;
int notifications;
int cache_flushes;

fib_info *find_equal(const fib_config *cfg)
{
	for (fib_info *fi : live_infos)
		if (fi->fib_priority == cfg->fc_priority && fi->fib_scope == cfg->fc_scope &&
		    fi->fib_type == cfg->fc_type && fi->fib_nh[0].nh_gw == cfg->fc_gw &&
		    fi->fib_nh[0].nh_oif == cfg->fc_oif && fi->fib_protocol == cfg->fc_protocol)
			return fi;
	return nullptr;
}

// A dump's buffer: room for `budget` routes; what was written is kept.
struct dumped {
	u32 dst;
	int plen;
	u8 tos;
	u32 gw;
	bool operator==(const dumped &o) const { return dst == o.dst && plen == o.plen && tos == o.tos && gw == o.gw; }
};
std::vector<dumped> dump_out;
unsigned int dump_budget;

} // namespace

extern "C" {
// Nodes above a page come from the virtually contiguous allocator.
void *vzalloc(unsigned long size) { return calloc(1, size); }
void vfree(const void *p) { free(const_cast<void *>(p)); }

struct fib_info *fib_create_info(struct fib_config *cfg)
{
	if (fib_info *fi = find_equal(cfg)) {
		fi->fib_treeref++;
		return fi;
	}
	auto *fi = static_cast<fib_info *>(calloc(1, sizeof(fib_info) + sizeof(fib_nh)));
	fi->fib_treeref = 1;
	atomic_set(&fi->fib_clntref, 1);
	fi->fib_priority = cfg->fc_priority;
	fi->fib_scope = cfg->fc_scope;
	fi->fib_type = cfg->fc_type;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_nhs = 1;
	fi->fib_nh[0].nh_gw = cfg->fc_gw;
	fi->fib_nh[0].nh_oif = cfg->fc_oif;
	fi->fib_nh[0].nh_parent = fi;
	live_infos.push_back(fi);
	return fi;
}

void free_fib_info(struct fib_info *fi) { free(fi); }

void fib_release_info(struct fib_info *fi)
{
	if (--fi->fib_treeref)
		return;
	live_infos.erase(std::find(live_infos.begin(), live_infos.end(), fi));
	fi->fib_dead = 1;
	fib_info_put(fi);
}

int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if ((cfg->fc_oif && cfg->fc_oif != fi->fib_nh[0].nh_oif) || (cfg->fc_gw && cfg->fc_gw != fi->fib_nh[0].nh_gw))
		return 1;
	return 0;
}

void rtmsg_fib(int, u32, struct fib_alias *, int, u32, const struct nl_info *, unsigned int) { notifications++; }
void rt_cache_flush(struct net *) { cache_flushes++; }

int fib_dump_info(struct sk_buff *skb, u32, u32, int, u32, u8, u32 dst, int dst_len, u8 tos, struct fib_info *fi,
		  unsigned int)
{
	if (skb->len >= dump_budget)
		return -EMSGSIZE;
	skb->len++;
	dump_out.push_back({dst, dst_len, tos, fi->fib_nh[0].nh_gw});
	return static_cast<int>(skb->len);
}
}

namespace {

constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) { return htonl(a << 24 | b << 16 | c << 8 | d); }

fib_table *new_table()
{
	static bool caches = (fib_trie_init(), true);
	(void)caches;
	return fib_trie_table(RT_TABLE_MAIN);
}

struct Table {
	fib_table *tb = new_table();
	~Table() { fib_free_table(tb); }

	int add(u32 dst, int plen, u32 gw, unsigned int flags, u8 type = RTN_UNICAST, u8 tos = 0, u32 prio = 0,
		int oif = 1, u8 scope = RT_SCOPE_UNIVERSE)
	{
		fib_config cfg{};
		cfg.fc_dst = dst;
		cfg.fc_dst_len = static_cast<u8>(plen);
		cfg.fc_gw = gw;
		cfg.fc_nlflags = flags;
		cfg.fc_type = type;
		cfg.fc_tos = tos;
		cfg.fc_priority = prio;
		cfg.fc_oif = oif;
		cfg.fc_scope = scope;
		return fib_table_insert(tb, &cfg);
	}
	int del(u32 dst, int plen, u32 gw = 0, u8 type = 0, u8 tos = 0)
	{
		fib_config cfg{};
		cfg.fc_tos = tos;
		cfg.fc_dst = dst;
		cfg.fc_dst_len = static_cast<u8>(plen);
		cfg.fc_gw = gw;
		cfg.fc_type = type;
		cfg.fc_scope = RT_SCOPE_NOWHERE;
		return fib_table_delete(tb, &cfg);
	}
	// The gateway of the answer, or the lookup's result when not 0.
	long lookup(u32 dst, int oif = 0, u8 tos = 0, u8 scope = RT_SCOPE_UNIVERSE, fib_result *out = nullptr)
	{
		flowi4 fl{};
		fl.daddr = dst;
		fl.flowi4_oif = oif;
		fl.flowi4_tos = tos;
		fl.flowi4_scope = scope;
		fib_result res{};
		int err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
		if (out)
			*out = res;
		if (err)
			return err == 1 ? -1000 : err;
		return ntohl(res.fi->fib_nh[res.nh_sel].nh_gw);
	}
	bool consistent()
	{
		int leaves;
		return fib_trie_check(tb, &leaves);
	}
	std::vector<dumped> dump_all(unsigned int budget, Table *mutate_between = nullptr, u32 victim = 0, int vplen = 0)
	{
		std::vector<dumped> all;
		sk_buff req{};
		nlmsghdr nlh{};
		netlink_callback cb{};
		cb.skb = &req;
		cb.nlh = &nlh;
		dump_budget = budget;
		for (int pass = 0; pass < 10000; pass++) {
			sk_buff skb{};
			dump_out.clear();
			int r = fib_table_dump(tb, &skb, &cb);
			all.insert(all.end(), dump_out.begin(), dump_out.end());
			if (r >= 0)
				break;
			if (mutate_between && pass == 0) {
				while (mutate_between->del(victim, vplen) == 0) {
				}
				mutate_between = nullptr;
			}
		}
		return all;
	}
};

// The brute-force model: (prefix, plen) -> gateways in alias order.
struct Model {
	std::map<std::pair<u32, int>, u32> routes; // host-order prefix

	long lookup(u32 dst_host) const
	{
		int best = -1;
		long gw = -1000;
		for (auto &[k, g] : routes) {
			u32 mask = k.second ? ~0U << (32 - k.second) : 0;
			if ((dst_host & mask) == k.first && k.second > best) {
				best = k.second;
				gw = g;
			}
		}
		return gw;
	}
};

TEST(FibTrie, EmptyTableMatchesNothing)
{
	Table t;
	EXPECT_EQ(t.lookup(addr(10, 0, 0, 1)), -1000);
	EXPECT_EQ(t.tb->tb_data.stats.gets, 0u);
}

TEST(FibTrie, RandomTablesMatchBruteForce)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 6; round++) {
		Table t;
		Model m;
		int n = 50 + round * 120;
		// Prefixes crowd into a few /8s so nodes fill and inflate.
		for (int i = 0; i < n; i++) {
			int plen = std::uniform_int_distribution<int>(0, 32)(rng);
			u32 top = std::uniform_int_distribution<u32>(0, 3)(rng) << 30 | (rng() & 0x00FFFFFF) | 10U << 24;
			u32 prefix = plen ? top & (~0U << (32 - plen)) : 0;
			u32 gw = 0x0A000000U | static_cast<u32>(i + 1);
			int r = t.add(htonl(prefix), plen, htonl(gw), NLM_F_CREATE | NLM_F_EXCL);
			if (m.routes.count({prefix, plen})) {
				ASSERT_EQ(r, -EEXIST);
				continue;
			}
			ASSERT_EQ(r, 0);
			m.routes[{prefix, plen}] = gw;
			ASSERT_TRUE(t.consistent()) << "after insert " << i;
		}
		for (int q = 0; q < 2000; q++) {
			u32 dst = q % 2 ? static_cast<u32>(rng()) : (10U << 24 | (rng() & 0x00FFFFFF) | (rng() & 3) << 30);
			ASSERT_EQ(t.lookup(htonl(dst)), m.lookup(dst)) << std::hex << dst;
		}
		// Delete a random half and check again, then the rest.
		std::vector<std::pair<u32, int>> keys;
		for (auto &[k, g] : m.routes)
			keys.push_back(k);
		std::shuffle(keys.begin(), keys.end(), rng);
		for (size_t i = 0; i < keys.size(); i++) {
			ASSERT_EQ(t.del(htonl(keys[i].first), keys[i].second), 0);
			m.routes.erase(keys[i]);
			ASSERT_TRUE(t.consistent()) << "after delete " << i;
			if (i == keys.size() / 2)
				for (int q = 0; q < 1000; q++) {
					u32 dst = 10U << 24 | (rng() & 0x00FFFFFF) | (rng() & 3) << 30;
					ASSERT_EQ(t.lookup(htonl(dst)), m.lookup(dst));
				}
		}
		EXPECT_EQ(t.tb->tb_data.trie, nullptr);
		EXPECT_EQ(t.tb->tb_num_default, 0);
		synchronize_rcu();
		EXPECT_TRUE(live_infos.empty());
	}
}

TEST(FibTrie, RequestFlags)
{
	Table t;
	u32 net = addr(10, 1, 0, 0), gw1 = addr(10, 0, 0, 1), gw2 = addr(10, 0, 0, 2), gw3 = addr(10, 0, 0, 3);
	struct step {
		const char *what;
		u32 gw;
		unsigned int flags;
		int result;
		std::vector<u32> order; // gateways of the /16 after the step
	} steps[] = {
		{"replace of a missing route without create", gw1, NLM_F_REPLACE, -ENOENT, {}},
		{"create", gw1, NLM_F_CREATE | NLM_F_EXCL, 0, {gw1}},
		{"the same route again, exclusive", gw1, NLM_F_CREATE | NLM_F_EXCL, -EEXIST, {gw1}},
		{"the same route again, create only", gw1, NLM_F_CREATE, -EEXIST, {gw1}},
		{"append with another gateway", gw2, NLM_F_CREATE | NLM_F_APPEND, 0, {gw1, gw2}},
		{"create alone goes in front", gw3, NLM_F_CREATE, 0, {gw3, gw1, gw2}},
		{"replace of the identical first route", gw3, NLM_F_REPLACE, 0, {gw3, gw1, gw2}},
		{"replace matching a later route", gw2, NLM_F_REPLACE, -EEXIST, {gw3, gw1, gw2}},
		{"exclusive with a different gateway", gw2, NLM_F_CREATE | NLM_F_EXCL, -EEXIST, {gw3, gw1, gw2}},
	};
	for (auto &s : steps) {
		int before = notifications;
		EXPECT_EQ(t.add(net, 16, s.gw, s.flags), s.result) << s.what;
		if (s.result) {
			EXPECT_EQ(notifications, before) << s.what;
		}
		std::vector<u32> order;
		for (auto &d : t.dump_all(100))
			order.push_back(d.gw);
		EXPECT_EQ(order, s.order) << s.what;
	}
	// Replace swaps the first alias; the one replaced is released.
	EXPECT_EQ(t.add(net, 16, addr(10, 0, 0, 4), NLM_F_REPLACE), 0);
	std::vector<u32> order;
	for (auto &d : t.dump_all(100))
		order.push_back(d.gw);
	EXPECT_EQ(order, (std::vector<u32>{addr(10, 0, 0, 4), gw1, gw2}));
	EXPECT_EQ(t.add(addr(10, 2, 0, 0), 16, 0, NLM_F_REPLACE | NLM_F_CREATE), 0);
	// A delete naming a gateway no route has changes nothing.
	EXPECT_EQ(t.del(net, 16, addr(10, 0, 0, 9)), -ESRCH);
	EXPECT_EQ(t.del(net, 16, 0, RTN_UNREACHABLE), -ESRCH);
	EXPECT_EQ(t.del(net, 16, gw2), 0);
	EXPECT_EQ(t.del(net, 16), 0); // the first alias
	EXPECT_EQ(t.lookup(addr(10, 1, 2, 3)), ntohl(gw1));
	EXPECT_EQ(t.del(net, 16), 0);
	EXPECT_EQ(t.del(net, 16), -ESRCH);
	EXPECT_EQ(t.del(addr(10, 2, 0, 0), 16), 0);
	// Prefix length and host bits are checked before anything else.
	EXPECT_EQ(t.add(net, 33, 0, NLM_F_CREATE), -EINVAL);
	EXPECT_EQ(t.add(addr(10, 1, 0, 1), 16, 0, NLM_F_CREATE), -EINVAL);
	EXPECT_EQ(t.del(addr(10, 1, 0, 1), 16), -EINVAL);
	EXPECT_EQ(t.tb->tb_data.trie, nullptr);
	synchronize_rcu();
	EXPECT_TRUE(live_infos.empty());
}

TEST(FibTrie, ReplaceOfTheIdenticalFirstRouteIsSilent)
{
	Table t;
	u32 net = addr(10, 7, 0, 0);
	ASSERT_EQ(t.add(net, 16, addr(10, 0, 0, 1), NLM_F_CREATE), 0);
	int before = notifications;
	EXPECT_EQ(t.add(net, 16, addr(10, 0, 0, 1), NLM_F_REPLACE), 0);
	EXPECT_EQ(notifications, before);
	EXPECT_EQ(t.del(net, 16), 0);
	synchronize_rcu();
	EXPECT_TRUE(live_infos.empty());
}

// Routes whose information carries the dead flag are passed over by the
// lookup and taken out by the flush; the rest stay, emptied leaves go.
TEST(FibTrie, FlushTakesOnlyDeadRoutes)
{
	Table t;
	u32 dead_gw = addr(10, 0, 0, 66), live_gw = addr(10, 0, 0, 1);
	ASSERT_EQ(t.add(addr(0, 0, 0, 0), 0, dead_gw, NLM_F_CREATE), 0);
	ASSERT_EQ(t.add(addr(0, 0, 0, 0), 0, live_gw, NLM_F_CREATE | NLM_F_APPEND), 0);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(t.add(addr(10, i, 0, 0), 16, i % 2 ? dead_gw : live_gw, NLM_F_CREATE), 0);
	ASSERT_EQ(t.add(addr(10, 1, 0, 0), 24, live_gw, NLM_F_CREATE), 0);
	ASSERT_EQ(t.add(addr(10, 3, 0, 0), 24, dead_gw, NLM_F_CREATE), 0);
	EXPECT_EQ(t.tb->tb_num_default, 2);
	fib_info *dead = nullptr;
	for (fib_info *fi : live_infos)
		if (fi->fib_nh[0].nh_gw == dead_gw)
			dead = fi;
	ASSERT_NE(dead, nullptr);
	dead->fib_flags |= RTNH_F_DEAD;

	// The dead /24 and /16 fall back to the live default route behind
	// the dead one.
	EXPECT_EQ(t.lookup(addr(10, 3, 0, 9)), ntohl(live_gw));
	EXPECT_EQ(t.lookup(addr(10, 1, 0, 9)), ntohl(live_gw));

	EXPECT_EQ(fib_table_flush(t.tb), 1 + 20 + 1);
	EXPECT_TRUE(t.consistent());
	EXPECT_EQ(t.tb->tb_num_default, 1);
	std::vector<dumped> left = t.dump_all(1000);
	EXPECT_EQ(left.size(), 1u + 20 + 1);
	for (auto &d : left)
		EXPECT_EQ(d.gw, live_gw);
	EXPECT_EQ(fib_table_flush(t.tb), 0);
	for (auto &d : left)
		ASSERT_EQ(t.del(d.dst, d.plen), 0);
	EXPECT_EQ(t.tb->tb_data.trie, nullptr);
	synchronize_rcu();
	EXPECT_TRUE(live_infos.empty());
}

TEST(FibTrie, TwoHalvesMakeOneBinaryRoot)
{
	Table t;
	ASSERT_EQ(t.add(addr(0, 0, 0, 0), 1, addr(1, 1, 1, 1), NLM_F_CREATE), 0);
	int pos, bits;
	EXPECT_FALSE(fib_trie_root_shape(t.tb, &pos, &bits)); // a single leaf
	ASSERT_EQ(t.add(addr(128, 0, 0, 0), 1, addr(2, 2, 2, 2), NLM_F_CREATE), 0);
	ASSERT_TRUE(fib_trie_root_shape(t.tb, &pos, &bits));
	EXPECT_EQ(pos, 0);
	EXPECT_EQ(bits, 1);
	EXPECT_EQ(t.lookup(addr(200, 0, 0, 1)), 0x02020202);
	EXPECT_EQ(t.lookup(addr(100, 0, 0, 1)), 0x01010101);
	EXPECT_EQ(t.del(addr(0, 0, 0, 0), 1), 0);
	EXPECT_EQ(t.del(addr(128, 0, 0, 0), 1), 0);
	synchronize_rcu();
}

TEST(FibTrie, HostRoutesInflateTheirNode)
{
	Table t;
	for (int i = 0; i < 256; i++) {
		ASSERT_EQ(t.add(addr(192, 168, 1, i), 32, addr(10, 0, 0, 1), NLM_F_CREATE), 0);
		ASSERT_TRUE(t.consistent());
	}
	// A full /24 of host routes ends as one node indexing all 8 bits.
	int pos, bits;
	ASSERT_TRUE(fib_trie_root_shape(t.tb, &pos, &bits));
	EXPECT_EQ(pos, 24);
	EXPECT_EQ(bits, 8);
	for (int i = 0; i < 256; i += 2)
		ASSERT_EQ(t.del(addr(192, 168, 1, i), 32), 0);
	EXPECT_TRUE(t.consistent());
	for (int i = 1; i < 256; i += 2)
		ASSERT_EQ(t.lookup(addr(192, 168, 1, i)), 0x0A000001);
	EXPECT_EQ(t.lookup(addr(192, 168, 1, 2)), -1000);
	for (int i = 1; i < 256; i += 2)
		ASSERT_EQ(t.del(addr(192, 168, 1, i), 32), 0);
	EXPECT_EQ(t.tb->tb_data.trie, nullptr);
	synchronize_rcu();
}

TEST(FibTrie, LookupSemantics)
{
	Table t;
	ASSERT_EQ(t.add(addr(10, 0, 0, 0), 8, addr(1, 0, 0, 1), NLM_F_CREATE), 0);
	ASSERT_EQ(t.add(addr(10, 1, 0, 0), 16, 0, NLM_F_CREATE, RTN_UNREACHABLE), 0);
	ASSERT_EQ(t.add(addr(10, 2, 0, 0), 16, addr(1, 0, 0, 2), NLM_F_CREATE, RTN_UNICAST, 0x10), 0);
	ASSERT_EQ(t.add(addr(10, 3, 0, 0), 16, addr(1, 0, 0, 3), NLM_F_CREATE, RTN_UNICAST, 0, 0, 7), 0);
	ASSERT_EQ(t.add(addr(0, 0, 0, 0), 0, addr(1, 0, 0, 9), NLM_F_CREATE), 0);
	EXPECT_EQ(t.tb->tb_num_default, 1);
	struct {
		const char *what;
		u32 dst;
		int oif;
		u8 tos;
		u8 scope;
		long want;
	} cases[] = {
		{"longest match", addr(10, 9, 9, 9), 0, 0, 0, 0x01000001},
		{"unreachable ends the lookup", addr(10, 1, 2, 3), 0, 0, 0, -EHOSTUNREACH},
		{"matching TOS", addr(10, 2, 0, 1), 0, 0x10, 0, 0x01000002},
		{"other TOS falls back", addr(10, 2, 0, 1), 0, 0x08, 0, 0x01000001},
		{"no TOS falls back", addr(10, 2, 0, 1), 0, 0, 0, 0x01000001},
		{"output interface filter", addr(10, 3, 0, 1), 7, 0, 0, 0x01000003},
		{"other interface falls back", addr(10, 3, 0, 1), 1, 0, 0, 0x01000001},
		{"default route", addr(11, 0, 0, 1), 0, 0, 0, 0x01000009},
		{"link scope skips universe routes", addr(10, 9, 9, 9), 0, 0, RT_SCOPE_LINK, -1000},
	};
	for (auto &c : cases)
		EXPECT_EQ(t.lookup(c.dst, c.oif, c.tos, c.scope), c.want) << c.what;

	// A dead next hop is passed over for a shorter prefix.
	fib_result res;
	ASSERT_EQ(t.lookup(addr(10, 3, 0, 1), 0, 0, 0, &res), 0x01000003);
	res.fi->fib_nh[0].nh_flags |= RTNH_F_DEAD;
	EXPECT_EQ(t.lookup(addr(10, 3, 0, 1)), 0x01000001);
	res.fi->fib_nh[0].nh_flags = 0;

	// Without the no-reference flag each lookup takes one reference.
	flowi4 fl{};
	fl.daddr = addr(10, 9, 9, 9);
	ASSERT_EQ(fib_table_lookup(t.tb, &fl, &res, 0), 0);
	EXPECT_EQ(atomic_read(&res.fi->fib_clntref), 2);
	fib_info_put(res.fi);

	// A delete finds routes by TOS too.
	EXPECT_EQ(t.del(addr(10, 2, 0, 0), 16), -ESRCH);
	EXPECT_EQ(t.del(addr(10, 2, 0, 0), 16, 0, 0, 0x10), 0);
	for (auto [d, l] : {std::pair{addr(10, 0, 0, 0), 8}, {addr(10, 1, 0, 0), 16}, {addr(10, 3, 0, 0), 16},
			    {addr(0, 0, 0, 0), 0}})
		ASSERT_EQ(t.del(d, l), 0);
	EXPECT_EQ(t.tb->tb_num_default, 0);
	synchronize_rcu();
	EXPECT_TRUE(live_infos.empty());
}

TEST(FibTrie, DumpResumesOverTinyBuffers)
{
	Table t;
	std::mt19937 rng(7);
	for (int i = 0; i < 300; i++) {
		int plen = 8 + static_cast<int>(rng() % 25);
		u32 p = (10U << 24 | (rng() & 0x00FFFFFF)) & (~0U << (32 - plen));
		t.add(htonl(p), plen, htonl(0x0B000000 | i), NLM_F_CREATE | NLM_F_APPEND);
		if (i % 3 == 0)
			t.add(htonl(p), plen, htonl(0x0C000000 | i), NLM_F_CREATE | NLM_F_APPEND);
	}
	std::vector<dumped> whole = t.dump_all(100000);
	ASSERT_GT(whole.size(), 300u);
	// Keys come out ascending.
	for (size_t i = 1; i < whole.size(); i++)
		ASSERT_LE(ntohl(whole[i - 1].dst), ntohl(whole[i].dst));
	for (unsigned int budget : {1u, 2u, 3u})
		EXPECT_EQ(t.dump_all(budget), whole) << "budget " << budget;

	// A leaf is deleted between two passes: the leaf before the one the
	// dump stopped in, or that leaf itself (then the dump goes on by leaf
	// position with the next leaf's first route). Nothing is repeated or
	// missed.
	struct {
		u32 victim;
		std::vector<u32> want;
	} resumes[] = {
		{addr(10, 1, 0, 0), {0x01000001, 0x01000002, 0x01000016, 0x01000003, 0x01000004, 0x01000005, 0x01000006}},
		{addr(10, 2, 0, 0), {0x01000001, 0x01000002, 0x01000003, 0x01000004, 0x01000005, 0x01000006}},
	};
	for (auto &r : resumes) {
		Table s;
		for (u32 i = 1; i <= 6; i++)
			s.add(addr(10, i, 0, 0), 16, addr(1, 0, 0, i), NLM_F_CREATE);
		s.add(addr(10, 2, 0, 0), 16, addr(1, 0, 0, 22), NLM_F_CREATE | NLM_F_APPEND);
		std::vector<u32> gws;
		for (auto &d : s.dump_all(2, &s, r.victim, 16))
			gws.push_back(ntohl(d.gw));
		EXPECT_EQ(gws, r.want);
		for (u32 i = 1; i <= 6; i++)
			while (s.del(addr(10, i, 0, 0), 16) == 0) {
			}
	}
	std::vector<std::pair<u32, int>> keys;
	for (auto &d : whole)
		keys.push_back({d.dst, d.plen});
	for (auto &[d, l] : keys)
		while (t.del(d, l) == 0) {
		}
	EXPECT_EQ(t.tb->tb_data.trie, nullptr);
	synchronize_rcu();
	EXPECT_TRUE(live_infos.empty());
}

} // namespace
