// A plain-typed view of netpoll's option parser for the host tests, which
// are built hosted and cannot read the kernel's record of a netpoll user.
#pragma once

#include <cstdint>

struct netpoll_options_view {
	int result;
	bool ipv6;
	uint16_t local_port, remote_port;
	uint8_t local_ip[16], remote_ip[16];
	uint8_t remote_mac[6];
	char dev_name[16];
};

extern "C" {
// Parses a copy of text into a netpoll record set up as a caller would
// (local port 6665, remote port 6666, MAC all ones, the rest zero) and
// reports the record.
void netpoll_options_probe(const char *text, struct netpoll_options_view *out);
// netpoll_parse_ip_addr over text: 0, 1 or -1.
int netpoll_ip_addr_probe(const char *text);
}
