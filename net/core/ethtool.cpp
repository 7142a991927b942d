// The device tool: SIOCETHTOOL requests on one interface. Each request
// names a command; its handler checks that the driver offers what the
// command needs, copies the fixed-layout record in, calls the driver and
// copies the record out. What needs no driver lives here: the permission
// rule, the offload-feature names and words, the default receive-hash
// table, the identify blink loop, the chunked EEPROM transfer and the
// string-set counts.
//
// Every request runs under the routing-netlink lock taken by the ioctl
// layer; only the identify loop lets it go while it sleeps (and holds a
// device reference instead).
#include <uapi/varno/capability.h>
#include <uapi/varno/if.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/ethtool.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>

#include "ethtool_rules.h"

namespace {

// A kernel buffer for one request, freed when the request ends.
class RequestBuffer {
public:
	explicit RequestBuffer(void *p) : ptr_(p) {}
	RequestBuffer(const RequestBuffer &) = delete;
	RequestBuffer &operator=(const RequestBuffer &) = delete;
	~RequestBuffer() { kvfree(ptr_); }
	template <typename T = void> T *get() const { return static_cast<T *>(ptr_); }
	explicit operator bool() const { return ptr_ != nullptr; }
	void reset(void *p)
	{
		kvfree(ptr_);
		ptr_ = p;
	}

private:
	void *ptr_;
};

// Small buffers (string tables, rule locations) come from the slab, large
// ones (registers, dumps, tables) from the virtually contiguous allocator.
void *request_alloc(size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		return kzalloc(bytes ? bytes : 1, GFP_USER);
	return vzalloc(bytes);
}

void __user *at(void __user *base, size_t offset)
{
	return static_cast<u8 __user *>(base) + offset;
}

template <typename T> int copy_in(T *record, const void __user *from)
{
	return copy_from_user(record, from, sizeof(T)) ? -EFAULT : 0;
}

template <typename T> int copy_out(void __user *to, const T &record)
{
	return copy_to_user(to, &record, sizeof(T)) ? -EFAULT : 0;
}

constexpr u32 unprivileged_commands[] = {
	ETHTOOL_GSET,        ETHTOOL_GDRVINFO,    ETHTOOL_GMSGLVL,     ETHTOOL_GLINK,       ETHTOOL_GCOALESCE,
	ETHTOOL_GRINGPARAM,  ETHTOOL_GPAUSEPARAM, ETHTOOL_GRXCSUM,     ETHTOOL_GTXCSUM,     ETHTOOL_GSG,
	ETHTOOL_GSTRINGS,    ETHTOOL_GSTATS,      ETHTOOL_GTSO,        ETHTOOL_GPERMADDR,   ETHTOOL_GUFO,
	ETHTOOL_GGSO,        ETHTOOL_GFLAGS,      ETHTOOL_GPFLAGS,     ETHTOOL_GRXFH,       ETHTOOL_GGRO,
	ETHTOOL_GRXRINGS,    ETHTOOL_GRXCLSRLCNT, ETHTOOL_GRXCLSRULE,  ETHTOOL_GRXCLSRLALL, ETHTOOL_GSSET_INFO,
	ETHTOOL_GRXFHINDIR,  ETHTOOL_GFEATURES,   ETHTOOL_GCHANNELS,   ETHTOOL_GET_TS_INFO, ETHTOOL_GEEE,
	ETHTOOL_GRSSH,
};
static_assert(sizeof(unprivileged_commands) / sizeof(unprivileged_commands[0]) == 31);

constexpr bool unprivileged(u32 cmd)
{
	for (u32 c : unprivileged_commands)
		if (c == cmd)
			return true;
	return false;
}

// Features no request may change, and the bits a set-features request may
// not name at all (those three and every bit above the last feature).
constexpr netdev_features_t never_changeable = NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
constexpr netdev_features_t all_features = (netdev_features_t{1} << NETDEV_FEATURE_COUNT) - 1;
constexpr netdev_features_t refused_features = ~all_features | never_changeable;
static_assert(never_changeable == 0x3400 && refused_features == 0xfffff00000003400);

// The legacy flag word: each flag stands for one offload feature.
struct legacy_flag {
	u32 flag;
	netdev_features_t feature;
};
constexpr legacy_flag legacy_flag_features[] = {
	{ETH_FLAG_TXVLAN, NETIF_F_HW_VLAN_CTAG_TX},
	{ETH_FLAG_RXVLAN, NETIF_F_HW_VLAN_CTAG_RX},
	{ETH_FLAG_LRO, NETIF_F_LRO},
	{ETH_FLAG_NTUPLE, NETIF_F_NTUPLE},
	{ETH_FLAG_RXHASH, NETIF_F_RXHASH},
};

constexpr u32 all_legacy_flags()
{
	u32 flags = 0;
	for (const legacy_flag &f : legacy_flag_features)
		flags |= f.flag;
	return flags;
}

constexpr netdev_features_t all_legacy_features()
{
	netdev_features_t features = 0;
	for (const legacy_flag &f : legacy_flag_features)
		features |= f.feature;
	return features;
}

constexpr u32 legacy_flags = all_legacy_flags();
constexpr netdev_features_t legacy_features = all_legacy_features();
static_assert(legacy_flags == 0x18008180 && legacy_features == 0x300008180);

constexpr unsigned int eeprom_chunk = PAGE_SIZE;

} // namespace

