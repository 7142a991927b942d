// The device-tool interface: the command codes of the SIOCETHTOOL ioctl
// and the records they move between user memory and a driver. Every
// record starts with the 32-bit command code; all words are host order.
#pragma once

#include <uapi/varno/socket.h>
#include <varno/types.h>

// Command codes (the first word of every request).
enum : u32 {
	ETHTOOL_GSET = 0x01,
	ETHTOOL_SSET = 0x02,
	ETHTOOL_GDRVINFO = 0x03,
	ETHTOOL_GREGS = 0x04,
	ETHTOOL_GWOL = 0x05,
	ETHTOOL_SWOL = 0x06,
	ETHTOOL_GMSGLVL = 0x07,
	ETHTOOL_SMSGLVL = 0x08,
	ETHTOOL_NWAY_RST = 0x09,
	ETHTOOL_GLINK = 0x0a,
	ETHTOOL_GEEPROM = 0x0b,
	ETHTOOL_SEEPROM = 0x0c,
	ETHTOOL_GCOALESCE = 0x0e,
	ETHTOOL_SCOALESCE = 0x0f,
	ETHTOOL_GRINGPARAM = 0x10,
	ETHTOOL_SRINGPARAM = 0x11,
	ETHTOOL_GPAUSEPARAM = 0x12,
	ETHTOOL_SPAUSEPARAM = 0x13,
	ETHTOOL_GRXCSUM = 0x14,
	ETHTOOL_SRXCSUM = 0x15,
	ETHTOOL_GTXCSUM = 0x16,
	ETHTOOL_STXCSUM = 0x17,
	ETHTOOL_GSG = 0x18,
	ETHTOOL_SSG = 0x19,
	ETHTOOL_TEST = 0x1a,
	ETHTOOL_GSTRINGS = 0x1b,
	ETHTOOL_PHYS_ID = 0x1c,
	ETHTOOL_GSTATS = 0x1d,
	ETHTOOL_GTSO = 0x1e,
	ETHTOOL_STSO = 0x1f,
	ETHTOOL_GPERMADDR = 0x20,
	ETHTOOL_GUFO = 0x21,
	ETHTOOL_SUFO = 0x22,
	ETHTOOL_GGSO = 0x23,
	ETHTOOL_SGSO = 0x24,
	ETHTOOL_GFLAGS = 0x25,
	ETHTOOL_SFLAGS = 0x26,
	ETHTOOL_GPFLAGS = 0x27,
	ETHTOOL_SPFLAGS = 0x28,
	ETHTOOL_GRXFH = 0x29,
	ETHTOOL_SRXFH = 0x2a,
	ETHTOOL_GGRO = 0x2b,
	ETHTOOL_SGRO = 0x2c,
	ETHTOOL_GRXRINGS = 0x2d,
	ETHTOOL_GRXCLSRLCNT = 0x2e,
	ETHTOOL_GRXCLSRULE = 0x2f,
	ETHTOOL_GRXCLSRLALL = 0x30,
	ETHTOOL_SRXCLSRLDEL = 0x31,
	ETHTOOL_SRXCLSRLINS = 0x32,
	ETHTOOL_FLASHDEV = 0x33,
	ETHTOOL_RESET = 0x34,
	ETHTOOL_GSSET_INFO = 0x37,
	ETHTOOL_GRXFHINDIR = 0x38,
	ETHTOOL_SRXFHINDIR = 0x39,
	ETHTOOL_GFEATURES = 0x3a,
	ETHTOOL_SFEATURES = 0x3b,
	ETHTOOL_GCHANNELS = 0x3c,
	ETHTOOL_SCHANNELS = 0x3d,
	ETHTOOL_SET_DUMP = 0x3e,
	ETHTOOL_GET_DUMP_FLAG = 0x3f,
	ETHTOOL_GET_DUMP_DATA = 0x40,
	ETHTOOL_GET_TS_INFO = 0x41,
	ETHTOOL_GMODULEINFO = 0x42,
	ETHTOOL_GMODULEEEPROM = 0x43,
	ETHTOOL_GEEE = 0x44,
	ETHTOOL_SEEE = 0x45,
	ETHTOOL_GRSSH = 0x46,
	ETHTOOL_SRSSH = 0x47,
};

// The highest command code with a handler.
constexpr u32 ETHTOOL_LAST_COMMAND = 0x47;

// Identify states passed to a driver's set_phys_id.
enum ethtool_phys_id_state {
	ETHTOOL_ID_INACTIVE = 0,
	ETHTOOL_ID_ACTIVE = 1,
	ETHTOOL_ID_ON = 2,
	ETHTOOL_ID_OFF = 3,
};

// Named string sets.
enum ethtool_stringset {
	ETH_SS_TEST = 0,
	ETH_SS_STATS = 1,
	ETH_SS_PRIV_FLAGS = 2,
	ETH_SS_NTUPLE_FILTERS = 3,
	ETH_SS_FEATURES = 4,
};

