// The network control groups seen from inside: a task joining a group
// retags the sockets it holds, sockets made after the move and in a
// forked child carry the group's class id and index, a packet without a
// priority takes its socket's group priority on the device, a child group
// inherits its parent's priorities, and a device's map grows by powers of
// two and goes with the device.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/wait.h>
#include <varno/cgroup.h>
#include <varno/cls_cgroup.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/file.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_netdev.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netprio_cgroup.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>

#include "../../kernel/exit.h"

namespace {

// The net_cls and net_prio hierarchy, mounted on a directory of the
// start-up root for the test's life.
struct NetHierarchy {
	char dir[16] = "/ktest_netcg";
	long mounted = -1;

	NetHierarchy()
	{
		if (sys_mkdir(dir, 0755) == 0)
			mounted = sys_mount(const_cast<char *>("cgroup"), dir, const_cast<char *>("cgroup"), 0,
					    const_cast<char *>("net_cls,net_prio,name=ktest_netcg"));
	}
	~NetHierarchy()
	{
		flush_delayed_fput();
		if (mounted == 0)
			sys_umount(dir, 0);
		sys_rmdir(dir);
	}
	const char *path(const char *name)
	{
		snprintf(path_, sizeof(path_), "%s/%s", dir, name);
		return path_;
	}

private:
	char path_[96];
};

long move_current(const char *tasks)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", current->pid);
	return ktest_write_text(tasks, text);
}

struct sock *sock_of(long fd)
{
	int err;
	struct socket *sock = sockfd_lookup(static_cast<int>(fd), &err);
	if (!sock)
		return nullptr;
	struct sock *sk = sock->sk;
	fput(sock->file);
	return sk;
}

// What a forked child's new socket was given.
struct ChildSocket {
	u32 classid = 0;
	u32 prioidx = 0;
	bool made = false;
};

int make_socket_in_child(void *arg)
{
	auto *out = static_cast<ChildSocket *>(arg);
	struct socket *sock;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, 0, &sock) == 0) {
		out->classid = sock->sk->sk_classid;
		out->prioidx = sock->sk->sk_cgrp_prioidx;
		out->made = true;
		sock_release(sock);
	}
	do_exit(0);
}

u32 priority_on(struct net_device *dev, struct sock *sk, u32 priority)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return ~0u;
	skb->dev = dev;
	skb->sk = sk;
	skb->priority = priority;
	{
		RcuReadGuard rcu;
		skb_update_prio(skb);
	}
	const u32 got = skb->priority;
	skb->sk = nullptr;
	kfree_skb(skb);
	return got;
}

} // namespace

