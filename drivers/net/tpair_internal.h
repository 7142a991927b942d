// The test pair's parts kept in files of their own: its device-tool
// table. Test-only: no hardware stands behind any of it.
#pragma once

struct net_device;
struct tpair_ethtool;

// The end's device-tool state (set while the end is initialised).
struct tpair_ethtool *tpair_ethtool_of(const struct net_device *dev);

// At set-up: the end's device-tool table and the offloads it adds.
void tpair_ethtool_setup(struct net_device *dev);
// At initialisation and uninitialisation: the state the table answers from.
struct tpair_ethtool *tpair_ethtool_alloc();
void tpair_ethtool_free(struct tpair_ethtool *state);
