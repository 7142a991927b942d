// netpoll's option string and its printing:
//   [local-port]@[local-ip]/[device],[remote-port]@remote-ip/[remote-mac]
// Fields in brackets may be empty (the caller's values stay), the
// separators are required. Kept apart from the sending side so that the
// host tests run this very parser.
#include <varno/export.h>
#include <varno/inet.h>
#include <varno/kstrtox.h>
#include <varno/net_utils.h>
#include <varno/netpoll.h>
#include <varno/printk.h>
#include <varno/string.h>

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

int netpoll_parse_ip_addr(const char *s, union inet_addr *addr)
{
	const char *end;
	if (!strchr(s, ':') && in4_pton(s, -1, reinterpret_cast<u8 *>(&addr->ip), -1, &end) > 0 && !*end)
		return 0;
	if (in6_pton(s, -1, addr->in6.s6_addr, -1, &end) > 0 && !*end)
		return 1;
	return -1;
}

namespace {

// Cuts the field that starts at cur at the next sep: the text after the
// separator through *next, or false when there is no separator.
bool cut(char *cur, char sep, char **next)
{
	char *delim = strchr(cur, sep);
	if (!delim)
		return false;
	*delim = '\0';
	*next = delim + 1;
	return true;
}

// The parse, step by step; on failure *stop is where the failing step
// started.
bool parse(struct netpoll *np, char *cur, char **stop)
{
	char *next;
	bool family_fixed = false;
	*stop = cur;
	if (*cur != '@') {
		if (!cut(cur, '@', &next) || kstrtou16(cur, 10, &np->local_port))
			return false;
		cur = next;
	} else {
		cur++;
	}
	*stop = cur;
	if (*cur != '/') {
		if (!cut(cur, '/', &next))
			return false;
		const int ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
		if (ipv6 < 0)
			return false;
		np->ipv6 = ipv6 != 0;
		family_fixed = true;
		cur = next;
	} else {
		cur++;
	}
	*stop = cur;
	if (*cur != ',') {
		if (!cut(cur, ',', &next))
			return false;
		strlcpy(np->dev_name, cur, sizeof(np->dev_name));
		cur = next;
	} else {
		cur++;
	}
	*stop = cur;
	if (*cur != '@') {
		if (!cut(cur, '@', &next))
			return false;
		if (*cur == ' ' || *cur == '\t')
			np_info(np, "warning: whitespace is not allowed\n");
		if (kstrtou16(cur, 10, &np->remote_port))
			return false;
		cur = next;
	} else {
		cur++;
	}
	*stop = cur;
	if (!cut(cur, '/', &next))
		return false;
	const int ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
	if (ipv6 < 0 || (family_fixed && np->ipv6 != (ipv6 != 0)))
		return false;
	np->ipv6 = ipv6 != 0;
	cur = next;
	*stop = cur;
	return !*cur || mac_pton(cur, np->remote_mac);
}

} // namespace

extern "C" void netpoll_print_options(struct netpoll *np)
{
	np_info(np, "local port %d\n", np->local_port);
	if (np->ipv6)
		np_info(np, "local IPv6 address %pI6c\n", &np->local_ip.in6);
	else
		np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
	np_info(np, "interface '%s'\n", np->dev_name);
	np_info(np, "remote port %d\n", np->remote_port);
	if (np->ipv6)
		np_info(np, "remote IPv6 address %pI6c\n", &np->remote_ip.in6);
	else
		np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
	np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}
EXPORT_SYMBOL(netpoll_print_options);

extern "C" int netpoll_parse_options(struct netpoll *np, char *opt)
{
	char *stop;
	if (!parse(np, opt, &stop)) {
		np_info(np, "couldn't parse config at '%s'!\n", stop);
		return -1;
	}
	netpoll_print_options(np);
	return 0;
}
EXPORT_SYMBOL(netpoll_parse_options);
