// Data-centre bridging over routing netlink: the message header, the
// commands, the attribute numbers and the records the IEEE and CEE
// requests carry.
#pragma once

#include <varno/types.h>

struct dcbmsg {
	u8 dcb_family;
	u8 cmd;
	u16 dcb_pad;
};
static_assert(sizeof(dcbmsg) == 4);

enum dcbnl_commands : u8 {
	DCB_CMD_UNDEFINED = 0,
	DCB_CMD_GSTATE = 1,
	DCB_CMD_SSTATE = 2,
	DCB_CMD_PGTX_GCFG = 3,
	DCB_CMD_PGTX_SCFG = 4,
	DCB_CMD_PGRX_GCFG = 5,
	DCB_CMD_PGRX_SCFG = 6,
	DCB_CMD_PFC_GCFG = 7,
	DCB_CMD_PFC_SCFG = 8,
	DCB_CMD_SET_ALL = 9,
	DCB_CMD_GPERM_HWADDR = 10,
	DCB_CMD_GCAP = 11,
	DCB_CMD_GNUMTCS = 12,
	DCB_CMD_SNUMTCS = 13,
	DCB_CMD_PFC_GSTATE = 14,
	DCB_CMD_PFC_SSTATE = 15,
	DCB_CMD_BCN_GCFG = 16,
	DCB_CMD_BCN_SCFG = 17,
	DCB_CMD_GAPP = 18,
	DCB_CMD_SAPP = 19,
	DCB_CMD_IEEE_SET = 20,
	DCB_CMD_IEEE_GET = 21,
	DCB_CMD_GDCBX = 22,
	DCB_CMD_SDCBX = 23,
	DCB_CMD_GFEATCFG = 24,
	DCB_CMD_SFEATCFG = 25,
	DCB_CMD_CEE_GET = 26,
	DCB_CMD_IEEE_DEL = 27,
	DCB_CMD_MAX = DCB_CMD_IEEE_DEL,
};

enum dcbnl_attrs {
	DCB_ATTR_UNDEFINED = 0,
	DCB_ATTR_IFNAME = 1,
	DCB_ATTR_STATE = 2,
	DCB_ATTR_PFC_STATE = 3,
	DCB_ATTR_PFC_CFG = 4,
	DCB_ATTR_NUM_TC = 5,
	DCB_ATTR_PG_CFG = 6,
	DCB_ATTR_SET_ALL = 7,
	DCB_ATTR_PERM_HWADDR = 8,
	DCB_ATTR_CAP = 9,
	DCB_ATTR_NUMTCS = 10,
	DCB_ATTR_BCN = 11,
	DCB_ATTR_APP = 12,
	DCB_ATTR_IEEE = 13,
	DCB_ATTR_DCBX = 14,
	DCB_ATTR_FEATCFG = 15,
	DCB_ATTR_CEE = 16,
	DCB_ATTR_MAX = DCB_ATTR_CEE,
};

enum ieee_attrs {
	DCB_ATTR_IEEE_UNSPEC = 0,
	DCB_ATTR_IEEE_ETS = 1,
	DCB_ATTR_IEEE_PFC = 2,
	DCB_ATTR_IEEE_APP_TABLE = 3,
	DCB_ATTR_IEEE_PEER_ETS = 4,
	DCB_ATTR_IEEE_PEER_PFC = 5,
	DCB_ATTR_IEEE_PEER_APP = 6,
	DCB_ATTR_IEEE_MAXRATE = 7,
	DCB_ATTR_IEEE_MAX = DCB_ATTR_IEEE_MAXRATE,
};

enum ieee_attrs_app {
	DCB_ATTR_IEEE_APP_UNSPEC = 0,
	DCB_ATTR_IEEE_APP = 1,
};

enum cee_attrs {
	DCB_ATTR_CEE_UNSPEC = 0,
	DCB_ATTR_CEE_PEER_PG = 1,
	DCB_ATTR_CEE_PEER_PFC = 2,
	DCB_ATTR_CEE_PEER_APP_TABLE = 3,
	DCB_ATTR_CEE_TX_PG = 4,
	DCB_ATTR_CEE_RX_PG = 5,
	DCB_ATTR_CEE_PFC = 6,
	DCB_ATTR_CEE_APP_TABLE = 7,
	DCB_ATTR_CEE_FEAT = 8,
};

enum peer_app_attr {
	DCB_ATTR_CEE_PEER_APP_UNSPEC = 0,
	DCB_ATTR_CEE_PEER_APP_INFO = 1,
	DCB_ATTR_CEE_PEER_APP = 2,
};

enum dcbnl_pfc_up_attrs {
	DCB_PFC_UP_ATTR_UNDEFINED = 0,
	DCB_PFC_UP_ATTR_0 = 1,
	DCB_PFC_UP_ATTR_7 = 8,
	DCB_PFC_UP_ATTR_ALL = 9,
	DCB_PFC_UP_ATTR_MAX = DCB_PFC_UP_ATTR_ALL,
};

enum dcbnl_pg_attrs {
	DCB_PG_ATTR_UNDEFINED = 0,
	DCB_PG_ATTR_TC_0 = 1,
	DCB_PG_ATTR_TC_7 = 8,
	DCB_PG_ATTR_TC_MAX = 9,
	DCB_PG_ATTR_TC_ALL = 10,
	DCB_PG_ATTR_BW_ID_0 = 11,
	DCB_PG_ATTR_BW_ID_7 = 18,
	DCB_PG_ATTR_BW_ID_MAX = 19,
	DCB_PG_ATTR_BW_ID_ALL = 20,
	DCB_PG_ATTR_MAX = DCB_PG_ATTR_BW_ID_ALL,
};