constinit const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
	"tx-scatter-gather",
	"tx-checksum-ipv4",
	"",
	"tx-checksum-ip-generic",
	"tx-checksum-ipv6",
	"highdma",
	"tx-scatter-gather-fraglist",
	"tx-vlan-hw-insert",
	"rx-vlan-hw-parse",
	"rx-vlan-filter",
	"vlan-challenged",
	"tx-generic-segmentation",
	"tx-lockless",
	"netns-local",
	"rx-gro",
	"rx-lro",
	"tx-tcp-segmentation",
	"tx-udp-fragmentation",
	"tx-gso-robust",
	"tx-tcp-ecn-segmentation",
	"tx-tcp6-segmentation",
	"tx-fcoe-segmentation",
	"tx-gre-segmentation",
	"",
	"tx-ipip-segmentation",
	"tx-sit-segmentation",
	"tx-udp_tnl-segmentation",
	"",
	"tx-mpls-segmentation",
	"tx-checksum-fcoe-crc",
	"tx-checksum-sctp",
	"fcoe-mtu",
	"rx-ntuple-filter",
	"rx-hashing",
	"rx-checksum",
	"tx-nocache-copy",
	"loopback",
	"rx-fcs",
	"rx-all",
	"tx-vlan-stag-hw-insert",
	"rx-vlan-stag-hw-parse",
	"rx-vlan-stag-filter",
	"l2-fwd-offload",
	"busy-poll",
};
EXPORT_SYMBOL(netdev_features_strings);

// ---- Helpers drivers use ----------------------------------------------

extern "C" u32 ethtool_op_get_link(struct net_device *dev)
{
	return netif_carrier_ok(dev) ? 1 : 0;
}
EXPORT_SYMBOL(ethtool_op_get_link);

extern "C" int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
	info->phc_index = -1;
	return 0;
}
EXPORT_SYMBOL(ethtool_op_get_ts_info);

extern "C" int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
	ASSERT_RTNL();
	if (!dev->ethtool_ops || !dev->ethtool_ops->get_settings)
		return -EOPNOTSUPP;
	memset(cmd, 0, sizeof(*cmd));
	cmd->cmd = ETHTOOL_GSET;
	return dev->ethtool_ops->get_settings(dev, cmd);
}
EXPORT_SYMBOL(__ethtool_get_settings);

extern "C" int dev_link_settings(struct net_device *dev, u32 *speed, u8 *duplex)
{
	struct ethtool_cmd cmd;
	const int err = __ethtool_get_settings(dev, &cmd);
	if (err)
		return err;
	*speed = ethtool_cmd_speed(&cmd);
	*duplex = cmd.duplex;
	return 0;
}
EXPORT_SYMBOL(dev_link_settings);

// ---- Offload features ---------------------------------------------------

extern "C" netdev_features_t ethtool_get_feature_mask(u32 eth_cmd)
{
	switch (eth_cmd) {
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_STXCSUM:
		return NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_SCTP_CSUM;
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_SRXCSUM:
		return NETIF_F_RXCSUM;
	case ETHTOOL_GSG:
	case ETHTOOL_SSG:
		return NETIF_F_SG;
	case ETHTOOL_GTSO:
	case ETHTOOL_STSO:
		return NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
	case ETHTOOL_GUFO:
	case ETHTOOL_SUFO:
		return NETIF_F_UFO;
	case ETHTOOL_GGSO:
	case ETHTOOL_SGSO:
		return NETIF_F_GSO;
	case ETHTOOL_GGRO:
	case ETHTOOL_SGRO:
		return NETIF_F_GRO;
	default:
		BUG();
	}
	return 0;
}
static_assert((NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_SCTP_CSUM) == 0x4000001a);

extern "C" u32 __ethtool_get_flags(struct net_device *dev)
{
	u32 flags = 0;
	for (const legacy_flag &f : legacy_flag_features)
		if (dev->features & f.feature)
			flags |= f.flag;
	return flags;
}
EXPORT_SYMBOL(__ethtool_get_flags);

extern "C" int __ethtool_set_flags(struct net_device *dev, u32 data)
{
	if (data & ~legacy_flags)
		return -EINVAL;
	netdev_features_t features = 0;
	for (const legacy_flag &f : legacy_flag_features)
		if (data & f.flag)
			features |= f.feature;
	const netdev_features_t changed = (features ^ dev->features) & legacy_features;
	if (changed & ~dev->hw_features)
		return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
	dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
	__netdev_update_features(dev);
	return 0;
}
EXPORT_SYMBOL(__ethtool_set_flags);

static int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	const struct ethtool_value edata = {ethcmd, (dev->features & ethtool_get_feature_mask(ethcmd)) ? 1u : 0u};
	return copy_out(useraddr, edata);
}

static int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	const netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
	if (!mask)
		return -EOPNOTSUPP;
	if (edata.data)
		dev->wanted_features |= mask;
	else
		dev->wanted_features &= ~mask;
	__netdev_update_features(dev);
	return 0;
}

static int ethtool_get_features(struct net_device *dev, void __user *useraddr, netdev_features_t active)
{
	u32 user_size;
	if (get_user(user_size, static_cast<const u32 __user *>(at(useraddr, 4))))
		return -EFAULT;
	constexpr u32 blocks = 2;
	struct ethtool_get_features_block features[blocks];
	for (u32 i = 0; i < blocks; i++) {
		const int shift = 32 * static_cast<int>(i);
		features[i].available = static_cast<u32>(dev->hw_features >> shift);
		features[i].requested = static_cast<u32>(dev->wanted_features >> shift);
		features[i].active = static_cast<u32>(active >> shift);
		features[i].never_changed = static_cast<u32>(never_changeable >> shift);
	}
	const struct ethtool_gfeatures head = {ETHTOOL_GFEATURES, blocks};
	if (copy_out(useraddr, head))
		return -EFAULT;
	const u32 copy = user_size < blocks ? user_size : blocks;
	if (copy_to_user(at(useraddr, sizeof(head)), features, copy * sizeof(features[0])))
		return -EFAULT;
	return 0;
}

