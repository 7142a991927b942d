// Socket ioctls of 32-bit programs: the family answers first, then the
// generic socket and device requests are rebuilt in the native layout,
// run natively and copied back.
//
// Records without pointers are rebuilt in kernel memory and handed on
// with the address limit lifted for the one call. Records that hold a
// pointer (ifr_data, the interface list buffer, the ethtool request) are
// rebuilt in scratch space below the caller's stack, so that the pointer
// the caller chose is still checked as a user pointer.
#include <uapi/varno/ethtool.h>
#include <asm/syscall.h>
#include <varno/compat.h>
#include <varno/compat_ioctl.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/iw_handler.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/sock.h>
#include <varno/socket_compat.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <uapi/varno/if.h>
#include <uapi/varno/route.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/sockios.h>

namespace {

constexpr unsigned long X32_CALL_BIT = 0x40000000;

void __user *widen(u32 p)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(p));
}

char __user *offset(void __user *p, size_t off)
{
	return static_cast<char __user *>(p) + off;
}

// The 32-bit interface request: the name and a 16-byte union whose
// pointers are 32 bits wide.
constexpr size_t IFREQ32 = 32;
constexpr size_t IFREQ = sizeof(struct ifreq);
constexpr size_t IFCONF32 = 8;

struct compat_ifmap {
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};
static_assert(sizeof(compat_ifmap) == 16 && __builtin_offsetof(compat_ifmap, port) == 12);

struct compat_ifconf {
	s32 ifc_len;
	u32 ifcbuf;
};
static_assert(sizeof(compat_ifconf) == IFCONF32);

struct compat_rtentry {
	u32 rt_pad1;
	struct sockaddr rt_dst;
	struct sockaddr rt_gateway;
	struct sockaddr rt_genmask;
	u16 rt_flags;
	s16 rt_pad2;
	u32 rt_pad3;
	u8 rt_tos;
	u8 rt_class;
	s16 rt_pad4;
	s16 rt_metric;
	u32 rt_dev;
	u32 rt_mtu;
	u32 rt_window;
	u16 rt_irtt;
};
static_assert(__builtin_offsetof(compat_rtentry, rt_dst) == 4 && __builtin_offsetof(compat_rtentry, rt_flags) == 52);
static_assert(__builtin_offsetof(compat_rtentry, rt_metric) == 64 && __builtin_offsetof(compat_rtentry, rt_dev) == 68);
static_assert(__builtin_offsetof(compat_rtentry, rt_mtu) == 72 && __builtin_offsetof(compat_rtentry, rt_irtt) == 80);

struct in6_rtmsg32 {
	u8 rtmsg_dst[16];
	u8 rtmsg_src[16];
	u8 rtmsg_gateway[16];
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	u32 rtmsg_info;
	u32 rtmsg_flags;
	s32 rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg32) == 72 && __builtin_offsetof(in6_rtmsg32, rtmsg_info) == 60);

// The native IPv6 route message: the info word widened to 64 bits.
struct in6_rtmsg {
	u8 rtmsg_dst[16];
	u8 rtmsg_src[16];
	u8 rtmsg_gateway[16];
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	u64 rtmsg_info;
	u32 rtmsg_flags;
	s32 rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg) == 80 && __builtin_offsetof(in6_rtmsg, rtmsg_info) == 64);

// The receive-flow classification request: identical up to ring_cookie,
// which the 4-byte alignment of the 32-bit record moves.
constexpr size_t RXNFC_HEAD = 164;
constexpr size_t RXNFC32_COOKIE = 164, RXNFC_COOKIE = 168;
constexpr size_t RXNFC32_RULE_CNT = 176, RXNFC_RULE_CNT = 184;
constexpr size_t RXNFC32_RULES = 180, RXNFC_RULES = 188;
constexpr size_t RXNFC = 192;
static_assert(RXNFC == sizeof(struct ethtool_rxnfc) && RXNFC_RULES == __builtin_offsetof(struct ethtool_rxnfc, rule_locs));

constexpr bool in_range(unsigned int cmd, unsigned int first, unsigned int last)
{
	return cmd >= first && cmd <= last;
}

bool reading_interface_command(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCGIFMETRIC:
	case SIOCGIFMEM:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFINDEX:
	case SIOCGIFPFLAGS:
	case SIOCGIFTXQLEN:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		return true;
	default:
		return false;
	}
}

bool interface_command(unsigned int cmd)
{
	return in_range(cmd, SIOCGIFFLAGS, SIOCSIFHWADDR) || cmd == SIOCGIFHWADDR ||
	       in_range(cmd, SIOCADDMULTI, SIOCSIFHWBROADCAST) || cmd == SIOCGIFTXQLEN || cmd == SIOCSIFTXQLEN ||
	       in_range(cmd, SIOCGMIIPHY, SIOCSMIIREG) || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF;
}

