/*
 * Policy routing rules seen from user space, in a network namespace of
 * its own: rules of equal preference keep the order they were added in;
 * a goto rule is unresolved until its target exists and again once the
 * target goes, and may not jump backward; a rule bound to a device name
 * shows detached until a device takes the name and again once it is
 * renamed away; a mark without a mask compares the whole mark; a delete
 * naming only a preference takes the first such rule; a permanent rule
 * cannot be deleted; a rule with every attribute set is announced; and a
 * dump that needs several buffers gives every rule exactly once, whole,
 * to a reader with a small receive buffer as to one with a large.
 *
 * The records are written out here: the host's kernel headers are no
 * reference for this system's.
 */
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include "check.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"

enum {
	RTM_GETRULE_ = 34,
	FRA_DST_ = 1, FRA_SRC_ = 2, FRA_IIFNAME_ = 3, FRA_GOTO_ = 4, FRA_PRIORITY_ = 6, FRA_FWMARK_ = 10,
	FRA_SUPPRESS_IFGROUP_ = 13, FRA_SUPPRESS_PREFIXLEN_ = 14, FRA_TABLE_ = 15, FRA_FWMASK_ = 16,
	FRA_OIFNAME_ = 17,
	FR_ACT_TO_TBL_ = 1, FR_ACT_GOTO_ = 2,
	FIB_RULE_PERMANENT_ = 0x1, FIB_RULE_UNRESOLVED_ = 0x4, FIB_RULE_IIF_DETACHED_ = 0x8,
	RTNLGRP_IPV4_RULE_ = 8,
};

struct fib_rule_hdr_ {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};
_Static_assert(sizeof(struct fib_rule_hdr_) == 12, "fib_rule_hdr is 12 bytes");

/* One rule as a dump shows it. */
struct shown_rule {
	uint32_t pref, table, flags, mark, mask, target;
	int has_mask;
};

static struct shown_rule shown[2048];

static void rule_seen(const struct nlmsghdr_ *h, void *ctx)
{
	int *count = ctx;
	const struct fib_rule_hdr_ *r = (const struct fib_rule_hdr_ *)(h + 1);
	struct shown_rule s = {0, r->table, r->flags, 0, 0, 0, 0};
	for (unsigned a = 16 + sizeof(*r); a + 4 <= h->len;) {
		const struct nlattr_ *at = (const struct nlattr_ *)((const unsigned char *)h + a);
		if (at->len < 4)
			break;
		uint32_t v = 0;
		if (at->len >= 8)
			memcpy(&v, at + 1, 4);
		switch (at->type) {
		case FRA_PRIORITY_: s.pref = v; break;
		case FRA_TABLE_: s.table = v; break;
		case FRA_FWMARK_: s.mark = v; break;
		case FRA_FWMASK_: s.mask = v; s.has_mask = 1; break;
		case FRA_GOTO_: s.target = v; break;
		}
		a += (at->len + 3u) & ~3u;
	}
	if (*count < (int)(sizeof(shown) / sizeof(shown[0])))
		shown[*count] = s;
	(*count)++;
}

/* Dumps the IPv4 rules into shown[], reading with a buffer of room bytes:
 * their number, or -1 (also when a read came back truncated). */
static int dump_rules_reading(size_t room)
{
	struct msg m;
	struct fib_rule_hdr_ *frh = msg_start(&m, RTM_GETRULE_, 0, sizeof(*frh));
	frh->family = AF_INET;
	int count = 0;
	if (msg_dump(nl_socket(), &m, room, rule_seen, &count))
		return -1;
	return count;
}

static int dump_rules(void)
{
	return dump_rules_reading(32768);
}

/* The first shown rule with preference pref after index from, or -1. */
static int find_pref(int count, int from, uint32_t pref)
{
	for (int i = from; i < count; i++)
		if (shown[i].pref == pref)
			return i;
	return -1;
}

struct rule_spec {
	int type;
	uint32_t pref, table;
	int action;
	uint32_t flags;
	uint32_t target;         /* FRA_GOTO when non-zero */
	const char *iifname;     /* FRA_IIFNAME when set */
	uint32_t mark, mask;     /* FRA_FWMARK / FRA_FWMASK when non-zero */
	int no_pref;             /* leave FRA_PRIORITY out */
};

static void rule_msg(struct msg *m, const struct rule_spec *r)
{
	struct fib_rule_hdr_ *frh = msg_start(m, r->type, r->type == RTM_NEWRULE_ ? NLM_F_CREATE_ : 0, sizeof(*frh));
	frh->family = AF_INET;
	frh->action = (uint8_t)r->action;
	frh->flags = r->flags;
	if (!r->no_pref)
		msg_u32(m, FRA_PRIORITY_, r->pref);
	if (r->table)
		msg_u32(m, FRA_TABLE_, r->table);
	if (r->target)
		msg_u32(m, FRA_GOTO_, r->target);
	if (r->iifname)
		msg_str(m, FRA_IIFNAME_, r->iifname);
	if (r->mark)
		msg_u32(m, FRA_FWMARK_, r->mark);
	if (r->mask)
		msg_u32(m, FRA_FWMASK_, r->mask);
}

