// Generic netlink: id assignment around the taken and reserved ids, group
// id runs, and the controller answering queries by id and by name and
// dumping every family across several buffers; a test family of the tests'
// own answers a request with attributes.
#include <acpi/acpi_event.h>
#include <varno/genetlink.h>
#include <varno/ktest.h>
#include <varno/ktest_genetlink.h>
#include <varno/net.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

#include "af_netlink.h"

// Only the id test asks for an id to be assigned: the assignment counter
// keeps its place between registrations, so the others use fixed ids.
namespace {

enum { KT_ATTR_UNSPEC, KT_ATTR_VALUE, KT_ATTR_MAX = KT_ATTR_VALUE };
enum : u8 { KT_CMD_ECHO = 1 };

constexpr struct nla_policy kt_policy[KT_ATTR_MAX + 1] = {{NLA_UNSPEC, 0}, {NLA_U32, 0}};

struct genl_family *echo_family_ptr;

// Answers with the value plus one.
int kt_echo(struct sk_buff *, struct genl_info *info)
{
	if (!info->attrs[KT_ATTR_VALUE])
		return -EINVAL;
	struct sk_buff *msg = genlmsg_new(nla_total_size(4), GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, echo_family_ptr, 0, KT_CMD_ECHO);
	if (!hdr || nla_put_u32(msg, KT_ATTR_VALUE, nla_get_u32(info->attrs[KT_ATTR_VALUE]) + 1)) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return genlmsg_reply(msg, info);
}

const struct genl_ops kt_ops[] = {
	{kt_policy, kt_echo, nullptr, nullptr, KT_CMD_ECHO, 0, 0},
	{nullptr, kt_echo, nullptr, nullptr, 2, 0, 0},
	{nullptr, kt_echo, nullptr, nullptr, 3, 0, 0},
	{nullptr, kt_echo, nullptr, nullptr, 4, 0, 0},
};

const struct genl_multicast_group kt_groups[] = {{"one"}, {"two"}, {"three"}};

void family_init(struct genl_family *f, const char *name, unsigned int id)
{
	memset(f, 0, sizeof(*f));
	f->id = id;
	strlcpy(f->name, name, sizeof(f->name));
	f->version = 1;
	f->maxattr = KT_ATTR_MAX;
	f->ops = kt_ops;
	f->n_ops = sizeof(kt_ops) / sizeof(kt_ops[0]);
}

// The attributes of a controller reply, indexed by type.
bool parse_ctrl(const struct nlmsghdr *nlh, struct nlattr **tb)
{
	static constexpr struct nla_policy any[CTRL_ATTR_MAX + 1] = {};
	return nlmsg_parse(nlh, GENL_HDRLEN, tb, CTRL_ATTR_MAX, any) == 0;
}

} // namespace

KTEST(genetlink, ids_skip_taken_and_reserved_ones)
{
	static struct genl_family probe, a, b, c, bad, twin;
	// Families registered at boot (taskstats) have taken the first free
	// ids; the assignment goes on from the id the probe is given, which
	// is free again once the probe is gone. 16 is the controller's, 17
	// and 18 are never assigned.
	family_init(&probe, "kt_probe", GENL_ID_GENERATE);
	KT_ASSERT_EQ(genl_register_family(&probe), 0);
	const unsigned int next = probe.id;
	KT_EXPECT(next > GENL_ID_PMCRAID);
	KT_ASSERT_EQ(genl_unregister_family(&probe), 0);
	family_init(&a, "kt_fixed19", next);
	family_init(&b, "kt_fixed20", next + 1);
	family_init(&c, "kt_generated", GENL_ID_GENERATE);
	KT_ASSERT_EQ(genl_register_family(&a), 0);
	KT_ASSERT_EQ(genl_register_family(&b), 0);
	KT_EXPECT_EQ(genl_register_family(&c), 0);
	KT_EXPECT_EQ(c.id, next + 2);
	family_init(&bad, "kt_bad", 15);
	KT_EXPECT_EQ(genl_register_family(&bad), -EINVAL);
	family_init(&bad, "kt_bad", 1024);
	KT_EXPECT_EQ(genl_register_family(&bad), -EINVAL);
	family_init(&twin, "kt_fixed19", GENL_ID_GENERATE);
	KT_EXPECT_EQ(genl_register_family(&twin), -EEXIST);
	family_init(&twin, "kt_twin", next + 1);
	KT_EXPECT_EQ(genl_register_family(&twin), -EEXIST);
	KT_EXPECT_EQ(genl_unregister_family(&twin), -ENOENT);
	KT_EXPECT_EQ(genl_unregister_family(&c), 0);
	KT_EXPECT_EQ(genl_unregister_family(&b), 0);
	KT_EXPECT_EQ(genl_unregister_family(&a), 0);
}

