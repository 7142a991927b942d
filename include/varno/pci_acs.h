// PCI Express Access Control Services: the extended capability, its
// registers, and the isolation flags requested of and provided by a port.
#pragma once

#include <varno/types.h>

inline constexpr u16 PCI_EXT_CAP_ID_ACS = 0x0d;
inline constexpr int PCI_ACS_CAP = 4;  // what the port offers
inline constexpr int PCI_ACS_CTRL = 6; // what is turned on

inline constexpr u16 PCI_ACS_SV = 0x01; // source validation
inline constexpr u16 PCI_ACS_TB = 0x02; // translation blocking
inline constexpr u16 PCI_ACS_RR = 0x04; // P2P request redirect
inline constexpr u16 PCI_ACS_CR = 0x08; // P2P completion redirect
inline constexpr u16 PCI_ACS_UF = 0x10; // upstream forwarding
inline constexpr u16 PCI_ACS_EC = 0x20; // P2P egress control
inline constexpr u16 PCI_ACS_DT = 0x40; // direct translated P2P