static int rule_request(const struct rule_spec *r)
{
	struct msg m;
	rule_msg(&m, r);
	return msg_request_and_close(nl_socket(), &m);
}

static int add_rule(uint32_t pref, uint32_t table)
{
	struct rule_spec r = {RTM_NEWRULE_, pref, table, FR_ACT_TO_TBL_, 0, 0, NULL, 0, 0, 0};
	return rule_request(&r);
}

static int del_pref(uint32_t pref)
{
	struct rule_spec r = {RTM_DELRULE_, pref, 0, 0, 0, 0, NULL, 0, 0, 0};
	return rule_request(&r);
}

static void equal_preferences_keep_their_order_and_delete_takes_the_first(void)
{
	CHECK_EQ(add_rule(100, 10), 0);
	CHECK_EQ(add_rule(100, 20), 0);
	CHECK_EQ(add_rule(100, 30), 0);
	int n = dump_rules();
	int a = find_pref(n, 0, 100);
	CHECK(a >= 0 && a + 2 < n);
	if (a >= 0 && a + 2 < n) {
		CHECK_EQ(shown[a].table, 10);
		CHECK_EQ(shown[a + 1].table, 20);
		CHECK_EQ(shown[a + 2].table, 30);
	}
	CHECK_EQ(del_pref(100), 0);
	n = dump_rules();
	a = find_pref(n, 0, 100);
	CHECK(a >= 0 && shown[a].table == 20);
	CHECK_EQ(del_pref(100), 0);
	CHECK_EQ(del_pref(100), 0);
	CHECK_EQ(del_pref(100), -ENOENT);
}

static uint32_t flags_of(uint32_t pref)
{
	int n = dump_rules();
	int i = find_pref(n, 0, pref);
	CHECK(i >= 0);
	return i >= 0 ? shown[i].flags : 0xffffffffu;
}

static void goto_rules_follow_their_target(void)
{
	struct rule_spec jump = {RTM_NEWRULE_, 200, 0, FR_ACT_GOTO_, 0, 300, NULL, 0, 0, 0};
	CHECK_EQ(rule_request(&jump), 0);
	CHECK(flags_of(200) & FIB_RULE_UNRESOLVED_);
	CHECK_EQ(add_rule(300, 30), 0);
	CHECK(!(flags_of(200) & FIB_RULE_UNRESOLVED_));
	CHECK_EQ(del_pref(300), 0);
	CHECK(flags_of(200) & FIB_RULE_UNRESOLVED_);
	CHECK_EQ(add_rule(300, 31), 0);
	CHECK(!(flags_of(200) & FIB_RULE_UNRESOLVED_));

	/* Backward and self jumps, and a goto without a target, are refused. */
	struct rule_spec back = {RTM_NEWRULE_, 400, 0, FR_ACT_GOTO_, 0, 300, NULL, 0, 0, 0};
	CHECK_EQ(rule_request(&back), -EINVAL);
	back.target = 400;
	CHECK_EQ(rule_request(&back), -EINVAL);
	back.target = 0;
	CHECK_EQ(rule_request(&back), -EINVAL);
	CHECK_EQ(del_pref(200), 0);
	CHECK_EQ(del_pref(300), 0);
}

static void device_names_bind_and_unbind(void)
{
	struct rule_spec bound = {RTM_NEWRULE_, 500, 50, FR_ACT_TO_TBL_, 0, 0, "rulea", 0, 0, 0};
	CHECK_EQ(rule_request(&bound), 0);
	CHECK(flags_of(500) & FIB_RULE_IIF_DETACHED_);
	CHECK_EQ(add_pair("rulea", "ruleb"), 0);
	CHECK(!(flags_of(500) & FIB_RULE_IIF_DETACHED_));
	CHECK_EQ(set_link("rulea", 0, 0, IFLA_IFNAME_, "rulec", 6), 0);
	CHECK(flags_of(500) & FIB_RULE_IIF_DETACHED_);
	CHECK_EQ(set_link("ruleb", 0, 0, IFLA_IFNAME_, "rulea", 6), 0);
	CHECK(!(flags_of(500) & FIB_RULE_IIF_DETACHED_));
	CHECK_EQ(del_pref(500), 0);
}