static int ethtool_set_features(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sfeatures head;
	if (copy_in(&head, useraddr))
		return -EFAULT;
	if (head.size != 2)
		return -EINVAL;
	struct ethtool_set_features_block features[2];
	if (copy_from_user(features, at(useraddr, sizeof(head)), sizeof(features)))
		return -EFAULT;
	netdev_features_t valid = (netdev_features_t{features[1].valid} << 32) | features[0].valid;
	const netdev_features_t requested = (netdev_features_t{features[1].requested} << 32) | features[0].requested;
	if (valid & refused_features)
		return -EINVAL;
	int ret = 0;
	if (valid & ~dev->hw_features) {
		valid &= dev->hw_features;
		ret |= ETHTOOL_F_UNSUPPORTED;
	}
	dev->wanted_features = (dev->wanted_features & ~valid) | (requested & valid);
	__netdev_update_features(dev);
	if ((dev->features ^ dev->wanted_features) & valid)
		ret |= ETHTOOL_F_WISH;
	return ret;
}

// ---- String sets ----------------------------------------------------------

static int ethtool_string_count(struct net_device *dev, u32 sset)
{
	if (sset == ETH_SS_FEATURES)
		return NETDEV_FEATURE_COUNT;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_sset_count || !ops->get_strings)
		return -EOPNOTSUPP;
	return ops->get_sset_count(dev, static_cast<int>(sset));
}

static int ethtool_get_strings(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_gstrings gstrings;
	if (copy_in(&gstrings, useraddr))
		return -EFAULT;
	const int count = ethtool_string_count(dev, gstrings.string_set);
	if (count < 0)
		return count;
	gstrings.len = static_cast<u32>(count);
	const size_t bytes = size_t{gstrings.len} * ETH_GSTRING_LEN;
	RequestBuffer data(request_alloc(bytes));
	if (!data)
		return -ENOMEM;
	if (gstrings.string_set == ETH_SS_FEATURES)
		memcpy(data.get(), netdev_features_strings, sizeof(netdev_features_strings));
	else
		dev->ethtool_ops->get_strings(dev, gstrings.string_set, data.get<u8>());
	if (copy_out(useraddr, gstrings) || copy_to_user(at(useraddr, sizeof(gstrings)), data.get(), bytes))
		return -EFAULT;
	return 0;
}

static int ethtool_get_sset_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_sset_info info;
	if (copy_in(&info, useraddr))
		return -EFAULT;
	const u64 mask = info.sset_mask;
	if (!mask)
		return 0;
	const unsigned int asked = static_cast<unsigned int>(hweight64(mask));
	RequestBuffer counts(request_alloc(asked * sizeof(u32)));
	if (!counts)
		return -ENOMEM;
	info.sset_mask = 0;
	unsigned int n = 0;
	for (unsigned int i = 0; i < 64; i++) {
		if (!(mask & (u64{1} << i)))
			continue;
		const int count = ethtool_string_count(dev, i);
		if (count < 0)
			continue;
		info.sset_mask |= u64{1} << i;
		counts.get<u32>()[n++] = static_cast<u32>(count);
	}
	info.cmd = ETHTOOL_GSSET_INFO;
	info.reserved = 0;
	if (copy_out(useraddr, info) || copy_to_user(at(useraddr, sizeof(info)), counts.get(), n * sizeof(u32)))
		return -EFAULT;
	return 0;
}

// ---- Receive-flow steering ----------------------------------------------------

static int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_rxnfc)
		return -EOPNOTSUPP;
	const size_t size = cmd == ETHTOOL_GRXFH ? ETHTOOL_RXNFC_SHORT : sizeof(struct ethtool_rxnfc);
	struct ethtool_rxnfc info = {};
	if (copy_from_user(&info, useraddr, size))
		return -EFAULT;
	RequestBuffer rule_buf(nullptr);
	if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
		if (info.rule_cnt > ETHTOOL_RULE_COUNT_MAX)
			return -ENOMEM;
		rule_buf.reset(request_alloc(size_t{info.rule_cnt} * sizeof(u32)));
		if (!rule_buf)
			return -ENOMEM;
	}
	const u32 asked = info.rule_cnt;
	const int ret = ops->get_rxnfc(dev, &info, rule_buf.get<u32>());
	if (ret < 0)
		return ret;
	if (copy_to_user(useraddr, &info, size))
		return -EFAULT;
	if (rule_buf) {
		// The driver may lower the count; it never writes more than asked.
		const u32 n = info.rule_cnt < asked ? info.rule_cnt : asked;
		if (copy_to_user(at(useraddr, __builtin_offsetof(struct ethtool_rxnfc, rule_locs)), rule_buf.get(),
				 size_t{n} * sizeof(u32)))
			return -EFAULT;
	}
	return 0;
}

static int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->set_rxnfc)
		return -EOPNOTSUPP;
	const size_t size = cmd == ETHTOOL_SRXFH ? ETHTOOL_RXNFC_SHORT : sizeof(struct ethtool_rxnfc);
	struct ethtool_rxnfc info = {};
	if (copy_from_user(&info, useraddr, size))
		return -EFAULT;
	if (const int ret = ops->set_rxnfc(dev, &info))
		return ret;
	if (cmd == ETHTOOL_SRXCLSRLINS && copy_to_user(useraddr, &info, size))
		return -EFAULT;
	return 0;
}

// The number of receive rings, through the driver's GRXRINGS answer.
static int ethtool_rx_rings(struct net_device *dev, u32 *rings)
{
	struct ethtool_rxnfc info = {};
	info.cmd = ETHTOOL_GRXRINGS;
	if (const int ret = dev->ethtool_ops->get_rxnfc(dev, &info, nullptr))
		return ret;
	*rings = static_cast<u32>(info.data);
	return 0;
}

