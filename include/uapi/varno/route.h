// The route ioctl record (SIOCADDRT, SIOCDELRT) as 64-bit user programs
// pass it.
#pragma once

#include <uapi/varno/socket.h>
#include <varno/types.h>

struct rtentry {
	unsigned long rt_pad1;
	struct sockaddr rt_dst;
	struct sockaddr rt_gateway;
	struct sockaddr rt_genmask;
	unsigned short rt_flags;
	short rt_pad2;
	unsigned long rt_pad3;
	void *rt_pad4;
	short rt_metric;
	char __user *rt_dev;
	unsigned long rt_mtu;
	unsigned long rt_window;
	unsigned short rt_irtt;
};
static_assert(sizeof(struct rtentry) == 120);
static_assert(__builtin_offsetof(struct rtentry, rt_dst) == 8);
static_assert(__builtin_offsetof(struct rtentry, rt_gateway) == 24);
static_assert(__builtin_offsetof(struct rtentry, rt_genmask) == 40);
static_assert(__builtin_offsetof(struct rtentry, rt_flags) == 56);
static_assert(__builtin_offsetof(struct rtentry, rt_metric) == 80);
static_assert(__builtin_offsetof(struct rtentry, rt_dev) == 88);
static_assert(__builtin_offsetof(struct rtentry, rt_mtu) == 96);
static_assert(__builtin_offsetof(struct rtentry, rt_window) == 104);
static_assert(__builtin_offsetof(struct rtentry, rt_irtt) == 112);

// rtentry::rt_flags.
enum : unsigned short {
	RTF_UP = 0x0001,
	RTF_GATEWAY = 0x0002,
	RTF_HOST = 0x0004,
	RTF_MTU = 0x0040,
	RTF_WINDOW = 0x0080,
	RTF_IRTT = 0x0100,
	RTF_REJECT = 0x0200,
};
