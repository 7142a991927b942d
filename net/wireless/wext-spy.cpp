// Address spying for wireless drivers: the list of peers whose link
// quality the driver records as their frames arrive, the signal-level
// thresholds with their events, and the generic handlers that set and
// read both.
//
// Handlers run under the routing-netlink lock. The driver's receive path
// updates the records without a lock: it reads spy_number first and does
// nothing while it is 0, and the set handler writes 0 before and the new
// count after the addresses, with write barriers between.
#include "wext_rules.h"

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/iw_handler.h>
#include <varno/netdevice.h>
#include <varno/string.h>

using namespace wext_rules;

namespace {

struct iw_spy_data *get_spydata(struct net_device *dev)
{
	if (dev->wireless_data && dev->wireless_data->spy_data)
		return dev->wireless_data->spy_data;
	return nullptr;
}

// The hardware type of a spy address record (Ethernet).
constexpr sa_family_t spy_address_family = 1;

} // namespace

extern "C" {

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	// The standard path's descriptor check bounds the count, but drivers
	// may reach this from their own paths: more than the table holds
	// would write past it.
	const unsigned int count = wrqu->data.length;
	if (count > IW_SPY_MAX)
		return -E2BIG;
	spydata->spy_number = 0;
	smp_wmb();
	if (count) {
		auto *address = reinterpret_cast<const struct sockaddr *>(extra);
		for (unsigned int i = 0; i < count; i++)
			memcpy(spydata->spy_address[i], address[i].sa_data, 6);
		memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
	}
	smp_wmb();
	spydata->spy_number = static_cast<int>(count);
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	const int count = spydata->spy_number;
	wrqu->data.length = static_cast<u16>(count);
	auto *address = reinterpret_cast<struct sockaddr *>(extra);
	for (int i = 0; i < count; i++) {
		memset(&address[i], 0, sizeof(address[i]));
		address[i].sa_family = spy_address_family;
		memcpy(address[i].sa_data, spydata->spy_address[i], 6);
	}
	// The qualities follow the addresses; once read they are no longer new.
	if (count)
		memcpy(extra + count * sizeof(struct sockaddr), spydata->spy_stat,
		       count * sizeof(struct iw_quality));
	for (int i = 0; i < count; i++)
		spydata->spy_stat[i].updated &= static_cast<u8>(~IW_QUALITY_ALL_NEW);
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	struct iw_thrspy threshold;
	memcpy(&threshold, extra, sizeof(threshold));
	spydata->spy_thr_low = threshold.low;
	spydata->spy_thr_high = threshold.high;
	memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return -EOPNOTSUPP;
	struct iw_thrspy threshold;
	memcpy(&threshold, extra, sizeof(threshold));
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	memcpy(extra, &threshold, sizeof(threshold));
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata, const unsigned char *address,
			  struct iw_quality *wstats)
{
	struct iw_thrspy threshold = {};
	threshold.addr.sa_family = spy_address_family;
	memcpy(threshold.addr.sa_data, address, 6);
	threshold.qual = *wstats;
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	union iwreq_data wrqu = {};
	wrqu.data.length = 1;
	wrqu.data.flags = 0;
	wireless_send_event(dev, WEXT_GET_THRSPY, &wrqu, reinterpret_cast<const char *>(&threshold));
}
EXPORT_SYMBOL(iw_send_thrspy_event);

void wireless_spy_update(struct net_device *dev, const unsigned char *address, struct iw_quality *wstats)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	if (!spydata)
		return;
	const int count = READ_ONCE(spydata->spy_number);
	smp_rmb();
	int match = -1;
	for (int i = 0; i < count && i < static_cast<int>(IW_SPY_MAX); i++) {
		if (!memcmp(address, spydata->spy_address[i], 6)) {
			memcpy(&spydata->spy_stat[i], wstats, sizeof(*wstats));
			match = i;
		}
	}
	if (match < 0)
		return;
	switch (spy_threshold(spydata->spy_thr_under[match], wstats->level, spydata->spy_thr_low.level,
			      spydata->spy_thr_high.level)) {
	case threshold_cross::went_above:
		spydata->spy_thr_under[match] = 0;
		iw_send_thrspy_event(dev, spydata, address, wstats);
		break;
	case threshold_cross::went_under:
		spydata->spy_thr_under[match] = 1;
		iw_send_thrspy_event(dev, spydata, address, wstats);
		break;
	case threshold_cross::none:
		break;
	}
}
EXPORT_SYMBOL(wireless_spy_update);

} // extern "C"
