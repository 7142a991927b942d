// The kernel side of netpoll_options_probe.h: built freestanding with the
// kernel's headers, like the parser it calls.
#include <varno/netpoll.h>
#include <varno/string.h>

struct netpoll_options_view {
	int result;
	bool ipv6;
	u16 local_port, remote_port;
	u8 local_ip[16], remote_ip[16];
	u8 remote_mac[6];
	char dev_name[16];
};

extern "C" void netpoll_options_probe(const char *text, struct netpoll_options_view *out)
{
	struct netpoll np = {};
	np.name = "test";
	np.local_port = 6665;
	np.remote_port = 6666;
	memset(np.remote_mac, 0xff, sizeof(np.remote_mac));
	char copy[256];
	strlcpy(copy, text, sizeof(copy));
	out->result = netpoll_parse_options(&np, copy);
	out->ipv6 = np.ipv6;
	out->local_port = np.local_port;
	out->remote_port = np.remote_port;
	memcpy(out->local_ip, &np.local_ip, 16);
	memcpy(out->remote_ip, &np.remote_ip, 16);
	memcpy(out->remote_mac, np.remote_mac, 6);
	memcpy(out->dev_name, np.dev_name, 16);
}

extern "C" int netpoll_ip_addr_probe(const char *text)
{
	union inet_addr addr = {};
	return netpoll_parse_ip_addr(text, &addr);
}