KTEST(net_cgroups, sockets_take_the_class_id_and_priority_index_through_attach_and_fork)
{
	KtestPrivateFiles files;
	NetHierarchy h;
	KT_ASSERT_EQ(h.mounted, 0L);
	KT_ASSERT_EQ(sys_mkdir(h.path("ktnet"), 0755), 0L);
	// A class id past 32 bits keeps its low half.
	KT_EXPECT_EQ(ktest_write_text(h.path("ktnet/net_cls.classid"), "4296015873"), 10L);
	char text[256];
	KT_ASSERT(ktest_read_text(h.path("ktnet/net_cls.classid"), text, sizeof(text)) > 0);
	KT_EXPECT_EQ(strcmp(text, "1048577\n"), 0);
	KT_ASSERT(ktest_read_text(h.path("ktnet/net_prio.prioidx"), text, sizeof(text)) > 0);
	unsigned int prioidx = 0;
	KT_ASSERT_EQ(kstrtouint(text, 10, &prioidx), 0);
	KT_EXPECT_EQ(ktest_write_text(h.path("ktnet/net_prio.ifpriomap"), "lo 5"), 4L);
	KT_EXPECT_EQ(ktest_write_text(h.path("ktnet/net_prio.ifpriomap"), "ktest_nodev 5"), long{-ENODEV});
	KT_EXPECT_EQ(ktest_write_text(h.path("ktnet/net_prio.ifpriomap"), "lo"), long{-EINVAL});
	KT_ASSERT(ktest_read_text(h.path("ktnet/net_prio.ifpriomap"), text, sizeof(text)) > 0);
	KT_EXPECT(strstr(text, "lo 5\n") != nullptr);

	// A child group starts with its parent's priorities.
	KT_ASSERT_EQ(sys_mkdir(h.path("ktnet/inner"), 0755), 0L);
	KT_ASSERT(ktest_read_text(h.path("ktnet/inner/net_prio.ifpriomap"), text, sizeof(text)) > 0);
	KT_EXPECT(strstr(text, "lo 5\n") != nullptr);
	KT_EXPECT_EQ(sys_rmdir(h.path("ktnet/inner")), 0L);

	const long before = sys_socket(AF_INET, SOCK_DGRAM, 0);
	KT_ASSERT(before >= 0);
	struct sock *held = sock_of(before);
	KT_ASSERT(held);
	KT_EXPECT_EQ(held->sk_classid, 0u);

	KT_ASSERT(move_current(h.path("ktnet/tasks")) > 0);
	// The move retagged the socket the task held ...
	KT_EXPECT_EQ(held->sk_classid, 1048577u);
	KT_EXPECT_EQ(held->sk_cgrp_prioidx, prioidx);
	// ... a new one is tagged when made ...
	const long after = sys_socket(AF_INET, SOCK_DGRAM, 0);
	KT_ASSERT(after >= 0);
	struct sock *made = sock_of(after);
	KT_ASSERT(made);
	KT_EXPECT_EQ(made->sk_classid, 1048577u);
	KT_EXPECT_EQ(made->sk_cgrp_prioidx, prioidx);
	// ... and so is one a forked child makes.
	ChildSocket child;
	const long pid = kernel_thread(make_socket_in_child, &child, SIGCHLD);
	KT_ASSERT(pid > 0);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr), pid);
	KT_EXPECT(child.made);
	KT_EXPECT_EQ(child.classid, 1048577u);
	KT_EXPECT_EQ(child.prioidx, prioidx);

	// Packets without a priority take the group's on lo; others keep theirs.
	struct net_device *lo = init_net.loopback_dev;
	KT_EXPECT_EQ(priority_on(lo, made, 0), 5u);
	KT_EXPECT_EQ(priority_on(lo, made, 3), 3u);

	KT_EXPECT(move_current(h.path("tasks")) > 0);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(before)), 0L);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(after)), 0L);
	KT_EXPECT_EQ(sys_rmdir(h.path("ktnet")), 0L);
}

KTEST(net_cgroups, a_device_priority_map_grows_by_powers_of_two_and_ignores_zero_beyond_it)
{
	struct net_device *dev = alloc_netdev(0, "ktprio%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(!"registered");
	}
	// Stand-in groups by index: only the index of a group is read.
	struct cgroup group = {};
	struct cgroup_subsys_state css = {};
	css.cgroup = &group;
	{
		RtnlGuard rtnl;
		group.id = 30;
		KT_EXPECT_EQ(netprio_set_prio(&css, dev, 0), 0);
		KT_EXPECT(dev->priomap == nullptr);
		group.id = 2;
		KT_EXPECT_EQ(netprio_set_prio(&css, dev, 7), 0);
		KT_ASSERT(dev->priomap);
		KT_EXPECT_EQ(dev->priomap->priomap_len, 27u);
		group.id = 30;
		KT_EXPECT_EQ(netprio_set_prio(&css, dev, 0), 0);
		KT_EXPECT_EQ(dev->priomap->priomap_len, 27u);
		KT_EXPECT_EQ(netprio_set_prio(&css, dev, 5), 0);
		KT_EXPECT_EQ(dev->priomap->priomap_len, 59u);
		KT_EXPECT_EQ(dev->priomap->priomap[30], 5u);
		KT_EXPECT_EQ(dev->priomap->priomap[2], 7u);
		group.id = 200;
		KT_EXPECT_EQ(netprio_set_prio(&css, dev, 1), 0);
		KT_EXPECT_EQ(dev->priomap->priomap_len, 251u);
		KT_EXPECT_EQ(dev->priomap->priomap[30], 5u);
	}
	unregister_netdev(dev);
	KT_EXPECT(dev->priomap == nullptr);
	free_netdev(dev);
}