KTEST(genetlink, three_groups_take_the_first_free_run)
{
	static struct genl_family f;
	family_init(&f, "kt_groups", 201);
	f.mcgrps = kt_groups;
	f.n_mcgrps = 3;
	KT_ASSERT_EQ(genl_register_family(&f), 0);
	// 0, 1 and 16 to 18 are taken, and the ACPI event family holds one
	// group when it registered at boot: the first free run of three starts
	// at 2, or just after that group when it lies there.
	unsigned int first = 2;
	const unsigned int acpi_group = acpi_event_genl_group_id();
	if (acpi_group >= first && acpi_group < first + 3)
		first = acpi_group + 1;
	KT_EXPECT_EQ(f.mcgrp_offset, first);
	KT_EXPECT_EQ(genl_unregister_family(&f), 0);
}

KTEST(genetlink, controller_answers_by_id_and_by_name)
{
	KtestGenlSocket s;
	KT_ASSERT(s.sock);
	static char buf[NLMSG_GOODSIZE];
	struct Case {
		const char *what;
		int attr_type;
		const void *attr;
		u16 attr_len;
		int error; // 0: a family message for nlctrl
	};
	const u16 ctrl_id = GENL_ID_CTRL, unknown_id = 1000;
	const Case cases[] = {
		{"by name", CTRL_ATTR_FAMILY_NAME, "nlctrl", 7, 0},
		{"by id", CTRL_ATTR_FAMILY_ID, &ctrl_id, 2, 0},
		{"unknown name", CTRL_ATTR_FAMILY_NAME, "no_such_family", 15, -ENOENT},
		{"unknown id", CTRL_ATTR_FAMILY_ID, &unknown_id, 2, -ENOENT},
		{"neither", 0, nullptr, 0, -EINVAL},
		{"name without its NUL", CTRL_ATTR_FAMILY_NAME, "nlctrl", 6, -EINVAL},
	};
	u32 seq = 1;
	for (const Case &c : cases) {
		KT_ASSERT(s.request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, seq, c.attr_type, c.attr,
				    c.attr_len) > 0);
		const int n = s.recv(buf, sizeof(buf));
		KT_ASSERT(n > 0);
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		KT_EXPECT_EQ(nlh->nlmsg_seq, seq);
		if (c.error) {
			KT_EXPECT_EQ(nlh->nlmsg_type, NLMSG_ERROR);
			KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error, c.error);
		} else {
			KT_ASSERT_EQ(nlh->nlmsg_type, GENL_ID_CTRL);
			KT_EXPECT_EQ(static_cast<struct genlmsghdr *>(nlmsg_data(nlh))->cmd, CTRL_CMD_NEWFAMILY);
			struct nlattr *tb[CTRL_ATTR_MAX + 1];
			KT_ASSERT(parse_ctrl(nlh, tb));
			KT_ASSERT(tb[CTRL_ATTR_FAMILY_ID] && tb[CTRL_ATTR_FAMILY_NAME] && tb[CTRL_ATTR_MCAST_GROUPS]);
			KT_EXPECT_EQ(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]), GENL_ID_CTRL);
			KT_EXPECT_EQ(nla_strcmp(tb[CTRL_ATTR_FAMILY_NAME], "nlctrl"), 0);
			KT_EXPECT_EQ(nla_get_u32(tb[CTRL_ATTR_VERSION]), 2u);
		}
		KT_EXPECT_EQ(s.recv(buf, sizeof(buf)), -EAGAIN);
		seq++;
	}
}