static void marks_compare_under_their_mask(void)
{
	struct rule_spec whole = {RTM_NEWRULE_, 600, 60, FR_ACT_TO_TBL_, 0, 0, NULL, 0x10, 0, 0};
	CHECK_EQ(rule_request(&whole), 0);
	struct rule_spec masked = {RTM_NEWRULE_, 601, 61, FR_ACT_TO_TBL_, 0, 0, NULL, 0x10, 0xf0, 0};
	CHECK_EQ(rule_request(&masked), 0);
	int n = dump_rules();
	int w = find_pref(n, 0, 600);
	int m = find_pref(n, 0, 601);
	CHECK(w >= 0 && m >= 0);
	if (w >= 0 && m >= 0) {
		CHECK_EQ(shown[w].mark, 0x10);
		CHECK(shown[w].has_mask && shown[w].mask == 0xffffffffu);
		CHECK_EQ(shown[m].mark, 0x10);
		CHECK(shown[m].has_mask && shown[m].mask == 0xf0);
	}
	CHECK_EQ(del_pref(600), 0);
	CHECK_EQ(del_pref(601), 0);
}

static void permanent_rules_stay(void)
{
	struct rule_spec kept = {RTM_NEWRULE_, 700, 70, FR_ACT_TO_TBL_, FIB_RULE_PERMANENT_, 0, NULL, 0, 0, 0};
	CHECK_EQ(rule_request(&kept), 0);
	CHECK_EQ(del_pref(700), -EPERM);
	CHECK(find_pref(dump_rules(), 0, 700) >= 0);
}

/* A goto rule with both device names at their longest, a mark, a mask,
 * both suppressors and both prefixes: its announcement must still fit. */
static void full_rule_is_announced(void)
{
	int listener = nl_listener(RTNLGRP_IPV4_RULE_);
	struct msg m;
	struct fib_rule_hdr_ *frh = msg_start(&m, RTM_NEWRULE_, NLM_F_CREATE_, sizeof(*frh));
	frh->family = AF_INET;
	frh->action = FR_ACT_GOTO_;
	frh->dst_len = 32;
	frh->src_len = 32;
	const uint32_t dst = htonl(0x0a000001), src = htonl(0x0a000002);
	msg_attr(&m, FRA_DST_, &dst, 4);
	msg_attr(&m, FRA_SRC_, &src, 4);
	msg_u32(&m, FRA_PRIORITY_, 800);
	msg_u32(&m, FRA_TABLE_, 80);
	msg_u32(&m, FRA_GOTO_, 900);
	msg_str(&m, FRA_IIFNAME_, "abcdefghijklmno");
	msg_str(&m, FRA_OIFNAME_, "pqrstuvwxyzabcd");
	msg_u32(&m, FRA_FWMARK_, 0x11);
	msg_u32(&m, FRA_FWMASK_, 0xff);
	msg_u32(&m, FRA_SUPPRESS_PREFIXLEN_, 8);
	msg_u32(&m, FRA_SUPPRESS_IFGROUP_, 3);
	CHECK_EQ(msg_request_and_close(nl_socket(), &m), 0);

	struct pollfd p = {listener, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	static unsigned char note[4096];
	long n = recv(listener, note, sizeof(note), MSG_DONTWAIT);
	CHECK(n >= 16);
	if (n >= 16)
		CHECK_EQ(((struct nlmsghdr_ *)note)->type, RTM_NEWRULE_);
	close(listener);
	CHECK_EQ(del_pref(800), 0);
}

/* Every reader size at least one page long gets every dump message
 * whole: a dump buffer never holds more than the reader offered, even when
 * the allocator gave it more room. */
static void long_dump_gives_every_rule_once(void)
{
	const int before = dump_rules();
	CHECK(before > 0);
	enum { RULES = 600, FIRST = 10000 };
	for (int i = 0; i < RULES; i++)
		CHECK_EQ(add_rule(FIRST + (uint32_t)i, 100 + (uint32_t)(i % 100)), 0);
	static const size_t reader_sizes[] = {32768, 16384, 8192, 4096};
	for (unsigned k = 0; k < sizeof(reader_sizes) / sizeof(reader_sizes[0]); k++) {
		int n = dump_rules_reading(reader_sizes[k]);
		CHECK_EQ(n, before + RULES);
		static unsigned char seen[RULES];
		memset(seen, 0, sizeof(seen));
		for (int i = 0; i < n && i < (int)(sizeof(shown) / sizeof(shown[0])); i++)
			if (shown[i].pref >= FIRST && shown[i].pref < FIRST + RULES)
				seen[shown[i].pref - FIRST]++;
		int once = 0;
		for (int i = 0; i < RULES; i++)
			once += seen[i] == 1;
		CHECK_EQ(once, RULES);
	}
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	equal_preferences_keep_their_order_and_delete_takes_the_first();
	goto_rules_follow_their_target();
	device_names_bind_and_unbind();
	marks_compare_under_their_mask();
	permanent_rules_stay();
	full_rule_is_announced();
	long_dump_gives_every_rule_once();
	return check_result();
}