// The default table spreads the entries over the rings in turn; a driver
// reporting no ring is refused.
static int ethtool_default_indir(u32 *indir, u32 size, u32 rings)
{
	return ethtool_rules::default_indir(indir, size, rings) ? 0 : -EINVAL;
}

static int ethtool_copy_validate_indir(u32 *indir, const void __user *useraddr, u32 size, u32 rings)
{
	if (copy_from_user(indir, useraddr, size_t{size} * sizeof(u32)))
		return -EFAULT;
	for (u32 i = 0; i < size; i++)
		if (indir[i] >= rings)
			return -EINVAL;
	return 0;
}

static int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_rxfh_indir_size || !ops->get_rxfh)
		return -EOPNOTSUPP;
	const u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (!dev_size)
		return -EOPNOTSUPP;
	u32 user_size;
	u32 __user *size_addr = static_cast<u32 __user *>(at(useraddr, 4));
	if (get_user(user_size, size_addr) || put_user(dev_size, size_addr))
		return -EFAULT;
	if (!user_size)
		return 0;
	if (user_size < dev_size)
		return -EINVAL;
	RequestBuffer indir(request_alloc(size_t{dev_size} * sizeof(u32)));
	if (!indir)
		return -ENOMEM;
	if (const int ret = ops->get_rxfh(dev, indir.get<u32>(), nullptr))
		return ret;
	if (copy_to_user(at(useraddr, sizeof(struct ethtool_rxfh_indir)), indir.get(), size_t{dev_size} * sizeof(u32)))
		return -EFAULT;
	return 0;
}

static int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
		return -EOPNOTSUPP;
	const u32 dev_size = ops->get_rxfh_indir_size(dev);
	if (!dev_size)
		return -EOPNOTSUPP;
	u32 user_size;
	if (get_user(user_size, static_cast<const u32 __user *>(at(useraddr, 4))))
		return -EFAULT;
	if (user_size != 0 && user_size != dev_size)
		return -EINVAL;
	RequestBuffer indir(request_alloc(size_t{dev_size} * sizeof(u32)));
	if (!indir)
		return -ENOMEM;
	u32 rings;
	if (const int ret = ethtool_rx_rings(dev, &rings))
		return ret;
	const int ret = user_size ? ethtool_copy_validate_indir(indir.get<u32>(),
								at(useraddr, sizeof(struct ethtool_rxfh_indir)),
								dev_size, rings)
				  : ethtool_default_indir(indir.get<u32>(), dev_size, rings);
	if (ret)
		return ret;
	return ops->set_rxfh(dev, indir.get<u32>(), nullptr);
}

// The sizes the driver has for the hash table and key (a device with
// neither is refused) and the user's head, whose context and reserved
// words must be 0.
static int ethtool_rxfh_head(struct net_device *dev, void __user *useraddr, struct ethtool_rxfh *rxfh,
			     u32 *dev_indir_size, u32 *dev_key_size)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	*dev_indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
	*dev_key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
	if (!*dev_indir_size && !*dev_key_size)
		return -EOPNOTSUPP;
	if (copy_in(rxfh, useraddr))
		return -EFAULT;
	if (rxfh->rss_context || rxfh->rsvd[0] || rxfh->rsvd[1])
		return -EINVAL;
	return 0;
}

static int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_rxfh || (!ops->get_rxfh_indir_size && !ops->get_rxfh_key_size))
		return -EOPNOTSUPP;
	u32 dev_indir_size, dev_key_size;
	struct ethtool_rxfh rxfh;
	if (const int ret = ethtool_rxfh_head(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size))
		return ret;
	const u32 user_indir_size = rxfh.indir_size, user_key_size = rxfh.key_size;
	rxfh.indir_size = dev_indir_size;
	rxfh.key_size = dev_key_size;
	if (copy_out(useraddr, rxfh))
		return -EFAULT;
	if (!user_indir_size && !user_key_size)
		return 0;
	if ((user_indir_size && user_indir_size != dev_indir_size) ||
	    (user_key_size && user_key_size != dev_key_size))
		return -EINVAL;
	const size_t indir_bytes = size_t{user_indir_size} * sizeof(u32);
	const size_t total = indir_bytes + user_key_size;
	RequestBuffer area(request_alloc(total));
	if (!area)
		return -ENOMEM;
	u32 *indir = user_indir_size ? area.get<u32>() : nullptr;
	u8 *key = user_key_size ? area.get<u8>() + indir_bytes : nullptr;
	if (const int ret = ops->get_rxfh(dev, indir, key))
		return ret;
	if (copy_to_user(at(useraddr, sizeof(rxfh)), area.get(), total))
		return -EFAULT;
	return 0;
}

static int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->set_rxfh || !ops->get_rxnfc || (!ops->get_rxfh_indir_size && !ops->get_rxfh_key_size))
		return -EOPNOTSUPP;
	u32 dev_indir_size, dev_key_size;
	struct ethtool_rxfh rxfh;
	if (const int ret = ethtool_rxfh_head(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size))
		return ret;
	const bool keep_table = rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE;
	if ((rxfh.indir_size && !keep_table && rxfh.indir_size != dev_indir_size) ||
	    (rxfh.key_size && rxfh.key_size != dev_key_size) || (keep_table && !rxfh.key_size))
		return -EINVAL;
	const size_t indir_bytes = keep_table ? 0 : size_t{dev_indir_size} * sizeof(u32);
	RequestBuffer area(request_alloc(indir_bytes + rxfh.key_size));
	if (!area)
		return -ENOMEM;
	u32 rings;
	if (const int ret = ethtool_rx_rings(dev, &rings))
		return ret;
	u32 *indir = keep_table ? nullptr : area.get<u32>();
	if (indir && rxfh.indir_size) {
		if (const int ret = ethtool_copy_validate_indir(indir, at(useraddr, sizeof(rxfh)), dev_indir_size, rings))
			return ret;
	} else if (indir) {
		if (const int ret = ethtool_default_indir(indir, dev_indir_size, rings))
			return ret;
	}
	u8 *key = nullptr;
	if (rxfh.key_size) {
		key = area.get<u8>() + indir_bytes;
		if (copy_from_user(key, at(useraddr, sizeof(rxfh) + indir_bytes), rxfh.key_size))
			return -EFAULT;
	}
	return ops->set_rxfh(dev, indir, key);
}

