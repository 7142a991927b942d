// The IPv6 route ioctl record (SIOCADDRT, SIOCDELRT on an IPv6 socket).
#pragma once

#include <uapi/varno/in6.h>
#include <varno/types.h>

struct in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	unsigned long rtmsg_info; // lifetime in clock ticks
	u32 rtmsg_flags;
	int rtmsg_ifindex;
};
static_assert(sizeof(struct in6_rtmsg) == 80);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_src) == 16);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_gateway) == 32);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_type) == 48);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_dst_len) == 52);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_src_len) == 54);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_metric) == 56);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_info) == 64);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_flags) == 72);
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_ifindex) == 76);
