// The test pair's device-tool table: a test fixture, not a driver of any
// real hardware. Each end answers every command group from a settings
// record of its own, so that programs can read back what they set:
//
//   settings    10000 Mb/s full duplex, autonegotiation on; a set may
//               change speed, duplex (half or full) and autonegotiation
//   driver      "tpair", version "1.0", no bus
//   registers   64 bytes: byte i is i ^ 0x5a
//   EEPROM      10000 bytes (magic 0x7e570000): byte i is i % 251 until
//               written; every chunk the core passes is counted
//   module      type 1, 256 bytes of module EEPROM: byte i is 255 - i
//   self test   two results: "loopback (offline)" 0, "link (online)" 0
//               with carrier, 1 without
//   statistics  tx_packets, rx_packets, tx_bytes, rx_bytes,
//               eeprom_chunks, identify_steps
//   private     one flag, "quiet"
//   rings       at most 4096 receive and 4096 transmit entries
//   channels    at most 8 combined; 4 to start; the receive ring count
//   flow rules  16 places; a rule's ring below the ring count or the
//               discard cookie (all ones)
//   hashing     a 128-entry indirection table and a 40-byte key
//   dump        512 bytes, version 1, flag as last set
//   identify    blinks once a second; each on/off step is counted
//
// Everything here runs under the routing-netlink lock, which guards the
// state.
#include <varno/errno.h>
#include <varno/ethtool.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "tpair_internal.h"

namespace {

constexpr u32 eeprom_len = 10000;
constexpr u32 eeprom_magic = 0x7e570000;
constexpr u32 module_eeprom_len = 256;
constexpr u32 regs_len = 64;
constexpr u32 max_pending = 4096;
constexpr u32 max_channels = 8;
constexpr u32 rule_places = 16;
constexpr u32 indir_size = 128;
constexpr u32 key_size = 40;
constexpr u32 dump_len = 512;
constexpr u32 flow_types = 32;
constexpr u64 ring_discard = ~u64{0};

constexpr char test_strings[][ETH_GSTRING_LEN] = {"loopback (offline)", "link (online)"};
constexpr char stat_strings[][ETH_GSTRING_LEN] = {"tx_packets",    "rx_packets",    "tx_bytes",
						  "rx_bytes",      "eeprom_chunks", "identify_steps"};
constexpr char priv_flag_strings[][ETH_GSTRING_LEN] = {"quiet"};
template <typename T, size_t N> constexpr int count_of(const T (&)[N]) { return static_cast<int>(N); }

} // namespace

struct tpair_ethtool {
	struct ethtool_cmd settings;
	u32 msglevel;
	u32 priv_flags;
	struct ethtool_wolinfo wol;
	struct ethtool_coalesce coalesce;
	struct ethtool_ringparam ring;
	struct ethtool_pauseparam pause;
	struct ethtool_channels channels;
	struct ethtool_eee eee;
	u64 rx_hash_fields[flow_types];
	bool rule_used[rule_places];
	struct ethtool_rx_flow_spec rules[rule_places];
	u32 indir[indir_size];
	u8 key[key_size];
	u32 dump_flag;
	u64 eeprom_chunks;
	u64 identify_steps;
	char flashed[ETHTOOL_FLASH_MAX_FILENAME];
	u8 eeprom[eeprom_len];
};

static struct tpair_ethtool *state_of(struct net_device *dev)
{
	return tpair_ethtool_of(dev);
}