// ---- Link, driver and firmware commands ---------------------------------------

static int ethtool_get_settings(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_cmd cmd;
	if (const int err = __ethtool_get_settings(dev, &cmd))
		return err;
	return copy_out(useraddr, cmd);
}

static int ethtool_get_drvinfo(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	struct ethtool_drvinfo info = {};
	info.cmd = ETHTOOL_GDRVINFO;
	if (ops && ops->get_drvinfo) {
		ops->get_drvinfo(dev, &info);
	} else if (dev->dev.parent && dev->dev.parent->driver) {
		strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
		strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
	} else {
		return -EOPNOTSUPP;
	}
	if (ops && ops->get_sset_count) {
		int n = ops->get_sset_count(dev, ETH_SS_TEST);
		if (n >= 0)
			info.testinfo_len = static_cast<u32>(n);
		n = ops->get_sset_count(dev, ETH_SS_STATS);
		if (n >= 0)
			info.n_stats = static_cast<u32>(n);
		n = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (n >= 0)
			info.n_priv_flags = static_cast<u32>(n);
	}
	if (ops && ops->get_regs_len)
		info.regdump_len = static_cast<u32>(ops->get_regs_len(dev));
	if (ops && ops->get_eeprom_len)
		info.eedump_len = static_cast<u32>(ops->get_eeprom_len(dev));
	return copy_out(useraddr, info);
}

static int ethtool_get_regs(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	struct ethtool_regs regs;
	if (copy_in(&regs, useraddr))
		return -EFAULT;
	const int reglen = ops->get_regs_len(dev);
	if (reglen < 0)
		return reglen;
	if (regs.len > static_cast<u32>(reglen))
		regs.len = static_cast<u32>(reglen);
	RequestBuffer buf(reglen ? vzalloc(static_cast<unsigned long>(reglen)) : nullptr);
	if (reglen && !buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf.get());
	// A driver may lower len; it never gets to raise it past its own size.
	if (regs.len > static_cast<u32>(reglen))
		regs.len = static_cast<u32>(reglen);
	if (copy_out(useraddr, regs))
		return -EFAULT;
	if (regs.len && copy_to_user(at(useraddr, sizeof(regs)), buf.get(), regs.len))
		return -EFAULT;
	return 0;
}

// The get commands whose record the driver fills: a zeroed record with
// its command code, filled, copied out. A driver slot that returns a result
// may fail, and then nothing is copied.
template <typename Record, auto Slot>
static int ethtool_get_record(struct net_device *dev, void __user *useraddr, u32 cmd)
{
	if (!dev->ethtool_ops || !(dev->ethtool_ops->*Slot))
		return -EOPNOTSUPP;
	Record record = {};
	record.cmd = cmd;
	if constexpr (__is_same(decltype((dev->ethtool_ops->*Slot)(dev, &record)), void)) {
		(dev->ethtool_ops->*Slot)(dev, &record);
	} else {
		if (const int ret = (dev->ethtool_ops->*Slot)(dev, &record))
			return ret;
	}
	return copy_out(useraddr, record);
}

// The commands that hand the user's record to the driver and, when it
// succeeds, copy back what it left there. `Field` names the member the
// driver is given when that is not the whole record.
template <typename Record, auto Slot, auto Field = nullptr>
static int ethtool_exchange_record(struct net_device *dev, void __user *useraddr)
{
	if (!dev->ethtool_ops || !(dev->ethtool_ops->*Slot))
		return -EOPNOTSUPP;
	Record record;
	if (copy_in(&record, useraddr))
		return -EFAULT;
	int ret;
	if constexpr (Field == nullptr)
		ret = (dev->ethtool_ops->*Slot)(dev, &record);
	else
		ret = (dev->ethtool_ops->*Slot)(dev, &(record.*Field));
	if (ret)
		return ret;
	return copy_out(useraddr, record);
}

// The set commands: the record copied in and handed to the driver, whose
// result is returned.
template <typename Record, int (*ethtool_ops::*Slot)(struct net_device *, Record *)>
static int ethtool_set_record(struct net_device *dev, void __user *useraddr)
{
	if (!dev->ethtool_ops || !(dev->ethtool_ops->*Slot))
		return -EOPNOTSUPP;
	Record record;
	if (copy_in(&record, useraddr))
		return -EFAULT;
	return (dev->ethtool_ops->*Slot)(dev, &record);
}

static int ethtool_get_value(struct net_device *dev, void __user *useraddr, u32 cmd, u32 (*get)(struct net_device *))
{
	if (!get)
		return -EOPNOTSUPP;
	const struct ethtool_value edata = {cmd, get(dev)};
	return copy_out(useraddr, edata);
}

static int ethtool_set_value_void(struct net_device *dev, void __user *useraddr,
				  void (*set)(struct net_device *, u32))
{
	if (!set)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	set(dev, edata.data);
	return 0;
}

static int ethtool_set_value(struct net_device *dev, void __user *useraddr, int (*set)(struct net_device *, u32))
{
	if (!set)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	return set(dev, edata.data);
}

