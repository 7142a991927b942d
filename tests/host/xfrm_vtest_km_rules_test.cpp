// The test key manager's command lines as tables: what each verb needs,
// the words it takes and their values, and the errors of malformed lines
// and of unknown families, protocols and modes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../net/xfrm/xfrm_vtest_km_rules.h"

namespace {

using namespace xfrm_vtest_rules;

int parse(const char *line, command &c) { return parse_line(line, strlen(line), &c); }

TEST(XfrmVtestKmRules, StateAddTakesEveryWord)
{
	command c;
	ASSERT_EQ(parse("state add family=inet6 src=fd00::1 dst=fd00::2 spi=0x1234 proto=ah mode=tunnel "
			"reqid=9 auth=00ff10 replay=128 esn=1 sel-family=any soft-add=5 hard-add=10 "
			"hard-packets=1000 seq=77 mark=5/0xff",
			c),
		  0);
	EXPECT_EQ(c.what, verb::state_add);
	EXPECT_EQ(c.family, 10);
	EXPECT_EQ(c.src.bytes[0], 0xfd);
	EXPECT_EQ(c.src.bytes[15], 1);
	EXPECT_EQ(c.dst.bytes[15], 2);
	EXPECT_EQ(c.spi, 0x1234u);
	EXPECT_EQ(c.proto, 51);
	EXPECT_EQ(c.mode, 1);
	EXPECT_EQ(c.reqid, 9u);
	ASSERT_EQ(c.key_len, 3);
	EXPECT_EQ(c.key[0], 0x00);
	EXPECT_EQ(c.key[1], 0xff);
	EXPECT_EQ(c.key[2], 0x10);
	EXPECT_EQ(c.replay_window, 128u);
	EXPECT_TRUE(c.esn);
	EXPECT_EQ(c.sel_family, 0);
	EXPECT_TRUE(c.has_lifetime[soft_add]);
	EXPECT_EQ(c.lifetime[soft_add], 5u);
	EXPECT_EQ(c.lifetime[hard_add], 10u);
	EXPECT_EQ(c.lifetime[hard_packets], 1000u);
	EXPECT_FALSE(c.has_lifetime[soft_bytes]);
	EXPECT_EQ(c.seq, 77u);
	EXPECT_EQ(c.mark_value, 5u);
	EXPECT_EQ(c.mark_mask, 0xffu);
}

TEST(XfrmVtestKmRules, StateDefaultsAndEncapsulation)
{
	command c;
	ASSERT_EQ(parse("state update family=2 src=10.0.0.1 dst=10.0.0.2 spi=7 proto=50 mode=0 reqid=1 auth=ab "
			"encap=espinudp-non-ike sport=4500 dport=4501\n",
			c),
		  0);
	EXPECT_EQ(c.what, verb::state_update);
	EXPECT_EQ(c.family, 2);
	const unsigned char src[4] = {10, 0, 0, 1};
	EXPECT_EQ(memcmp(c.src.bytes, src, 4), 0);
	EXPECT_EQ(c.sel_family, 2); // the state's own
	EXPECT_EQ(c.encap_type, 1);
	EXPECT_EQ(c.encap_sport, 4500);
	EXPECT_EQ(c.encap_dport, 4501);
	EXPECT_EQ(c.replay_window, 0u);
}

TEST(XfrmVtestKmRules, PolicyLinesWithTemplates)
{
	command c;
	ASSERT_EQ(parse("policy add dir=fwd family=inet src=10.0.0.0/8 dst=192.168.1.1 proto=udp sport=53 dport=9 "
			"priority=100 tmpl=esp,tunnel,10.9.0.1,10.9.0.2,5 tmpl=ah,transport,,,0,optional",
			c),
		  0);
	EXPECT_EQ(c.what, verb::policy_add);
	EXPECT_EQ(c.dir, 2);
	EXPECT_EQ(c.src_len, 8);
	EXPECT_EQ(c.dst_len, 32);
	EXPECT_EQ(c.sel_proto, 17);
	EXPECT_EQ(c.sport, 53);
	EXPECT_EQ(c.dport, 9);
	EXPECT_EQ(c.priority, 100u);
	EXPECT_EQ(c.action, 0);
	ASSERT_EQ(c.nr_tmpls, 2);
	EXPECT_EQ(c.tmpls[0].proto, 50);
	EXPECT_EQ(c.tmpls[0].mode, 1);
	EXPECT_EQ(c.tmpls[0].family, 2);
	EXPECT_EQ(c.tmpls[0].dst.bytes[3], 2);
	EXPECT_EQ(c.tmpls[0].reqid, 5u);
	EXPECT_FALSE(c.tmpls[0].optional);
	EXPECT_EQ(c.tmpls[1].proto, 51);
	EXPECT_EQ(c.tmpls[1].family, 0);
	EXPECT_TRUE(c.tmpls[1].optional);

	ASSERT_EQ(parse("policy add dir=in family=inet6 src=::/0 dst=fd00::/64 action=block", c), 0);
	EXPECT_EQ(c.action, 1);
	EXPECT_EQ(c.src_len, 0);
	EXPECT_EQ(c.dst_len, 64);
	EXPECT_EQ(c.nr_tmpls, 0);
}

TEST(XfrmVtestKmRules, VerbsWithoutWords)
{
	const struct {
		const char *line;
		verb what;
	} cases[] = {
		{"state flush", verb::state_flush},
		{"policy flush", verb::policy_flush},
		{"sockpolicy none", verb::sockpolicy_none},
		{"sockpolicy text\n", verb::sockpolicy_text},
	};
	for (const auto &t : cases) {
		command c;
		EXPECT_EQ(parse(t.line, c), 0) << t.line;
		EXPECT_EQ(c.what, t.what) << t.line;
	}
}

TEST(XfrmVtestKmRules, BadLinesGetTheirErrors)
{
	const std::string state = "state add src=10.0.0.1 dst=10.0.0.2 spi=1 reqid=1 auth=ab ";
	const struct {
		std::string line;
		int result;
	} cases[] = {
		{"", -EINVAL},
		{"policy", -EINVAL},
		{"state remove", -EINVAL},
		{state + "family=inet proto=esp", -EINVAL}, // no mode
		{state + "family=inet proto=esp mode=tunnel extra", -EINVAL},
		{state + "family=inet proto=esp mode=tunnel =1", -EINVAL},
		{state + "family=appletalk proto=esp mode=tunnel", -EAFNOSUPPORT},
		{state + "family=inet proto=comp mode=tunnel", -EPROTONOSUPPORT},
		{state + "family=inet proto=6 mode=tunnel", -EPROTONOSUPPORT},
		{state + "family=inet proto=esp mode=beet", -EINVAL},
		{state + "family=inet proto=esp mode=5", -EINVAL},
		{state + "family=inet proto=esp mode=tunnel esn=2", -EINVAL},
		{state + "family=inet proto=esp mode=tunnel replay=x", -EINVAL},
		{state + "family=inet proto=esp mode=tunnel sel-family=ipx", -EAFNOSUPPORT},
		{state + "family=inet proto=esp mode=tunnel encap=espinudp sport=1", -EINVAL},
		{state + "family=inet proto=esp mode=tunnel encap=gre sport=1 dport=2", -EINVAL},
		{state + "family=inet6 proto=esp mode=tunnel", -EINVAL}, // IPv4 addresses
		{"state add family=inet src=10.0.0.1 dst=10.0.0.2 spi=1 proto=esp mode=0 reqid=1 auth=" +
			 std::string(130, 'a'),
		 -EINVAL},
		{"state add family=inet src=10.0.0.1 dst=10.0.0.256 spi=1 proto=esp mode=0 reqid=1 auth=ab", -EINVAL},
		{"state add family=inet src=10.0.0.1 dst=10.0.0.2 spi=0x100000000 proto=esp mode=0 reqid=1 auth=ab",
		 -EINVAL},
		{"state add family=inet src=10.0.0.1 dst=10.0.0.2 spi=1 proto=esp mode=0 reqid=1 auth=zz", -EINVAL},
		{"state delete family=inet dst=10.0.0.2 proto=esp", -EINVAL},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2", -EINVAL}, // allow needs templates
		{"policy add dir=out family=inet src=10.0.0.0/8 tmpl=esp,transport,,,1", -EINVAL},
		{"policy add dir=out family=inet src=10.0.0.0/33 dst=10.0.0.2 tmpl=esp,transport,,,1", -EINVAL},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 proto=sctp tmpl=esp,transport,,,1",
		 -EPROTONOSUPPORT},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 tmpl=esp,transport,,", -EINVAL},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 tmpl=esp,transport,,,1,optional,x",
		 -EINVAL},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 tmpl=ipip,transport,,,1",
		 -EPROTONOSUPPORT},
		{"policy add dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 " + std::string(7 * 24, ' ') +
			 "tmpl=esp,transport,,,1 tmpl=esp,transport,,,1 tmpl=esp,transport,,,1 tmpl=esp,transport,,,1 "
			 "tmpl=esp,transport,,,1 tmpl=esp,transport,,,1 tmpl=esp,transport,,,1",
		 -EINVAL},
		{"policy delete dir=out family=inet src=10.0.0.0/8 dst=10.0.0.2 tmpl=esp,transport,,,1", -EINVAL},
		{"sockpolicy", -EINVAL},
		{std::string(max_line + 1, ' '), -EINVAL},
	};
	for (const auto &t : cases) {
		command c;
		EXPECT_EQ(parse_line(t.line.data(), t.line.size(), &c), t.result) << t.line;
	}
	command c;
	const char nul[] = "state flush\0x";
	EXPECT_EQ(parse_line(nul, sizeof(nul) - 1, &c), -EINVAL);
}

TEST(XfrmVtestKmRules, SocketPoliciesNeedAnInOrOutDirection)
{
	const struct {
		const char *text;
		int result;
		int dir;
	} cases[] = {
		{"dir=out family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3", 0, 1},
		{"dir=in family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3", 0, 0},
		{"dir=fwd family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3", -EINVAL, 0},
		{"family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3", -EINVAL, 0},
		{"policy add dir=out family=inet src=0.0.0.0/0 dst=0.0.0.0/0 tmpl=esp,transport,,,3", -EINVAL, 0},
	};
	for (const auto &t : cases) {
		command c;
		EXPECT_EQ(parse_socket_policy(t.text, strlen(t.text), &c), t.result) << t.text;
		if (!t.result) {
			EXPECT_EQ(c.dir, t.dir) << t.text;
		}
	}
}

} // namespace