struct tpair_ethtool *tpair_ethtool_alloc()
{
	auto *s = static_cast<struct tpair_ethtool *>(kzalloc(sizeof(struct tpair_ethtool), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->settings.supported = s->settings.advertising = 0x1000; // 10000 full
	ethtool_cmd_speed_set(&s->settings, 10000);
	s->settings.duplex = DUPLEX_FULL;
	s->settings.autoneg = 1;
	s->wol.supported = 0x20; // magic packet
	s->ring = {ETHTOOL_GRINGPARAM, max_pending, 0, 0, max_pending, 512, 0, 0, 512};
	s->channels = {ETHTOOL_GCHANNELS, 0, 0, 0, max_channels, 0, 0, 0, 4};
	for (u32 i = 0; i < indir_size; i++)
		s->indir[i] = i % s->channels.combined_count;
	for (u32 i = 0; i < key_size; i++)
		s->key[i] = static_cast<u8>(0x6d + i);
	for (u32 i = 0; i < eeprom_len; i++)
		s->eeprom[i] = static_cast<u8>(i % 251);
	return s;
}

void tpair_ethtool_free(struct tpair_ethtool *state)
{
	kfree(state);
}

static int tpair_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
	*cmd = state_of(dev)->settings;
	cmd->cmd = ETHTOOL_GSET;
	return 0;
}

static int tpair_set_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
	if (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)
		return -EINVAL;
	if (cmd->autoneg > 1 || !ethtool_cmd_speed(cmd))
		return -EINVAL;
	struct ethtool_cmd &s = state_of(dev)->settings;
	ethtool_cmd_speed_set(&s, ethtool_cmd_speed(cmd));
	s.duplex = cmd->duplex;
	s.autoneg = cmd->autoneg;
	return 0;
}

static void tpair_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	strlcpy(info->driver, "tpair", sizeof(info->driver));
	strlcpy(info->version, "1.0", sizeof(info->version));
}

static int tpair_get_regs_len(struct net_device *)
{
	return regs_len;
}

static void tpair_get_regs(struct net_device *, struct ethtool_regs *regs, void *buf)
{
	regs->version = 1;
	auto *bytes = static_cast<u8 *>(buf);
	for (u32 i = 0; i < regs_len; i++)
		bytes[i] = static_cast<u8>(i ^ 0x5a);
}

static void tpair_get_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	*wol = state_of(dev)->wol;
	wol->cmd = ETHTOOL_GWOL;
}

static int tpair_set_wol(struct net_device *dev, struct ethtool_wolinfo *wol)
{
	struct tpair_ethtool *s = state_of(dev);
	if (wol->wolopts & ~s->wol.supported)
		return -EINVAL;
	s->wol.wolopts = wol->wolopts;
	return 0;
}

static u32 tpair_get_msglevel(struct net_device *dev)
{
	return state_of(dev)->msglevel;
}

static void tpair_set_msglevel(struct net_device *dev, u32 level)
{
	state_of(dev)->msglevel = level;
}

static int tpair_nway_reset(struct net_device *dev)
{
	return state_of(dev)->settings.autoneg ? 0 : -EINVAL;
}

static int tpair_get_eeprom_len(struct net_device *)
{
	return eeprom_len;
}

static int tpair_get_eeprom(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data)
{
	struct tpair_ethtool *s = state_of(dev);
	s->eeprom_chunks++;
	eeprom->magic = eeprom_magic;
	memcpy(data, s->eeprom + eeprom->offset, eeprom->len);
	return 0;
}

static int tpair_set_eeprom(struct net_device *dev, struct ethtool_eeprom *eeprom, u8 *data)
{
	if (eeprom->magic != eeprom_magic)
		return -EINVAL;
	struct tpair_ethtool *s = state_of(dev);
	s->eeprom_chunks++;
	memcpy(s->eeprom + eeprom->offset, data, eeprom->len);
	return 0;
}

static void tpair_get_coalesce(struct net_device *dev, struct ethtool_coalesce *coalesce)
{
	*coalesce = state_of(dev)->coalesce;
	coalesce->cmd = ETHTOOL_GCOALESCE;
}

static int tpair_set_coalesce(struct net_device *dev, struct ethtool_coalesce *coalesce)
{
	state_of(dev)->coalesce = *coalesce;
	return 0;
}

static void tpair_get_ringparam(struct net_device *dev, struct ethtool_ringparam *ring)
{
	*ring = state_of(dev)->ring;
}