static int ethtool_nway_reset(struct net_device *dev)
{
	if (!dev->ethtool_ops || !dev->ethtool_ops->nway_reset)
		return -EOPNOTSUPP;
	return dev->ethtool_ops->nway_reset(dev);
}

static int ethtool_get_link(struct net_device *dev, void __user *useraddr)
{
	if (!dev->ethtool_ops || !dev->ethtool_ops->get_link)
		return -EOPNOTSUPP;
	const struct ethtool_value edata = {ETHTOOL_GLINK,
					    netif_running(dev) && dev->ethtool_ops->get_link(dev) ? 1u : 0u};
	return copy_out(useraddr, edata);
}

using eeprom_reader = int (*)(struct net_device *, struct ethtool_eeprom *, u8 *);

// Reads [offset, offset + len) of an EEPROM of `total` bytes through one
// page-sized buffer, and writes the head back naming what was delivered.
static int ethtool_get_any_eeprom(struct net_device *dev, void __user *useraddr, eeprom_reader read, u32 total)
{
	struct ethtool_eeprom eeprom;
	if (copy_in(&eeprom, useraddr))
		return -EFAULT;
	if (!ethtool_rules::eeprom_range_ok(eeprom.offset, eeprom.len, total))
		return -EINVAL;
	RequestBuffer data(kmalloc(eeprom_chunk, GFP_USER));
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	void __user *userbuf = at(useraddr, sizeof(eeprom));
	int ret = 0;
	while (bytes_remaining > 0) {
		eeprom.len = ethtool_rules::eeprom_chunk_len(bytes_remaining, eeprom_chunk);
		ret = read(dev, &eeprom, data.get<u8>());
		if (ret)
			break;
		// The driver never delivers more than the chunk it was asked for.
		if (eeprom.len > eeprom_chunk || eeprom.len > bytes_remaining)
			eeprom.len = ethtool_rules::eeprom_chunk_len(bytes_remaining, eeprom_chunk);
		if (copy_to_user(userbuf, data.get(), eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf = static_cast<u8 __user *>(userbuf) + eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
		if (!eeprom.len)
			break; // a driver delivering nothing would spin here
	}
	const u32 delivered = static_cast<u32>(static_cast<u8 __user *>(userbuf) -
					       static_cast<u8 __user *>(at(useraddr, sizeof(eeprom))));
	eeprom.len = delivered;
	eeprom.offset -= delivered;
	if (copy_out(useraddr, eeprom))
		ret = -EFAULT;
	return ret;
}

static int ethtool_get_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_eeprom || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	const int len = ops->get_eeprom_len(dev);
	return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, len > 0 ? static_cast<u32>(len) : 0);
}

static int ethtool_set_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->set_eeprom || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	struct ethtool_eeprom eeprom;
	if (copy_in(&eeprom, useraddr))
		return -EFAULT;
	const int total = ops->get_eeprom_len(dev);
	if (!ethtool_rules::eeprom_range_ok(eeprom.offset, eeprom.len, total > 0 ? static_cast<u32>(total) : 0))
		return -EINVAL;
	RequestBuffer data(kmalloc(eeprom_chunk, GFP_USER));
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	const u8 __user *userbuf = static_cast<const u8 __user *>(at(useraddr, sizeof(eeprom)));
	int ret = 0;
	while (bytes_remaining > 0) {
		const u32 chunk = ethtool_rules::eeprom_chunk_len(bytes_remaining, eeprom_chunk);
		eeprom.len = chunk;
		if (copy_from_user(data.get(), userbuf, chunk))
			return -EFAULT;
		ret = ops->set_eeprom(dev, &eeprom, data.get<u8>());
		if (ret)
			break;
		userbuf += chunk;
		eeprom.offset += eeprom.len;
		bytes_remaining -= chunk;
	}
	return ret;
}

// Self test and statistics: a count of 64-bit values from the driver's
// string set, the head with that count, and the values.
template <typename Head, u32 Head::*Count>
static int ethtool_get_u64_values(struct net_device *dev, void __user *useraddr, int sset,
				  void (*fill)(struct net_device *, Head *, u64 *))
{
	const int n = dev->ethtool_ops->get_sset_count(dev, sset);
	if (n < 0)
		return n;
	WARN_ON(n == 0);
	Head head;
	if (copy_in(&head, useraddr))
		return -EFAULT;
	head.*Count = static_cast<u32>(n);
	const size_t bytes = static_cast<size_t>(n) * sizeof(u64);
	RequestBuffer data(request_alloc(bytes));
	if (!data)
		return -ENOMEM;
	fill(dev, &head, data.get<u64>());
	if (copy_out(useraddr, head) || copy_to_user(at(useraddr, sizeof(head)), data.get(), bytes))
		return -EFAULT;
	return 0;
}

static int ethtool_self_test(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->self_test || !ops->get_sset_count)
		return -EOPNOTSUPP;
	return ethtool_get_u64_values<struct ethtool_test, &ethtool_test::len>(dev, useraddr, ETH_SS_TEST,
										 ops->self_test);
}

static int ethtool_get_stats(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_ethtool_stats || !ops->get_sset_count)
		return -EOPNOTSUPP;
	return ethtool_get_u64_values<struct ethtool_stats, &ethtool_stats::n_stats>(dev, useraddr, ETH_SS_STATS,
										       ops->get_ethtool_stats);
}

// One identify request at a time, system-wide; under the routing-netlink lock.
static bool phys_id_busy;

