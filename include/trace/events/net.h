// Network-device trace events (system "net"): packets handed to the
// transmit path, to the driver and back from it, and packets entering the
// receive core, with one event on entry to each driver-facing receive
// function.
#pragma once

#include <varno/tracepoint.h>

struct net_device;
struct sk_buff;

extern "C" {
extern struct tracepoint __tracepoint_net_dev_queue;
extern struct tracepoint __tracepoint_netif_receive_skb;
extern struct tracepoint __tracepoint_netif_rx;
extern struct tracepoint __tracepoint_net_dev_xmit;
extern struct tracepoint __tracepoint_net_dev_start_xmit;
extern struct tracepoint __tracepoint_napi_gro_frags_entry;
extern struct tracepoint __tracepoint_napi_gro_receive_entry;
extern struct tracepoint __tracepoint_netif_receive_skb_entry;
extern struct tracepoint __tracepoint_netif_rx_entry;
extern struct tracepoint __tracepoint_netif_rx_ni_entry;
}

// (buffer): "dev=%s skbaddr=%p len=%u"
inline constexpr tracepoint_event<__tracepoint_net_dev_queue, struct sk_buff *> trace_net_dev_queue;
inline constexpr tracepoint_event<__tracepoint_netif_receive_skb, struct sk_buff *> trace_netif_receive_skb;
inline constexpr tracepoint_event<__tracepoint_netif_rx, struct sk_buff *> trace_netif_rx;
// (buffer, the driver's result, device, length before transmission)
inline constexpr tracepoint_event<__tracepoint_net_dev_xmit, struct sk_buff *, int, struct net_device *, unsigned int>
	trace_net_dev_xmit;
// (buffer, device): just before the driver's transmit routine
inline constexpr tracepoint_event<__tracepoint_net_dev_start_xmit, const struct sk_buff *, const struct net_device *>
	trace_net_dev_start_xmit;
// (buffer): on entry to the receive function of the same name
inline constexpr tracepoint_event<__tracepoint_napi_gro_frags_entry, const struct sk_buff *>
	trace_napi_gro_frags_entry;
inline constexpr tracepoint_event<__tracepoint_napi_gro_receive_entry, const struct sk_buff *>
	trace_napi_gro_receive_entry;
inline constexpr tracepoint_event<__tracepoint_netif_receive_skb_entry, const struct sk_buff *>
	trace_netif_receive_skb_entry;
inline constexpr tracepoint_event<__tracepoint_netif_rx_entry, const struct sk_buff *> trace_netif_rx_entry;
inline constexpr tracepoint_event<__tracepoint_netif_rx_ni_entry, const struct sk_buff *> trace_netif_rx_ni_entry;
