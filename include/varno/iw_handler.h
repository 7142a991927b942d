// Wireless extensions inside the kernel: the handler table a wireless
// driver hangs on its device, the request information its handlers get,
// the spy state the generic spy handlers keep for it, and the entry
// points of net/wireless/ (requests, events, statistics, spy updates).
#pragma once

#include <uapi/varno/wireless.h>
#include <varno/types.h>

struct net;
struct net_device;
struct sk_buff;

// What a handler learns of the request: its number, and flags (bit 0: the
// caller is a 32-bit program).
struct iw_request_info {
	u16 cmd;
	u16 flags;
};
inline constexpr u16 IW_REQUEST_FLAG_COMPAT = 0x1;

// A request handler: `wrqu` is the argument union of the request, `extra`
// the kernel copy of what its pointer argument names (or, for requests
// without a pointer, null; for private requests carried in the union, the
// union itself). 0, -EINPROGRESS (done, commit asked for) or -errno.
using iw_handler = int (*)(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			   char *extra);

// A driver's handler table (the device's wireless_handlers).
struct iw_handler_def {
	const iw_handler *standard; // by request - 0x8b00
	u16 num_standard;
	u16 num_private;
	u16 num_private_args;
	const iw_handler *private_; // by request - 0x8be0 (`private` is a keyword here)
	const struct iw_priv_args *private_args;
	struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// How a request's argument is checked and copied; one per request number
// and one per event number (net/wireless/wext_rules.h holds the tables).
struct iw_ioctl_description {
	u8 header_type;
	u8 token_type;
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};

// The pointer argument as a 32-bit program lays it out.
struct compat_iw_point {
	u32 pointer;
	u16 length;
	u16 flags;
};
static_assert(sizeof(struct compat_iw_point) == 8);
static_assert(__builtin_offsetof(struct compat_iw_point, length) == 4);

// The peers whose signal a driver watches. Handlers run under the RTNL;
// the driver's receive path reads it without a lock, so spy_number is
// written 0 before and the new count after the other fields (with
// barriers between).
struct iw_spy_data {
	int spy_number;
	u8 spy_address[IW_SPY_MAX][6];
	struct iw_quality spy_stat[IW_SPY_MAX];
	struct iw_quality spy_thr_low;
	struct iw_quality spy_thr_high;
	u8 spy_thr_under[IW_SPY_MAX];
};

// The device's wireless_data.
struct iw_public_data {
	struct iw_spy_data *spy_data;
};

// The 802.11 configuration layer's view of a device, in its smallest form:
// no driver of that layer exists in this system, so only the handler table
// its wiphy may offer is read.
struct wiphy {
	const struct iw_handler_def *wext;
};
struct wireless_dev {
	struct wiphy *wiphy;
};

struct ifreq;
struct iwreq;
struct nlmsghdr;

// A call path of requests: checks and copies the argument around the
// handler's call (ioctl_standard_call and ioctl_private_call, and their
// 32-bit twins).
using wext_call = int (*)(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			  struct iw_request_info *info, iw_handler handler);

extern "C" {
int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
			iw_handler handler);
int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
		       iw_handler handler);
int compat_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			 struct iw_request_info *info, iw_handler handler);
int compat_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			struct iw_request_info *info, iw_handler handler);
// Finds the device named in `ifr` (holding the wireless request) and runs
// the request through `standard` or `private_call`; the caller holds the
// routing-netlink lock.
int wireless_process_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, struct iw_request_info *info,
			   wext_call standard, wext_call private_call);
// Starts a minimal link message of the device in `skb`: its header, or
// null when the room is short.
struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb);

// The ioctl entry for requests 0x8b00-0x8bff: `iwr` is the 32-byte request
// already copied in, `arg` the caller's copy.
int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, void __user *arg);
// The same for a 32-bit caller: the request is copied in here.
int compat_wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg);
int wext_permission_check(unsigned int cmd);

// Announces a wireless event on the device's namespace's link group; any
// context. Events that cannot be built are lost.
void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra);
// A driver's measurement of a frame from `address`.
void wireless_spy_update(struct net_device *dev, const unsigned char *address, struct iw_quality *wstats);
struct iw_statistics *get_wireless_stats(struct net_device *dev);

// Generic handlers for drivers' tables.
int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			   char *extra);
int iw_handler_get_private(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			   char *extra);
int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
		       char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
		       char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			  char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			  char *extra);
void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const unsigned char *address,
			  struct iw_quality *wstats);

// /proc/net/wireless of a namespace: 0 or -ENOMEM.
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
}