constexpr unsigned int ETH_GSTRING_LEN = 32;

// The legacy flag word of ETHTOOL_GFLAGS and ETHTOOL_SFLAGS.
enum ethtool_flags : u32 {
	ETH_FLAG_TXVLAN = 0x80,
	ETH_FLAG_RXVLAN = 0x100,
	ETH_FLAG_LRO = 0x8000,
	ETH_FLAG_NTUPLE = 0x8000000,
	ETH_FLAG_RXHASH = 0x10000000,
};

// Result bits of ETHTOOL_SFEATURES.
enum : int {
	ETHTOOL_F_UNSUPPORTED__BIT = 0,
	ETHTOOL_F_WISH__BIT = 1,
	ETHTOOL_F_COMPAT__BIT = 2,
};
constexpr int ETHTOOL_F_UNSUPPORTED = 1 << ETHTOOL_F_UNSUPPORTED__BIT;
constexpr int ETHTOOL_F_WISH = 1 << ETHTOOL_F_WISH__BIT;
constexpr int ETHTOOL_F_COMPAT = 1 << ETHTOOL_F_COMPAT__BIT;

// Link duplex values of ethtool_cmd.
enum : u8 {
	DUPLEX_HALF = 0x00,
	DUPLEX_FULL = 0x01,
	DUPLEX_UNKNOWN = 0xff,
};

struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(ethtool_cmd) == 44);
static_assert(__builtin_offsetof(ethtool_cmd, speed) == 12 && __builtin_offsetof(ethtool_cmd, mdio_support) == 19);
static_assert(__builtin_offsetof(ethtool_cmd, speed_hi) == 28 && __builtin_offsetof(ethtool_cmd, lp_advertising) == 32);

// The link speed in Mb/s from its two halves.
static inline u32 ethtool_cmd_speed(const struct ethtool_cmd *ep)
{
	return (static_cast<u32>(ep->speed_hi) << 16) | ep->speed;
}

static inline void ethtool_cmd_speed_set(struct ethtool_cmd *ep, u32 speed)
{
	ep->speed = static_cast<u16>(speed);
	ep->speed_hi = static_cast<u16>(speed >> 16);
}

constexpr unsigned int ETHTOOL_NAME_LEN = 32;
constexpr unsigned int ETHTOOL_BUSINFO_LEN = 32;

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[ETHTOOL_BUSINFO_LEN];
	char reserved1[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);
static_assert(__builtin_offsetof(ethtool_drvinfo, bus_info) == 100 &&
	      __builtin_offsetof(ethtool_drvinfo, n_priv_flags) == 176 &&
	      __builtin_offsetof(ethtool_drvinfo, regdump_len) == 192);

constexpr unsigned int SOPASS_MAX = 6;

struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	u8 sopass[SOPASS_MAX];
};
static_assert(sizeof(ethtool_wolinfo) == 20 && __builtin_offsetof(ethtool_wolinfo, sopass) == 12);

struct ethtool_value {
	u32 cmd;
	u32 data;
};
static_assert(sizeof(ethtool_value) == 8);

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_regs) == 12);

struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_eeprom) == 16 && __builtin_offsetof(ethtool_eeprom, len) == 12);

struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs;
	u32 rx_max_coalesced_frames;
	u32 rx_coalesce_usecs_irq;
	u32 rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs;
	u32 tx_max_coalesced_frames;
	u32 tx_coalesce_usecs_irq;
	u32 tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs;
	u32 use_adaptive_rx_coalesce;
	u32 use_adaptive_tx_coalesce;
	u32 pkt_rate_low;
	u32 rx_coalesce_usecs_low;
	u32 rx_max_coalesced_frames_low;
	u32 tx_coalesce_usecs_low;
	u32 tx_max_coalesced_frames_low;
	u32 pkt_rate_high;
	u32 rx_coalesce_usecs_high;
	u32 rx_max_coalesced_frames_high;
	u32 tx_coalesce_usecs_high;
	u32 tx_max_coalesced_frames_high;
	u32 rate_sample_interval;
};
static_assert(sizeof(ethtool_coalesce) == 92 && __builtin_offsetof(ethtool_coalesce, rate_sample_interval) == 88);

struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending;
	u32 rx_mini_max_pending;
	u32 rx_jumbo_max_pending;
	u32 tx_max_pending;
	u32 rx_pending;
	u32 rx_mini_pending;
	u32 rx_jumbo_pending;
	u32 tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36 && __builtin_offsetof(ethtool_ringparam, tx_pending) == 32);

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};
static_assert(sizeof(ethtool_pauseparam) == 16);

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[];
};
static_assert(sizeof(ethtool_test) == 16);

struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	u64 data[];
};
static_assert(sizeof(ethtool_stats) == 8);

struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[];
};
static_assert(sizeof(ethtool_perm_addr) == 8);

constexpr unsigned int ETHTOOL_FLASH_MAX_FILENAME = 128;

struct ethtool_flash {
	u32 cmd;
	u32 region;
	char data[ETHTOOL_FLASH_MAX_FILENAME];
};
static_assert(sizeof(ethtool_flash) == 136);

struct ethtool_channels {
	u32 cmd;
	u32 max_rx;
	u32 max_tx;
	u32 max_other;
	u32 max_combined;
	u32 rx_count;
	u32 tx_count;
	u32 other_count;
	u32 combined_count;
};
static_assert(sizeof(ethtool_channels) == 36 && __builtin_offsetof(ethtool_channels, combined_count) == 32);

struct ethtool_dump {
	u32 cmd;
	u32 version;
	u32 flag;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_dump) == 16);

struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44 && __builtin_offsetof(ethtool_ts_info, rx_filters) == 28);

struct ethtool_modinfo {
	u32 cmd;
	u32 type;
	u32 eeprom_len;
	u32 reserved[8];
};
static_assert(sizeof(ethtool_modinfo) == 44);

struct ethtool_eee {
	u32 cmd;
	u32 supported;
	u32 advertised;
	u32 lp_advertised;
	u32 eee_active;
	u32 eee_enabled;
	u32 tx_lpi_enabled;
	u32 tx_lpi_timer;
	u32 reserved[2];
};
static_assert(sizeof(ethtool_eee) == 40);

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_gstrings) == 12);

struct ethtool_sset_info {
	u32 cmd;
	u32 reserved;
	u64 sset_mask;
	u32 data[];
};
static_assert(sizeof(ethtool_sset_info) == 16 && __builtin_offsetof(ethtool_sset_info, sset_mask) == 8);

struct ethtool_get_features_block {
	u32 available;
	u32 requested;
	u32 active;
	u32 never_changed;
};
static_assert(sizeof(ethtool_get_features_block) == 16);

struct ethtool_gfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_get_features_block features[];
};
static_assert(sizeof(ethtool_gfeatures) == 8);

struct ethtool_set_features_block {
	u32 valid;
	u32 requested;
};
static_assert(sizeof(ethtool_set_features_block) == 8);

struct ethtool_sfeatures {
	u32 cmd;
	u32 size;
	struct ethtool_set_features_block features[];
};
static_assert(sizeof(ethtool_sfeatures) == 8);

// A classification rule: the match and its mask, carried as the bytes
// the driver interprets, the ring (or action) and the rule's place.
struct ethtool_rx_flow_spec {
	u32 flow_type;
	u8 h_u[52];
	u8 h_ext[20];
	u8 m_u[52];
	u8 m_ext[20];
	u64 ring_cookie;
	u32 location;
};
static_assert(sizeof(ethtool_rx_flow_spec) == 168);
static_assert(__builtin_offsetof(ethtool_rx_flow_spec, h_ext) == 56 &&
	      __builtin_offsetof(ethtool_rx_flow_spec, m_u) == 76 &&
	      __builtin_offsetof(ethtool_rx_flow_spec, m_ext) == 128 &&
	      __builtin_offsetof(ethtool_rx_flow_spec, ring_cookie) == 152 &&
	      __builtin_offsetof(ethtool_rx_flow_spec, location) == 160);

struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	u64 data;
	struct ethtool_rx_flow_spec fs;
	u32 rule_cnt;
	u32 rule_locs[];
};
static_assert(__builtin_offsetof(ethtool_rxnfc, fs) == 16 && __builtin_offsetof(ethtool_rxnfc, rule_cnt) == 184 &&
	      __builtin_offsetof(ethtool_rxnfc, rule_locs) == 188 && sizeof(ethtool_rxnfc) == 192);

// Bytes of the short receive-flow requests (GRXFH, SRXFH): cmd, flow_type, data.
constexpr unsigned int ETHTOOL_RXNFC_SHORT = 16;
// The largest rule count a GRXCLSRLALL request may ask for: 4 MiB of locations.
constexpr u32 ETHTOOL_RULE_COUNT_MAX = 4u * 1024 * 1024 / sizeof(u32);

struct ethtool_rxfh_indir {
	u32 cmd;
	u32 size;
	u32 ring_index[];
};
static_assert(sizeof(ethtool_rxfh_indir) == 8);

struct ethtool_rxfh {
	u32 cmd;
	u32 rss_context;
	u32 indir_size;
	u32 key_size;
	u32 rsvd[2];
	u32 rss_config[];
};
static_assert(sizeof(ethtool_rxfh) == 24 && __builtin_offsetof(ethtool_rxfh, rss_config) == 24);

// indir_size of an ETHTOOL_SRSSH request that leaves the table as it is.
constexpr u32 ETH_RXFH_INDIR_NO_CHANGE = 0xffffffff;
