// What the wireless-extension files share beyond their public header.
#pragma once

struct net_device;
struct sk_buff;
union iwreq_data;

extern "C" {
// The link message announcing an event, with its 32-bit form on the
// fragment list; null when the event is refused (the reason is logged) or
// memory is short. Any context.
struct sk_buff *wireless_event_message(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
				       const char *extra);
}