enum dcbnl_tc_attrs {
	DCB_TC_ATTR_PARAM_UNDEFINED = 0,
	DCB_TC_ATTR_PARAM_PGID = 1,
	DCB_TC_ATTR_PARAM_UP_MAPPING = 2,
	DCB_TC_ATTR_PARAM_STRICT_PRIO = 3,
	DCB_TC_ATTR_PARAM_BW_PCT = 4,
	DCB_TC_ATTR_PARAM_ALL = 5,
	DCB_TC_ATTR_PARAM_MAX = DCB_TC_ATTR_PARAM_ALL,
};

enum dcbnl_cap_attrs {
	DCB_CAP_ATTR_UNDEFINED = 0,
	DCB_CAP_ATTR_ALL = 1,
	DCB_CAP_ATTR_PG = 2,
	DCB_CAP_ATTR_PFC = 3,
	DCB_CAP_ATTR_UP2TC = 4,
	DCB_CAP_ATTR_PG_TCS = 5,
	DCB_CAP_ATTR_PFC_TCS = 6,
	DCB_CAP_ATTR_GSP = 7,
	DCB_CAP_ATTR_BCN = 8,
	DCB_CAP_ATTR_DCBX = 9,
	DCB_CAP_ATTR_MAX = DCB_CAP_ATTR_DCBX,
};

enum dcbnl_numtcs_attrs {
	DCB_NUMTCS_ATTR_UNDEFINED = 0,
	DCB_NUMTCS_ATTR_ALL = 1,
	DCB_NUMTCS_ATTR_PG = 2,
	DCB_NUMTCS_ATTR_PFC = 3,
	DCB_NUMTCS_ATTR_MAX = DCB_NUMTCS_ATTR_PFC,
};

enum dcbnl_bcn_attrs {
	DCB_BCN_ATTR_UNDEFINED = 0,
	DCB_BCN_ATTR_RP_0 = 1,
	DCB_BCN_ATTR_RP_7 = 8,
	DCB_BCN_ATTR_RP_ALL = 9,
	DCB_BCN_ATTR_BCNA_0 = 10,
	DCB_BCN_ATTR_RI = 23,
	DCB_BCN_ATTR_C = 24,
	DCB_BCN_ATTR_ALL = 25,
	DCB_BCN_ATTR_MAX = DCB_BCN_ATTR_ALL,
};

enum dcbnl_app_attrs {
	DCB_APP_ATTR_UNDEFINED = 0,
	DCB_APP_ATTR_IDTYPE = 1,
	DCB_APP_ATTR_ID = 2,
	DCB_APP_ATTR_PRIORITY = 3,
	DCB_APP_ATTR_MAX = DCB_APP_ATTR_PRIORITY,
};

enum dcbnl_featcfg_attrs {
	DCB_FEATCFG_ATTR_UNDEFINED = 0,
	DCB_FEATCFG_ATTR_ALL = 1,
	DCB_FEATCFG_ATTR_PG = 2,
	DCB_FEATCFG_ATTR_PFC = 3,
	DCB_FEATCFG_ATTR_APP = 4,
	DCB_FEATCFG_ATTR_MAX = DCB_FEATCFG_ATTR_APP,
};

// A parameter not given or not reported.
constexpr u8 DCB_ATTR_VALUE_UNDEFINED = 0xff;

constexpr int IEEE_8021QAZ_MAX_TCS = 8;

struct ieee_ets {
	u8 willing;
	u8 ets_cap;
	u8 cbs;
	u8 tc_tx_bw[IEEE_8021QAZ_MAX_TCS];
	u8 tc_rx_bw[IEEE_8021QAZ_MAX_TCS];
	u8 tc_tsa[IEEE_8021QAZ_MAX_TCS];
	u8 prio_tc[IEEE_8021QAZ_MAX_TCS];
	u8 tc_reco_bw[IEEE_8021QAZ_MAX_TCS];
	u8 tc_reco_tsa[IEEE_8021QAZ_MAX_TCS];
	u8 reco_prio_tc[IEEE_8021QAZ_MAX_TCS];
};
static_assert(sizeof(ieee_ets) == 59);

struct ieee_maxrate {
	u64 tc_maxrate[IEEE_8021QAZ_MAX_TCS];
};
static_assert(sizeof(ieee_maxrate) == 64);

struct ieee_pfc {
	u8 pfc_cap;
	u8 pfc_en;
	u8 mbc;
	u16 delay;
	u64 requests[IEEE_8021QAZ_MAX_TCS];
	u64 indications[IEEE_8021QAZ_MAX_TCS];
};
static_assert(sizeof(ieee_pfc) == 136 && __builtin_offsetof(ieee_pfc, delay) == 4 &&
	      __builtin_offsetof(ieee_pfc, requests) == 8);

struct dcb_app {
	u8 selector;
	u8 priority;
	u16 protocol;
};
static_assert(sizeof(dcb_app) == 4);

struct cee_pg {
	u8 willing;
	u8 error;
	u8 pg_en;
	u8 tcs_supported;
	u8 pg_bw[8];
	u8 prio_pg[8];
};
static_assert(sizeof(cee_pg) == 20);

struct cee_pfc {
	u8 willing;
	u8 error;
	u8 pfc_en;
	u8 tcs_supported;
};
static_assert(sizeof(cee_pfc) == 4);

struct dcb_peer_app_info {
	u8 willing;
	u8 error;
};
static_assert(sizeof(dcb_peer_app_info) == 2);