static int tpair_set_ringparam(struct net_device *dev, struct ethtool_ringparam *ring)
{
	if (!ring->rx_pending || ring->rx_pending > max_pending || !ring->tx_pending || ring->tx_pending > max_pending ||
	    ring->rx_mini_pending || ring->rx_jumbo_pending)
		return -EINVAL;
	struct tpair_ethtool *s = state_of(dev);
	s->ring.rx_pending = ring->rx_pending;
	s->ring.tx_pending = ring->tx_pending;
	return 0;
}

static void tpair_get_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	*pause = state_of(dev)->pause;
	pause->cmd = ETHTOOL_GPAUSEPARAM;
}

static int tpair_set_pauseparam(struct net_device *dev, struct ethtool_pauseparam *pause)
{
	if (pause->autoneg > 1 || pause->rx_pause > 1 || pause->tx_pause > 1)
		return -EINVAL;
	state_of(dev)->pause = *pause;
	return 0;
}

static void tpair_self_test(struct net_device *dev, struct ethtool_test *, u64 *data)
{
	data[0] = 0;
	data[1] = netif_carrier_ok(dev) ? 0 : 1;
}

static void tpair_get_strings(struct net_device *, u32 stringset, u8 *data)
{
	switch (stringset) {
	case ETH_SS_TEST:
		memcpy(data, test_strings, sizeof(test_strings));
		break;
	case ETH_SS_STATS:
		memcpy(data, stat_strings, sizeof(stat_strings));
		break;
	case ETH_SS_PRIV_FLAGS:
		memcpy(data, priv_flag_strings, sizeof(priv_flag_strings));
		break;
	default:
		break;
	}
}

static int tpair_set_phys_id(struct net_device *dev, enum ethtool_phys_id_state state)
{
	switch (state) {
	case ETHTOOL_ID_ACTIVE:
		return 1; // one on/off cycle a second, stepped by the core
	case ETHTOOL_ID_ON:
	case ETHTOOL_ID_OFF:
		state_of(dev)->identify_steps++;
		return 0;
	case ETHTOOL_ID_INACTIVE:
		return 0;
	}
	return -EINVAL;
}

static void tpair_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *, u64 *data)
{
	const struct tpair_ethtool *s = state_of(dev);
	data[0] = __atomic_load_n(&dev->stats.tx_packets, __ATOMIC_RELAXED);
	data[1] = __atomic_load_n(&dev->stats.rx_packets, __ATOMIC_RELAXED);
	data[2] = __atomic_load_n(&dev->stats.tx_bytes, __ATOMIC_RELAXED);
	data[3] = __atomic_load_n(&dev->stats.rx_bytes, __ATOMIC_RELAXED);
	data[4] = s->eeprom_chunks;
	data[5] = s->identify_steps;
}

static u32 tpair_get_priv_flags(struct net_device *dev)
{
	return state_of(dev)->priv_flags;
}

static int tpair_set_priv_flags(struct net_device *dev, u32 flags)
{
	if (flags & ~1u)
		return -EINVAL;
	state_of(dev)->priv_flags = flags;
	return 0;
}

static int tpair_get_sset_count(struct net_device *, int sset)
{
	switch (sset) {
	case ETH_SS_TEST:
		return count_of(test_strings);
	case ETH_SS_STATS:
		return count_of(stat_strings);
	case ETH_SS_PRIV_FLAGS:
		return count_of(priv_flag_strings);
	default:
		return -EOPNOTSUPP;
	}
}

static u32 tpair_rule_count(const struct tpair_ethtool *s)
{
	u32 n = 0;
	for (bool used : s->rule_used)
		n += used;
	return n;
}