KTEST(genetlink, family_dump_spans_buffers_without_repeats_or_gaps)
{
	constexpr int count = 60;
	auto *families = static_cast<struct genl_family *>(kcalloc(count, sizeof(struct genl_family), GFP_KERNEL));
	KT_ASSERT(families);
	int registered = 0;
	for (; registered < count; registered++) {
		char name[GENL_NAMSIZ];
		snprintf(name, sizeof(name), "kt_dump%02d", registered);
		family_init(&families[registered], name, static_cast<unsigned int>(100 + registered));
		if (genl_register_family(&families[registered]))
			break;
	}
	KT_EXPECT_EQ(registered, count);

	{
		KtestGenlSocket s;
		KT_ASSERT(s.sock);
		KT_ASSERT(s.request(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY, 7, 0, nullptr, 0) > 0);
		static char buf[NLMSG_GOODSIZE];
		bool seen[count] = {};
		int buffers = 0, ctrl_seen = 0;
		for (bool done = false; !done;) {
			const int n = s.recv(buf, sizeof(buf));
			KT_ASSERT(n > 0);
			buffers++;
			int rem = n;
			struct nlmsghdr *nlh;
			nlmsg_for_each_msg(nlh, reinterpret_cast<struct nlmsghdr *>(buf), n, rem) {
				KT_EXPECT(nlh->nlmsg_flags & NLM_F_MULTI);
				if (nlh->nlmsg_type == NLMSG_DONE) {
					done = true;
					continue;
				}
				struct nlattr *tb[CTRL_ATTR_MAX + 1];
				KT_ASSERT(parse_ctrl(nlh, tb) && tb[CTRL_ATTR_FAMILY_NAME]);
				const char *name = static_cast<const char *>(nla_data(tb[CTRL_ATTR_FAMILY_NAME]));
				if (strcmp(name, "nlctrl") == 0) {
					ctrl_seen++;
					continue;
				}
				int i;
				if (sscanf(name, "kt_dump%d", &i) != 1 || i < 0 || i >= count)
					continue;
				KT_EXPECT(!seen[i]);
				seen[i] = true;
			}
		}
		KT_EXPECT(buffers > 2);
		KT_EXPECT_EQ(ctrl_seen, 1);
		for (int i = 0; i < registered; i++)
			KT_EXPECT(seen[i]);
	}
	while (registered--)
		KT_EXPECT_EQ(genl_unregister_family(&families[registered]), 0);
	kfree(families);
}

KTEST(genetlink, test_family_answers_with_attributes_and_refuses_bad_ones)
{
	static struct genl_family f;
	family_init(&f, "kt_echo", 200);
	echo_family_ptr = &f;
	KT_ASSERT_EQ(genl_register_family(&f), 0);
	KtestGenlSocket s;
	KT_ASSERT(s.sock);
	static char buf[512];
	const u32 value = 41;
	const u16 short_value = 7;
	struct Case {
		u8 cmd;
		const void *attr;
		u16 attr_len;
		int error; // 0: the answer 42
	};
	const Case cases[] = {
		{KT_CMD_ECHO, &value, 4, 0},
		{KT_CMD_ECHO, &short_value, 2, -ERANGE}, // a u32 attribute of 2 bytes
		{KT_CMD_ECHO, nullptr, 0, -EINVAL},
		{99, &value, 4, -EOPNOTSUPP},
	};
	for (const Case &c : cases) {
		KT_ASSERT(s.request(static_cast<u16>(f.id), NLM_F_REQUEST, c.cmd, 5, c.attr ? KT_ATTR_VALUE : 0, c.attr,
				    c.attr_len) > 0);
		KT_ASSERT(s.recv(buf, sizeof(buf)) > 0);
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
		if (c.error) {
			KT_EXPECT_EQ(nlh->nlmsg_type, NLMSG_ERROR);
			KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error, c.error);
		} else {
			KT_ASSERT_EQ(nlh->nlmsg_type, f.id);
			struct nlattr *tb[KT_ATTR_MAX + 1];
			KT_ASSERT_EQ(nlmsg_parse(nlh, GENL_HDRLEN, tb, KT_ATTR_MAX, kt_policy), 0);
			KT_ASSERT(tb[KT_ATTR_VALUE]);
			KT_EXPECT_EQ(nla_get_u32(tb[KT_ATTR_VALUE]), 42u);
		}
	}
	// A message shorter than the generic header.
	{
		struct nlmsghdr h = {NLMSG_HDRLEN + 2, static_cast<u16>(f.id), NLM_F_REQUEST, 9, 0};
		char raw[NLMSG_HDRLEN + 4] = {};
		memcpy(raw, &h, sizeof(h));
		KernelAddrLimitGuard kernel;
		struct iovec iov = {raw, sizeof(raw)};
		struct msghdr msg = {nullptr, 0, &iov, 1, nullptr, 0, MSG_NOWAIT};
		KT_ASSERT(sock_sendmsg(s.sock, &msg, sizeof(raw)) > 0);
	}
	KT_ASSERT(s.recv(buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(buf)))->error,
		     -EINVAL);
	KT_EXPECT_EQ(genl_unregister_family(&f), 0);
	// Gone: requests for its id find no family.
	KT_ASSERT(s.request(static_cast<u16>(f.id), NLM_F_REQUEST, KT_CMD_ECHO, 6, KT_ATTR_VALUE, &value, 4) > 0);
	KT_ASSERT(s.recv(buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(reinterpret_cast<struct nlmsghdr *>(buf)))->error,
		     -ENOENT);
}
