// Interface statistics as user programs read them.
#pragma once

#include <uapi/varno/socket.h>

// The 23 counters, in the order every statistics record keeps them.
struct rtnl_link_stats64 {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long long multicast, collisions;
	unsigned long long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long long rx_fifo_errors, rx_missed_errors;
	unsigned long long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long long tx_heartbeat_errors, tx_window_errors;
	unsigned long long rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats64) == 23 * 8);