static int ethtool_phys_id(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->set_phys_id)
		return -EOPNOTSUPP;
	if (phys_id_busy)
		return -EBUSY;
	struct ethtool_value id;
	if (copy_in(&id, useraddr))
		return -EFAULT;
	int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
	if (rc < 0)
		return rc;
	// The lock goes while the device blinks; the reference keeps the
	// device (and its operation table) for the driver calls in between.
	phys_id_busy = true;
	dev_hold(dev);
	rtnl_unlock();
	if (rc == 0) {
		// The driver blinks by itself until told to stop.
		schedule_timeout_interruptible(id.data ? static_cast<long>(static_cast<u32>(id.data * HZ))
						       : MAX_SCHEDULE_TIMEOUT);
	} else {
		const int half_periods = rc * 2;
		const long interval = HZ / half_periods;
		u32 seconds = id.data;
		rc = 0;
		for (;;) {
			for (int i = half_periods; i > 0; i--) {
				rtnl_lock();
				rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
				rtnl_unlock();
				if (rc)
					break;
				schedule_timeout_interruptible(interval);
				if (signal_pending(current))
					break;
			}
			if (signal_pending(current))
				break;
			if (id.data && --seconds == 0)
				break;
		}
	}
	rtnl_lock();
	phys_id_busy = false;
	dev_put(dev);
	ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
	return rc;
}

static int ethtool_get_perm_addr(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_perm_addr epaddr;
	if (copy_in(&epaddr, useraddr))
		return -EFAULT;
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (copy_out(useraddr, epaddr) || copy_to_user(at(useraddr, sizeof(epaddr)), dev->perm_addr, epaddr.size))
		return -EFAULT;
	return 0;
}

static int ethtool_flash_device(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_flash efl;
	if (copy_in(&efl, useraddr))
		return -EFAULT;
	if (!dev->ethtool_ops || !dev->ethtool_ops->flash_device)
		return -EOPNOTSUPP;
	efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
	return dev->ethtool_ops->flash_device(dev, &efl);
}

static int ethtool_get_dump_data(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_dump_data || !ops->get_dump_flag)
		return -EOPNOTSUPP;
	struct ethtool_dump dump;
	if (copy_in(&dump, useraddr))
		return -EFAULT;
	struct ethtool_dump reported = {};
	reported.cmd = ETHTOOL_GET_DUMP_FLAG;
	if (const int ret = ops->get_dump_flag(dev, &reported))
		return ret;
	const u32 len = dump.len < reported.len ? dump.len : reported.len;
	if (!len)
		return -EFAULT;
	dump.len = len;
	RequestBuffer data(vzalloc(reported.len));
	if (!data)
		return -ENOMEM;
	if (const int ret = ops->get_dump_data(dev, &dump, data.get()))
		return ret;
	if (dump.len != len && dump.len != reported.len)
		WARN_ON(1);
	dump.len = len;
	if (copy_out(useraddr, dump) || copy_to_user(at(useraddr, sizeof(dump)), data.get(), len))
		return -EFAULT;
	return 0;
}

static int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr)
{
	struct ethtool_ts_info info = {};
	info.cmd = ETHTOOL_GET_TS_INFO;
	int err = 0;
	// No PHY layer is built, so no PHY answers for its device.
	if (dev->ethtool_ops && dev->ethtool_ops->get_ts_info) {
		err = dev->ethtool_ops->get_ts_info(dev, &info);
	} else {
		info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
		info.phc_index = -1;
	}
	if (err)
		return err;
	return copy_out(useraddr, info);
}