// A native request built from the 32 bytes of the caller's one in kernel
// memory, run with the address limit lifted; the first 32 bytes go back
// when copy_back.
template <typename Run>
long kernel_ifreq(const void __user *arg, bool copy_back, Run run)
{
	struct ifreq ifr = {};
	if (copy_from_user(&ifr, arg, IFREQ32))
		return -EFAULT;
	long err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = run(reinterpret_cast<void __user *>(&ifr));
	}
	if (err || !copy_back)
		return err;
	return copy_to_user(const_cast<void __user *>(arg), &ifr, IFREQ32) ? -EFAULT : 0;
}

long dev_ifconf32(struct net *net, void __user *arg)
{
	compat_ifconf ifc32;
	if (copy_from_user(&ifc32, arg, sizeof(ifc32)))
		return -EFAULT;
	void __user *native;
	if (!ifc32.ifcbuf) {
		native = compat_alloc_user_space(sizeof(struct ifconf));
		const struct ifconf ifc = {0, {nullptr}};
		if (!native || copy_to_user(native, &ifc, sizeof(ifc)))
			return -EFAULT;
	} else {
		if (ifc32.ifc_len < 0)
			return -EINVAL;
		const size_t entries32 = static_cast<size_t>(ifc32.ifc_len) / IFREQ32;
		const size_t len = (entries32 + 1) * IFREQ;
		native = compat_alloc_user_space(sizeof(struct ifconf) + len);
		if (!native)
			return -EFAULT;
		char __user *buf = offset(native, sizeof(struct ifconf));
		const struct ifconf ifc = {static_cast<int>(len), {reinterpret_cast<char *>(buf)}};
		if (copy_to_user(native, &ifc, sizeof(ifc)))
			return -EFAULT;
		for (size_t i = 0; i < entries32; i++) {
			if (copy_in_user(buf + i * IFREQ, offset(widen(ifc32.ifcbuf), i * IFREQ32), IFREQ32))
				return -EFAULT;
		}
	}
	if (const int err = dev_ioctl(net, SIOCGIFCONF, native))
		return err;
	struct ifconf ifc;
	if (copy_from_user(&ifc, native, sizeof(ifc)))
		return -EFAULT;
	if (!ifc32.ifcbuf) {
		ifc32.ifc_len = static_cast<s32>(static_cast<size_t>(ifc.ifc_len) / IFREQ * IFREQ32);
	} else {
		size_t i = 0, j = 0;
		for (; i + IFREQ32 <= static_cast<size_t>(ifc32.ifc_len) && j + IFREQ <= static_cast<size_t>(ifc.ifc_len);
		     i += IFREQ32, j += IFREQ) {
			if (copy_in_user(offset(widen(ifc32.ifcbuf), i), ifc.ifc_ifcu.ifcu_buf + j, IFREQ32))
				return -EFAULT;
		}
		ifc32.ifc_len = static_cast<s32>(i);
	}
	return copy_to_user(arg, &ifc32, sizeof(ifc32)) ? -EFAULT : 0;
}

// A classification request copied between the two layouts (to the native
// one when to_native): the head as it stands, then the cookie with the
// word after it and the rule count, each at its own layout's offset.
bool copy_rxnfc(void __user *to, void __user *from, bool to_native)
{
	const size_t to_cookie = to_native ? RXNFC_COOKIE : RXNFC32_COOKIE;
	const size_t from_cookie = to_native ? RXNFC32_COOKIE : RXNFC_COOKIE;
	const size_t to_rule_cnt = to_native ? RXNFC_RULE_CNT : RXNFC32_RULE_CNT;
	const size_t from_rule_cnt = to_native ? RXNFC32_RULE_CNT : RXNFC_RULE_CNT;
	return copy_in_user(to, from, RXNFC_HEAD) || copy_in_user(offset(to, to_cookie), offset(from, from_cookie), 12) ||
	       copy_in_user(offset(to, to_rule_cnt), offset(from, from_rule_cnt), sizeof(u32));
}

