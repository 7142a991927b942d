// The test device pair's frame log, as in-kernel tests read it (user
// space reads it through debugfs). Test-only: no hardware stands behind it.
#pragma once

#include <varno/types.h>

struct net_device;

// Bytes of each frame the "log" file shows, from its start.
constexpr unsigned int TPAIR_LOG_BYTES = 16;
// Bytes of each frame kept, and shown by the "frames" file: enough for
// the link, network and transport headers with their options and a
// short payload, which is what a test reading frames back looks at.
constexpr unsigned int TPAIR_KEEP_BYTES = 256;

enum class tpair_dir : u8 { tx, rx };

struct tpair_log_entry {
	tpair_dir dir;
	u8 shown;          // bytes of `head` the "log" file shows
	u16 protocol;      // the Ethernet type field, host order (0: too short)
	unsigned int len;
	unsigned long number; // the frame's place among all the end logged, from 1
	u16 kept;          // bytes of `head` kept
	u8 head[TPAIR_KEEP_BYTES];
};

extern "C" {
// Copies up to `max` of the end's newest log entries, oldest first, into
// `out`; returns how many. The caller holds a reference on the end.
unsigned int tpair_read_log(struct net_device *dev, struct tpair_log_entry *out, unsigned int max);
// Frames the end sent on transmit queue `queue`; the caller holds a
// reference on the end.
unsigned long tpair_tx_queue_frames(struct net_device *dev, unsigned int queue);
// The times netpoll polled the end through its poll controller.
unsigned long tpair_netpoll_polls(struct net_device *dev);
// Whether the end shows its debugfs directory now.
bool tpair_shows_debugfs_files(struct net_device *dev);
}