static int tpair_get_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs)
{
	struct tpair_ethtool *s = state_of(dev);
	switch (info->cmd) {
	case ETHTOOL_GRXRINGS:
		info->data = s->channels.combined_count;
		return 0;
	case ETHTOOL_GRXFH:
		if (info->flow_type >= flow_types)
			return -EINVAL;
		info->data = s->rx_hash_fields[info->flow_type];
		return 0;
	case ETHTOOL_GRXCLSRLCNT:
		info->rule_cnt = tpair_rule_count(s);
		info->data = rule_places;
		return 0;
	case ETHTOOL_GRXCLSRULE:
		if (info->fs.location >= rule_places || !s->rule_used[info->fs.location])
			return -ENOENT;
		info->fs = s->rules[info->fs.location];
		return 0;
	case ETHTOOL_GRXCLSRLALL: {
		if (tpair_rule_count(s) > info->rule_cnt)
			return -EMSGSIZE;
		u32 n = 0;
		for (u32 i = 0; i < rule_places; i++)
			if (s->rule_used[i])
				rule_locs[n++] = i;
		info->rule_cnt = n;
		info->data = rule_places;
		return 0;
	}
	default:
		return -EOPNOTSUPP;
	}
}

static int tpair_set_rxnfc(struct net_device *dev, struct ethtool_rxnfc *info)
{
	struct tpair_ethtool *s = state_of(dev);
	switch (info->cmd) {
	case ETHTOOL_SRXFH:
		if (info->flow_type >= flow_types)
			return -EINVAL;
		s->rx_hash_fields[info->flow_type] = info->data;
		return 0;
	case ETHTOOL_SRXCLSRLINS:
		if (info->fs.location >= rule_places)
			return -EINVAL;
		if (info->fs.ring_cookie != ring_discard && info->fs.ring_cookie >= s->channels.combined_count)
			return -EINVAL;
		s->rules[info->fs.location] = info->fs;
		s->rule_used[info->fs.location] = true;
		return 0;
	case ETHTOOL_SRXCLSRLDEL:
		if (info->fs.location >= rule_places || !s->rule_used[info->fs.location])
			return -ENOENT;
		s->rule_used[info->fs.location] = false;
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

static int tpair_flash_device(struct net_device *dev, struct ethtool_flash *flash)
{
	strlcpy(state_of(dev)->flashed, flash->data, sizeof(flash->data));
	return 0;
}

// Every component asked for is reset: nothing is left in the flags.
static int tpair_reset(struct net_device *, u32 *flags)
{
	*flags = 0;
	return 0;
}

static u32 tpair_get_rxfh_key_size(struct net_device *)
{
	return key_size;
}

static u32 tpair_get_rxfh_indir_size(struct net_device *)
{
	return indir_size;
}

static int tpair_get_rxfh(struct net_device *dev, u32 *indir, u8 *key)
{
	const struct tpair_ethtool *s = state_of(dev);
	if (indir)
		memcpy(indir, s->indir, sizeof(s->indir));
	if (key)
		memcpy(key, s->key, sizeof(s->key));
	return 0;
}

static int tpair_set_rxfh(struct net_device *dev, const u32 *indir, const u8 *key)
{
	struct tpair_ethtool *s = state_of(dev);
	if (indir)
		memcpy(s->indir, indir, sizeof(s->indir));
	if (key)
		memcpy(s->key, key, sizeof(s->key));
	return 0;
}

static void tpair_get_channels(struct net_device *dev, struct ethtool_channels *channels)
{
	*channels = state_of(dev)->channels;
}

static int tpair_set_channels(struct net_device *dev, struct ethtool_channels *channels)
{
	if (channels->rx_count || channels->tx_count || channels->other_count || !channels->combined_count ||
	    channels->combined_count > max_channels)
		return -EINVAL;
	struct tpair_ethtool *s = state_of(dev);
	// A rule steering to a ring that would go keeps the count as it is.
	for (u32 i = 0; i < rule_places; i++)
		if (s->rule_used[i] && s->rules[i].ring_cookie != ring_discard &&
		    s->rules[i].ring_cookie >= channels->combined_count)
			return -EINVAL;
	s->channels.combined_count = channels->combined_count;
	for (u32 i = 0; i < indir_size; i++)
		if (s->indir[i] >= channels->combined_count)
			s->indir[i] = i % channels->combined_count;
	return 0;
}

static int tpair_get_dump_flag(struct net_device *dev, struct ethtool_dump *dump)
{
	dump->version = 1;
	dump->flag = state_of(dev)->dump_flag;
	dump->len = dump_len;
	return 0;
}

static int tpair_get_dump_data(struct net_device *dev, struct ethtool_dump *dump, void *data)
{
	dump->version = 1;
	dump->flag = state_of(dev)->dump_flag;
	auto *bytes = static_cast<u8 *>(data);
	for (u32 i = 0; i < dump_len; i++)
		bytes[i] = static_cast<u8>(i * 7);
	return 0;
}

static int tpair_set_dump(struct net_device *dev, struct ethtool_dump *dump)
{
	state_of(dev)->dump_flag = dump->flag;
	return 0;
}

static int tpair_get_module_info(struct net_device *, struct ethtool_modinfo *modinfo)
{
	modinfo->type = 1;
	modinfo->eeprom_len = module_eeprom_len;
	return 0;
}

static int tpair_get_module_eeprom(struct net_device *, struct ethtool_eeprom *eeprom, u8 *data)
{
	for (u32 i = 0; i < eeprom->len; i++)
		data[i] = static_cast<u8>(255 - (eeprom->offset + i));
	return 0;
}

static int tpair_get_eee(struct net_device *dev, struct ethtool_eee *eee)
{
	*eee = state_of(dev)->eee;
	eee->cmd = ETHTOOL_GEEE;
	return 0;
}

static int tpair_set_eee(struct net_device *dev, struct ethtool_eee *eee)
{
	state_of(dev)->eee = *eee;
	return 0;
}

static constinit const struct ethtool_ops tpair_ethtool_ops = {
	.get_settings = tpair_get_settings,
	.set_settings = tpair_set_settings,
	.get_drvinfo = tpair_get_drvinfo,
	.get_regs_len = tpair_get_regs_len,
	.get_regs = tpair_get_regs,
	.get_wol = tpair_get_wol,
	.set_wol = tpair_set_wol,
	.get_msglevel = tpair_get_msglevel,
	.set_msglevel = tpair_set_msglevel,
	.nway_reset = tpair_nway_reset,
	.get_link = ethtool_op_get_link,
	.get_eeprom_len = tpair_get_eeprom_len,
	.get_eeprom = tpair_get_eeprom,
	.set_eeprom = tpair_set_eeprom,
	.get_coalesce = tpair_get_coalesce,
	.set_coalesce = tpair_set_coalesce,
	.get_ringparam = tpair_get_ringparam,
	.set_ringparam = tpair_set_ringparam,
	.get_pauseparam = tpair_get_pauseparam,
	.set_pauseparam = tpair_set_pauseparam,
	.self_test = tpair_self_test,
	.get_strings = tpair_get_strings,
	.set_phys_id = tpair_set_phys_id,
	.get_ethtool_stats = tpair_get_ethtool_stats,
	.begin = nullptr,
	.complete = nullptr,
	.get_priv_flags = tpair_get_priv_flags,
	.set_priv_flags = tpair_set_priv_flags,
	.get_sset_count = tpair_get_sset_count,
	.get_rxnfc = tpair_get_rxnfc,
	.set_rxnfc = tpair_set_rxnfc,
	.flash_device = tpair_flash_device,
	.reset = tpair_reset,
	.get_rxfh_key_size = tpair_get_rxfh_key_size,
	.get_rxfh_indir_size = tpair_get_rxfh_indir_size,
	.get_rxfh = tpair_get_rxfh,
	.set_rxfh = tpair_set_rxfh,
	.get_channels = tpair_get_channels,
	.set_channels = tpair_set_channels,
	.get_dump_flag = tpair_get_dump_flag,
	.get_dump_data = tpair_get_dump_data,
	.set_dump = tpair_set_dump,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_module_info = tpair_get_module_info,
	.get_module_eeprom = tpair_get_module_eeprom,
	.get_eee = tpair_get_eee,
	.set_eee = tpair_set_eee,
};

// Receive-flow rules and hashing are the end's own to switch.
void tpair_ethtool_setup(struct net_device *dev)
{
	dev->ethtool_ops = &tpair_ethtool_ops;
	dev->hw_features |= NETIF_F_NTUPLE | NETIF_F_RXHASH;
}