long ethtool_ioctl(struct net *net, void __user *arg)
{
	u32 data32;
	if (get_user(data32, reinterpret_cast<const u32 __user *>(offset(arg, IFNAMSIZ))))
		return -EFAULT;
	void __user *data = widen(data32);
	u32 ethcmd;
	if (get_user(ethcmd, static_cast<const u32 __user *>(data)))
		return -EFAULT;
	bool convert_in = false, convert_out = false;
	u32 rule_cnt = 0;
	size_t size = IFREQ;
	switch (ethcmd) {
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_SRXCLSRLINS:
		convert_in = convert_out = true;
		size += RXNFC;
		break;
	case ETHTOOL_GRXCLSRLALL:
		if (get_user(rule_cnt, reinterpret_cast<const u32 __user *>(offset(data, RXNFC32_RULE_CNT))))
			return -EFAULT;
		if (rule_cnt > ETHTOOL_RULE_COUNT_MAX)
			return -ENOMEM;
		convert_in = convert_out = true;
		size += RXNFC + sizeof(u32) * rule_cnt;
		break;
	case ETHTOOL_SRXCLSRLDEL:
		convert_in = true;
		size += RXNFC;
		break;
	default:
		break;
	}
	void __user *ifr = compat_alloc_user_space(size);
	if (!ifr)
		return -EFAULT;
	void __user *rxnfc = offset(ifr, IFREQ);
	const u64 native_data = convert_in ? reinterpret_cast<unsigned long>(rxnfc) : data32;
	if (copy_in_user(ifr, arg, IFNAMSIZ) || put_user(native_data, reinterpret_cast<u64 __user *>(offset(ifr, 16))))
		return -EFAULT;
	if (convert_in && copy_rxnfc(rxnfc, data, true))
		return -EFAULT;
	if (const int err = dev_ioctl(net, SIOCETHTOOL, ifr))
		return err;
	if (!convert_out)
		return 0;
	if (copy_rxnfc(data, rxnfc, false))
		return -EFAULT;
	if (ethcmd == ETHTOOL_GRXCLSRLALL) {
		u32 returned;
		if (get_user(returned, reinterpret_cast<const u32 __user *>(offset(rxnfc, RXNFC_RULE_CNT))))
			return -EFAULT;
		const u32 n = returned < rule_cnt ? returned : rule_cnt;
		if (copy_in_user(offset(data, RXNFC32_RULES), offset(rxnfc, RXNFC_RULES), sizeof(u32) * n))
			return -EFAULT;
	}
	return 0;
}

// A native request in scratch space: the caller's first head bytes, with
// the 32-bit pointer at ptr widened in place, run by the device layer.
long widened_ifreq_ioctl(struct net *net, unsigned int cmd, void __user *arg, size_t head, size_t ptr)
{
	void __user *ifr = compat_alloc_user_space(IFREQ);
	u32 p;
	if (!ifr || copy_in_user(ifr, arg, head) ||
	    get_user(p, reinterpret_cast<const u32 __user *>(offset(arg, ptr))) ||
	    put_user(static_cast<u64>(p), reinterpret_cast<u64 __user *>(offset(ifr, ptr))))
		return -EFAULT;
	return dev_ioctl(net, cmd, ifr);
}

// The settings request: the whole record, its pointer after the type and
// size words.
long wandev_ioctl(struct net *net, void __user *arg)
{
	return widened_ifreq_ioctl(net, SIOCWANDEV, arg, IFREQ32, 24);
}

long ifmap_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr = {};
	compat_ifmap map32;
	if (copy_from_user(ifr.ifr_ifrn.ifrn_name, arg, IFNAMSIZ) ||
	    copy_from_user(&map32, offset(arg, IFNAMSIZ), sizeof(map32)))
		return -EFAULT;
	struct ifmap &map = ifr.ifr_ifru.ifru_map;
	map.mem_start = map32.mem_start;
	map.mem_end = map32.mem_end;
	map.base_addr = map32.base_addr;
	map.irq = map32.irq;
	map.dma = map32.dma;
	map.port = map32.port;
	int err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = dev_ioctl(net, cmd, reinterpret_cast<void __user *>(&ifr));
	}
	if (err || cmd != SIOCGIFMAP)
		return err;
	map32 = {static_cast<u32>(map.mem_start), static_cast<u32>(map.mem_end), map.base_addr, map.irq, map.dma,
		 map.port};
	if (copy_to_user(arg, ifr.ifr_ifrn.ifrn_name, IFNAMSIZ) ||
	    copy_to_user(offset(arg, IFNAMSIZ), &map32, sizeof(map32)))
		return -EFAULT;
	return 0;
}

