// Taskstats through a kernel netlink socket: the family found by name
// through the controller answers a task's query; and the benchmark of one
// such query.
#include <varno/genetlink.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/ktest_genetlink.h>
#include <varno/net.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <uapi/varno/taskstats.h>

namespace {

// A generic-netlink socket asking the taskstats family.
class TaskstatsSocket : public KtestGenlSocket {
public:
	int request(u16 type, u8 cmd, int attr_type, const void *attr, u16 attr_len)
	{
		return KtestGenlSocket::request(type, NLM_F_REQUEST, cmd, 0, attr_type, attr, attr_len);
	}

	// The family's id from the controller; 0 when it is not known.
	u16 resolve()
	{
		alignas(8) static char reply[2048];
		if (request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME,
			    sizeof(TASKSTATS_GENL_NAME)) < 0)
			return 0;
		if (recv(reply, sizeof(reply)) <= 0)
			return 0;
		static constexpr struct nla_policy any[CTRL_ATTR_MAX + 1] = {};
		struct nlattr *tb[CTRL_ATTR_MAX + 1];
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(reply);
		if (nlh->nlmsg_type != GENL_ID_CTRL || nlmsg_parse(nlh, GENL_HDRLEN, tb, CTRL_ATTR_MAX, any) ||
		    !tb[CTRL_ATTR_FAMILY_ID])
			return 0;
		return nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
	}
};

// One query for a task: its reply's length, or a negative errno.
int query_task(TaskstatsSocket &s, u16 family, u32 pid, char *reply, size_t len)
{
	const int sent = s.request(family, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_PID, &pid, sizeof(pid));
	if (sent < 0)
		return sent;
	return s.recv(reply, len);
}

} // namespace

KTEST(taskstats, query_of_a_task_through_the_family_found_by_name)
{
	TaskstatsSocket s;
	KT_ASSERT(s.ok());
	const u16 family = s.resolve();
	KT_ASSERT(family >= GENL_MIN_ID);
	alignas(8) char reply[1024];
	const u32 pid = static_cast<u32>(task_pid_vnr(current));
	const int len = query_task(s, family, pid, reply, sizeof(reply));
	KT_ASSERT(len > 0);
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(reply);
	KT_ASSERT_EQ(nlh->nlmsg_type, family);
	auto *g = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	KT_EXPECT_EQ(g->cmd, TASKSTATS_CMD_NEW);
	KT_EXPECT_EQ(nlh->nlmsg_len, static_cast<u32>(NLMSG_HDRLEN + GENL_HDRLEN + 344));
	auto *nest = reinterpret_cast<struct nlattr *>(reply + NLMSG_HDRLEN + GENL_HDRLEN);
	KT_EXPECT_EQ(nest->nla_type, TASKSTATS_TYPE_AGGR_PID);
	KT_EXPECT_EQ(nest->nla_len, 344);
	auto *id = static_cast<struct nlattr *>(nla_data(nest));
	KT_EXPECT_EQ(nla_get_u32(id), pid);
	struct taskstats stats;
	memcpy(&stats, static_cast<char *>(nla_data(nest)) + 8 + NLA_HDRLEN, sizeof(stats));
	KT_EXPECT_EQ(stats.version, static_cast<u16>(TASKSTATS_VERSION));
	KT_EXPECT_EQ(stats.ac_pid, pid);
	KT_EXPECT_EQ(strncmp(stats.ac_comm, current->comm, sizeof(current->comm)), 0);

	// A task that does not exist: an error message, -ESRCH.
	KT_ASSERT(query_task(s, family, 0x7ffffff0, reply, sizeof(reply)) > 0);
	KT_ASSERT_EQ(nlh->nlmsg_type, NLMSG_ERROR);
	KT_EXPECT_EQ(static_cast<struct nlmsgerr *>(nlmsg_data(nlh))->error, -ESRCH);
}

KTEST(taskstats_bench, query_of_a_task)
{
	TaskstatsSocket s;
	KT_ASSERT(s.ok());
	const u16 family = s.resolve();
	KT_ASSERT(family >= GENL_MIN_ID);
	const u32 pid = static_cast<u32>(task_pid_vnr(current));
	alignas(8) static char reply[1024];
	int failures = 0;
	const unsigned long long cost = ktest_bench_cost(
		[&] {
			if (query_task(s, family, pid, reply, sizeof(reply)) <= 0)
				failures++;
		},
		2000);
	KT_EXPECT_EQ(failures, 0);
	printk(KERN_INFO "bench: taskstats query of one task (request and reply): %llu instructions\n", cost);
}
