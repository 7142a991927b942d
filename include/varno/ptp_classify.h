// Classifying frames as IEEE 1588 (PTP) event messages, for drivers that
// stamp them in hardware: the class word of a frame starting with its
// Ethernet header at data.
#pragma once

#include <varno/types.h>

struct sk_buff;

// Transport bits of a class word; its low 4 bits are the PTP version.
constexpr unsigned int PTP_CLASS_NONE = 0x00;
constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
constexpr unsigned int PTP_CLASS_IPV4 = 0x10;
constexpr unsigned int PTP_CLASS_IPV6 = 0x20;
constexpr unsigned int PTP_CLASS_L2 = 0x30;
constexpr unsigned int PTP_CLASS_VLAN = 0x40;
constexpr unsigned int PTP_CLASS_PMASK = 0xf0;
// The UDP port of event messages and the EtherType of PTP over Ethernet.
constexpr u16 PTP_EV_PORT = 319;
constexpr u16 ETH_P_1588 = 0x88F7;

extern "C" {
// Builds the classifier once, at socket-layer start-up.
void ptp_classifier_init(void);
// The frame's class word; 0: not a PTP event message.
unsigned int ptp_classify_raw(const struct sk_buff *skb);
}