long routing_ioctl(struct net *net, struct socket *sock, unsigned int cmd, void __user *arg)
{
	constexpr int AF_INET6_FAMILY = 10;
	if (sock->sk && sock->sk->sk_family == AF_INET6_FAMILY) {
		in6_rtmsg32 r32;
		if (copy_from_user(&r32, arg, sizeof(r32)))
			return -EFAULT;
		in6_rtmsg r = {};
		memcpy(r.rtmsg_dst, r32.rtmsg_dst, 48);
		r.rtmsg_type = r32.rtmsg_type;
		r.rtmsg_dst_len = r32.rtmsg_dst_len;
		r.rtmsg_src_len = r32.rtmsg_src_len;
		r.rtmsg_metric = r32.rtmsg_metric;
		r.rtmsg_info = r32.rtmsg_info;
		r.rtmsg_flags = r32.rtmsg_flags;
		r.rtmsg_ifindex = r32.rtmsg_ifindex;
		KernelAddrLimitGuard kernel_ds;
		return sock_do_ioctl(net, sock, cmd, reinterpret_cast<unsigned long>(&r));
	}
	compat_rtentry r32;
	if (copy_from_user(&r32, arg, sizeof(r32)))
		return -EFAULT;
	struct rtentry r = {};
	r.rt_dst = r32.rt_dst;
	r.rt_gateway = r32.rt_gateway;
	r.rt_genmask = r32.rt_genmask;
	r.rt_flags = r32.rt_flags;
	r.rt_metric = r32.rt_metric;
	r.rt_mtu = r32.rt_mtu;
	r.rt_window = r32.rt_window;
	r.rt_irtt = r32.rt_irtt;
	// The device name is copied here, so the entry handed on with the
	// limit lifted points only at this kernel buffer.
	char devname[IFNAMSIZ] = {};
	if (r32.rt_dev) {
		if (copy_from_user(devname, widen(r32.rt_dev), IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		r.rt_dev = devname;
	}
	KernelAddrLimitGuard kernel_ds;
	return sock_do_ioctl(net, sock, cmd, reinterpret_cast<unsigned long>(&r));
}

// Receive time of the last packet read, through the native command, in
// the caller's layout.
long stamp_ioctl(struct net *net, struct socket *sock, unsigned int cmd, void __user *arg)
{
	struct timespec ts;
	long err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = sock_do_ioctl(net, sock, cmd, reinterpret_cast<unsigned long>(&ts));
	}
	if (err)
		return err;
	if (current_pt_regs()->orig_ax & X32_CALL_BIT)
		return copy_to_user(arg, &ts, sizeof(ts)) ? -EFAULT : 0;
	const compat_sock_time t = {static_cast<s32>(ts.tv_sec), static_cast<s32>(ts.tv_nsec)};
	return copy_to_user(arg, &t, sizeof(t)) ? -EFAULT : 0;
}

} // namespace

extern "C" long compat_ifr_data_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	return widened_ifreq_ioctl(net, cmd, arg, IFNAMSIZ, IFNAMSIZ);
}

extern "C" long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct net *net = sock->sk ? sock_net(sock->sk) : current_net();
	void __user *argp = widen(static_cast<u32>(arg));
	if (sock->ops->compat_ioctl) {
		const long ret = sock->ops->compat_ioctl(sock, cmd, reinterpret_cast<unsigned long>(argp));
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	if (in_range(cmd, SIOCIWFIRST, SIOCIWLAST)) {
		const long ret = compat_wext_handle_ioctl(net, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	if (in_range(cmd, SIOCDEVPRIVATE, SIOCDEVPRIVATE_LAST))
		return compat_ifr_data_ioctl(net, cmd, argp);
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
	case FIOGETOWN:
	case SIOCGPGRP:
	case SIOCADDDLCI:
	case SIOCDELDLCI:
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return sock_ioctl(file, cmd, reinterpret_cast<unsigned long>(argp));
	case 0x8905: // SIOCATMARK
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return sock_do_ioctl(net, sock, cmd, reinterpret_cast<unsigned long>(argp));
	case SIOCGSTAMP:
	case SIOCGSTAMPNS:
		return stamp_ioctl(net, sock, cmd, argp);
	case SIOCADDRT:
	case SIOCDELRT:
		return routing_ioctl(net, sock, cmd, argp);
	case SIOCGIFNAME:
		return kernel_ifreq(argp, true, [&](void __user *p) { return dev_ioctl(net, cmd, p); });
	case SIOCGIFCONF:
		return dev_ifconf32(net, argp);
	case SIOCGIFBR:
	case SIOCSIFBR: {
		u32 op;
		if (get_user(op, static_cast<u32 __user *>(argp)))
			return -EFAULT;
		return op == 0 ? 2 : -EINVAL;
	}
	case SIOCETHTOOL:
		return ethtool_ioctl(net, argp);
	case SIOCWANDEV:
		return wandev_ioctl(net, argp);
	case SIOCGIFMAP:
	case SIOCSIFMAP:
		return ifmap_ioctl(net, cmd, argp);
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
		return kernel_ifreq(argp, false, [&](void __user *p) { return dev_ioctl(net, cmd, p); });
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
		return compat_ifr_data_ioctl(net, cmd, argp);
	default:
		break;
	}
	if (interface_command(cmd))
		return kernel_ifreq(argp, reading_interface_command(cmd), [&](void __user *p) {
			return sock_do_ioctl(net, sock, cmd, reinterpret_cast<unsigned long>(p));
		});
	return -ENOIOCTLCMD;
}
