// The options one IPv6 datagram send goes out with, for the datagram
// senders (raw and UDP).
#pragma once

#include <varno/inet6.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>

// The send's own options, else a private copy of the socket's sticky ones
// (a concurrent setsockopt may replace and free the socket's record); a
// flow label's options merged in; fixed up for the header builders. What
// the result points into lives as long as this record.
class Ip6SendOptions {
public:
	explicit Ip6SendOptions(struct sock *sk) : sticky_(sk) {}
	Ip6SendOptions(const Ip6SendOptions &) = delete;
	Ip6SendOptions &operator=(const Ip6SendOptions &) = delete;

	// Replaces *opt (the send's own, or nullptr) with the options to send
	// with; false when the sticky options could not be copied.
	[[nodiscard]] bool resolve(struct ipv6_txoptions **opt, struct ip6_flowlabel *fl)
	{
		if (!*opt) {
			if (!sticky_.take())
				return false;
			*opt = sticky_.opt;
		}
		if (fl)
			*opt = fl6_merge_options(&merged_, fl, *opt);
		*opt = ipv6_fixup_options(&fixed_, *opt);
		return true;
	}

private:
	StickyOptionsCopy sticky_;
	struct ipv6_txoptions merged_;
	struct ipv6_txoptions fixed_;
};