static int ethtool_get_module_eeprom(struct net_device *dev, void __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops || !ops->get_module_info || !ops->get_module_eeprom)
		return -EOPNOTSUPP;
	struct ethtool_modinfo modinfo = {};
	if (const int ret = ops->get_module_info(dev, &modinfo))
		return ret;
	return ethtool_get_any_eeprom(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

// ---- Dispatch ------------------------------------------------------------

static int ethtool_run(struct net_device *dev, void __user *useraddr, u32 ethcmd, netdev_features_t old_features)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	using O = struct ethtool_ops;
	switch (ethcmd) {
	case ETHTOOL_GSET:
		return ethtool_get_settings(dev, useraddr);
	case ETHTOOL_SSET:
		return ethtool_set_record<struct ethtool_cmd, &O::set_settings>(dev, useraddr);
	case ETHTOOL_GDRVINFO:
		return ethtool_get_drvinfo(dev, useraddr);
	case ETHTOOL_GREGS:
		return ethtool_get_regs(dev, useraddr);
	case ETHTOOL_GWOL:
		return ethtool_get_record<struct ethtool_wolinfo, &O::get_wol>(dev, useraddr, ethcmd);
	case ETHTOOL_SWOL:
		return ethtool_set_record<struct ethtool_wolinfo, &O::set_wol>(dev, useraddr);
	case ETHTOOL_GMSGLVL:
		return ethtool_get_value(dev, useraddr, ethcmd, ops ? ops->get_msglevel : nullptr);
	case ETHTOOL_SMSGLVL:
		return ethtool_set_value_void(dev, useraddr, ops ? ops->set_msglevel : nullptr);
	case ETHTOOL_NWAY_RST:
		return ethtool_nway_reset(dev);
	case ETHTOOL_GLINK:
		return ethtool_get_link(dev, useraddr);
	case ETHTOOL_GEEPROM:
		return ethtool_get_eeprom(dev, useraddr);
	case ETHTOOL_SEEPROM:
		return ethtool_set_eeprom(dev, useraddr);
	case ETHTOOL_GCOALESCE:
		return ethtool_get_record<struct ethtool_coalesce, &O::get_coalesce>(dev, useraddr, ethcmd);
	case ETHTOOL_SCOALESCE:
		return ethtool_set_record<struct ethtool_coalesce, &O::set_coalesce>(dev, useraddr);
	case ETHTOOL_GRINGPARAM:
		return ethtool_get_record<struct ethtool_ringparam, &O::get_ringparam>(dev, useraddr, ethcmd);
	case ETHTOOL_SRINGPARAM:
		return ethtool_set_record<struct ethtool_ringparam, &O::set_ringparam>(dev, useraddr);
	case ETHTOOL_GPAUSEPARAM:
		return ethtool_get_record<struct ethtool_pauseparam, &O::get_pauseparam>(dev, useraddr, ethcmd);
	case ETHTOOL_SPAUSEPARAM:
		return ethtool_set_record<struct ethtool_pauseparam, &O::set_pauseparam>(dev, useraddr);
	case ETHTOOL_TEST:
		return ethtool_self_test(dev, useraddr);
	case ETHTOOL_GSTRINGS:
		return ethtool_get_strings(dev, useraddr);
	case ETHTOOL_PHYS_ID:
		return ethtool_phys_id(dev, useraddr);
	case ETHTOOL_GSTATS:
		return ethtool_get_stats(dev, useraddr);
	case ETHTOOL_GPERMADDR:
		return ethtool_get_perm_addr(dev, useraddr);
	case ETHTOOL_GFLAGS:
		return ethtool_get_value(dev, useraddr, ethcmd, __ethtool_get_flags);
	case ETHTOOL_SFLAGS:
		return ethtool_set_value(dev, useraddr, __ethtool_set_flags);
	case ETHTOOL_GPFLAGS:
		return ethtool_get_value(dev, useraddr, ethcmd, ops ? ops->get_priv_flags : nullptr);
	case ETHTOOL_SPFLAGS:
		return ethtool_set_value(dev, useraddr, ops ? ops->set_priv_flags : nullptr);
	case ETHTOOL_GRXFH:
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
		return ethtool_get_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_SRXFH:
	case ETHTOOL_SRXCLSRLDEL:
	case ETHTOOL_SRXCLSRLINS:
		return ethtool_set_rxnfc(dev, ethcmd, useraddr);
	case ETHTOOL_FLASHDEV:
		return ethtool_flash_device(dev, useraddr);
	case ETHTOOL_RESET:
		return ethtool_exchange_record<struct ethtool_value, &O::reset, &ethtool_value::data>(dev, useraddr);
	case ETHTOOL_GSSET_INFO:
		return ethtool_get_sset_info(dev, useraddr);
	case ETHTOOL_GRXFHINDIR:
		return ethtool_get_rxfh_indir(dev, useraddr);
	case ETHTOOL_SRXFHINDIR:
		return ethtool_set_rxfh_indir(dev, useraddr);
	case ETHTOOL_GFEATURES:
		return ethtool_get_features(dev, useraddr, old_features);
	case ETHTOOL_SFEATURES:
		return ethtool_set_features(dev, useraddr);
	case ETHTOOL_GCHANNELS:
		return ethtool_get_record<struct ethtool_channels, &O::get_channels>(dev, useraddr, ethcmd);
	case ETHTOOL_SCHANNELS:
		return ethtool_set_record<struct ethtool_channels, &O::set_channels>(dev, useraddr);
	case ETHTOOL_SET_DUMP:
		return ethtool_set_record<struct ethtool_dump, &O::set_dump>(dev, useraddr);
	case ETHTOOL_GET_DUMP_FLAG:
		return ethtool_exchange_record<struct ethtool_dump, &O::get_dump_flag>(dev, useraddr);
	case ETHTOOL_GET_DUMP_DATA:
		return ethtool_get_dump_data(dev, useraddr);
	case ETHTOOL_GET_TS_INFO:
		return ethtool_get_ts_info(dev, useraddr);
	case ETHTOOL_GMODULEINFO:
		return ethtool_exchange_record<struct ethtool_modinfo, &O::get_module_info>(dev, useraddr);
	case ETHTOOL_GMODULEEEPROM:
		return ethtool_get_module_eeprom(dev, useraddr);
	case ETHTOOL_GEEE:
		return ethtool_get_record<struct ethtool_eee, &O::get_eee>(dev, useraddr, ethcmd);
	case ETHTOOL_SEEE:
		return ethtool_set_record<struct ethtool_eee, &O::set_eee>(dev, useraddr);
	case ETHTOOL_GRSSH:
		return ethtool_get_rxfh(dev, useraddr);
	case ETHTOOL_SRSSH:
		return ethtool_set_rxfh(dev, useraddr);
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_GSG:
	case ETHTOOL_GTSO:
	case ETHTOOL_GUFO:
	case ETHTOOL_GGSO:
	case ETHTOOL_GGRO:
		return ethtool_get_one_feature(dev, useraddr, ethcmd);
	case ETHTOOL_SRXCSUM:
	case ETHTOOL_STXCSUM:
	case ETHTOOL_SSG:
	case ETHTOOL_STSO:
	case ETHTOOL_SUFO:
	case ETHTOOL_SGSO:
	case ETHTOOL_SGRO:
		return ethtool_set_one_feature(dev, useraddr, ethcmd);
	default:
		return -EOPNOTSUPP;
	}
}

extern "C" int dev_ethtool(struct net *net, struct ifreq *ifr)
{
	ASSERT_RTNL();
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_ifrn.ifrn_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	void __user *useraddr = ifr->ifr_ifru.ifru_data;
	u32 ethcmd;
	if (get_user(ethcmd, static_cast<const u32 __user *>(useraddr)))
		return -EFAULT;
	if (!unprivileged(ethcmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops && ops->begin) {
		const int rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	const netdev_features_t old_features = dev->features;
	const int rc = ethtool_run(dev, useraddr, ethcmd, old_features);
	if (ops && ops->complete)
		ops->complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}
EXPORT_SYMBOL(dev_ethtool);
