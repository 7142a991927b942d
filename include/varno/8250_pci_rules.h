// The 8250 PCI boards over plain values: the board descriptions and the
// device table that names them, the board guess for cards matched by class
// alone, the default placement of a port, the quirk match rule, and the
// vendor rules that need no hardware to decide (port counts, placements,
// clock choices). The 8250 PCI driver (drivers/tty/serial/8250/8250_pci.cpp)
// applies them; the host tests check them as tables.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

// Board flags (`pciserial_board::flags`).
inline constexpr unsigned int BOARD_BAR_MASK = 0x07;       // the first BAR used
inline constexpr unsigned int BOARD_BAR_PER_PORT = 0x08;   // port i is in BAR (first + i)
inline constexpr unsigned int BOARD_NO_IRQ = 0x80;         // no usable interrupt: ports are polled
inline constexpr unsigned int BOARD_CAP_BY_BAR_SIZE = 0x100; // the BAR's size caps the port count

// One board description.
struct pciserial_board {
	unsigned int flags;
	unsigned int num_ports;
	unsigned int base_baud;
	unsigned int uart_offset;
	unsigned int reg_shift;
	unsigned int first_offset;
};

// The boards, by the number the device table gives them. Row 0 is the
// board of the class rows, which the guess fills in.
enum pci_board_num_t : unsigned int {
	pbn_default,
	pbn_b0_1_115200,
	pbn_b0_2_115200,
	pbn_b0_4_115200,
	pbn_b0_5_115200,
	pbn_b0_8_115200,
	pbn_b0_1_921600,
	pbn_b0_2_921600,
	pbn_b0_4_921600,
	pbn_b0_2_1130000,
	pbn_b0_4_1152000,
	pbn_b0_2_1152000_200,
	pbn_b0_4_1152000_200,
	pbn_b0_8_1152000_200,
	pbn_b0_2_1843200,
	pbn_b0_4_1843200,
	pbn_b0_2_1843200_200,
	pbn_b0_4_1843200_200,
	pbn_b0_8_1843200_200,
	pbn_b0_1_4000000,
	pbn_b0_bt_1_115200,
	pbn_b0_bt_2_115200,
	pbn_b0_bt_4_115200,
	pbn_b0_bt_8_115200,
	pbn_b0_bt_1_460800,
	pbn_b0_bt_2_460800,
	pbn_b0_bt_4_460800,
	pbn_b0_bt_1_921600,
	pbn_b0_bt_2_921600,
	pbn_b0_bt_4_921600,
	pbn_b0_bt_8_921600,
	pbn_b1_1_115200,
	pbn_b1_2_115200,
	pbn_b1_4_115200,
	pbn_b1_8_115200,
	pbn_b1_16_115200,
	pbn_b1_1_921600,
	pbn_b1_2_921600,
	pbn_b1_4_921600,
	pbn_b1_8_921600,
	pbn_b1_2_1250000,
	pbn_b1_bt_1_115200,
	pbn_b1_bt_2_115200,
	pbn_b1_bt_4_115200,
	pbn_b1_bt_2_921600,
	pbn_b1_1_1382400,
	pbn_b1_2_1382400,
	pbn_b1_4_1382400,
	pbn_b1_8_1382400,
	pbn_b2_1_115200,
	pbn_b2_2_115200,
	pbn_b2_4_115200,
	pbn_b2_8_115200,
	pbn_b2_1_460800,
	pbn_b2_4_460800,
	pbn_b2_8_460800,
	pbn_b2_16_460800,
	pbn_b2_1_921600,
	pbn_b2_4_921600,
	pbn_b2_8_921600,
	pbn_b2_8_1152000,
	pbn_b2_bt_1_115200,
	pbn_b2_bt_2_115200,
	pbn_b2_bt_4_115200,
	pbn_b2_bt_2_921600,
	pbn_b2_bt_4_921600,
	pbn_b3_2_115200,
	pbn_b3_4_115200,
	pbn_b3_8_115200,
	pbn_b4_bt_2_921600,
	pbn_b4_bt_4_921600,
	pbn_b4_bt_8_921600,
	pbn_panacom,
	pbn_panacom2,
	pbn_panacom4,
	pbn_plx_romulus,
	pbn_oxsemi,
	pbn_oxsemi_1_4000000,
	pbn_oxsemi_2_4000000,
	pbn_oxsemi_4_4000000,
	pbn_oxsemi_8_4000000,
	pbn_intel_i960,
	pbn_sgi_ioc3,
	pbn_computone_4,
	pbn_computone_6,
	pbn_computone_8,
	pbn_sbsxrsio,
	pbn_exar_XR17C152,
	pbn_exar_XR17C154,
	pbn_exar_XR17C158,
	pbn_exar_XR17V352,
	pbn_exar_XR17V354,
	pbn_exar_XR17V358,
	pbn_exar_ibm_saturn,
	pbn_pasemi_1682M,
	pbn_ni8430_2,
	pbn_ni8430_4,
	pbn_ni8430_8,
	pbn_ni8430_16,
	pbn_ADDIDATA_PCIe_1_3906250,
	pbn_ADDIDATA_PCIe_2_3906250,
	pbn_ADDIDATA_PCIe_4_3906250,
	pbn_ADDIDATA_PCIe_8_3906250,
	pbn_ce4100_1_115200,
	pbn_byt,
	pbn_qrk,
	pbn_omegapci,
	pbn_NETMOS9900_2s_115200,
	pbn_brcm_trumanage,
	pbn_fintek_4,
	pbn_fintek_8,
	pbn_fintek_12,
	pbn_count,
};
static_assert(pbn_count == 112);

inline constexpr pciserial_board pci_boards[pbn_count] = {
	{0x0, 1, 115200, 0x8, 0, 0x0}, // pbn_default
	{0x0, 1, 115200, 0x8, 0, 0x0}, // pbn_b0_1_115200
	{0x0, 2, 115200, 0x8, 0, 0x0}, // pbn_b0_2_115200
	{0x0, 4, 115200, 0x8, 0, 0x0}, // pbn_b0_4_115200
	{0x0, 5, 115200, 0x8, 0, 0x0}, // pbn_b0_5_115200
	{0x0, 8, 115200, 0x8, 0, 0x0}, // pbn_b0_8_115200
	{0x0, 1, 921600, 0x8, 0, 0x0}, // pbn_b0_1_921600
	{0x0, 2, 921600, 0x8, 0, 0x0}, // pbn_b0_2_921600
	{0x0, 4, 921600, 0x8, 0, 0x0}, // pbn_b0_4_921600
	{0x0, 2, 1130000, 0x8, 0, 0x0}, // pbn_b0_2_1130000
	{0x0, 4, 1152000, 0x8, 0, 0x0}, // pbn_b0_4_1152000
	{0x0, 2, 1152000, 0x200, 0, 0x0}, // pbn_b0_2_1152000_200
	{0x0, 4, 1152000, 0x200, 0, 0x0}, // pbn_b0_4_1152000_200
	{0x0, 8, 1152000, 0x200, 0, 0x0}, // pbn_b0_8_1152000_200
	{0x0, 2, 1843200, 0x8, 0, 0x0}, // pbn_b0_2_1843200
	{0x0, 4, 1843200, 0x8, 0, 0x0}, // pbn_b0_4_1843200
	{0x0, 2, 1843200, 0x200, 0, 0x0}, // pbn_b0_2_1843200_200
	{0x0, 4, 1843200, 0x200, 0, 0x0}, // pbn_b0_4_1843200_200
	{0x0, 8, 1843200, 0x200, 0, 0x0}, // pbn_b0_8_1843200_200
	{0x0, 1, 4000000, 0x8, 0, 0x0}, // pbn_b0_1_4000000
	{0x8, 1, 115200, 0x8, 0, 0x0}, // pbn_b0_bt_1_115200
	{0x8, 2, 115200, 0x8, 0, 0x0}, // pbn_b0_bt_2_115200
	{0x8, 4, 115200, 0x8, 0, 0x0}, // pbn_b0_bt_4_115200
	{0x8, 8, 115200, 0x8, 0, 0x0}, // pbn_b0_bt_8_115200
	{0x8, 1, 460800, 0x8, 0, 0x0}, // pbn_b0_bt_1_460800
	{0x8, 2, 460800, 0x8, 0, 0x0}, // pbn_b0_bt_2_460800
	{0x8, 4, 460800, 0x8, 0, 0x0}, // pbn_b0_bt_4_460800
	{0x8, 1, 921600, 0x8, 0, 0x0}, // pbn_b0_bt_1_921600
	{0x8, 2, 921600, 0x8, 0, 0x0}, // pbn_b0_bt_2_921600
	{0x8, 4, 921600, 0x8, 0, 0x0}, // pbn_b0_bt_4_921600
	{0x8, 8, 921600, 0x8, 0, 0x0}, // pbn_b0_bt_8_921600
	{0x1, 1, 115200, 0x8, 0, 0x0}, // pbn_b1_1_115200
	{0x1, 2, 115200, 0x8, 0, 0x0}, // pbn_b1_2_115200
	{0x1, 4, 115200, 0x8, 0, 0x0}, // pbn_b1_4_115200
	{0x1, 8, 115200, 0x8, 0, 0x0}, // pbn_b1_8_115200
	{0x1, 16, 115200, 0x8, 0, 0x0}, // pbn_b1_16_115200
	{0x1, 1, 921600, 0x8, 0, 0x0}, // pbn_b1_1_921600
	{0x1, 2, 921600, 0x8, 0, 0x0}, // pbn_b1_2_921600
	{0x1, 4, 921600, 0x8, 0, 0x0}, // pbn_b1_4_921600
	{0x1, 8, 921600, 0x8, 0, 0x0}, // pbn_b1_8_921600
	{0x1, 2, 1250000, 0x8, 0, 0x0}, // pbn_b1_2_1250000
	{0x9, 1, 115200, 0x8, 0, 0x0}, // pbn_b1_bt_1_115200
	{0x9, 2, 115200, 0x8, 0, 0x0}, // pbn_b1_bt_2_115200
	{0x9, 4, 115200, 0x8, 0, 0x0}, // pbn_b1_bt_4_115200
	{0x9, 2, 921600, 0x8, 0, 0x0}, // pbn_b1_bt_2_921600
	{0x1, 1, 1382400, 0x8, 0, 0x0}, // pbn_b1_1_1382400
	{0x1, 2, 1382400, 0x8, 0, 0x0}, // pbn_b1_2_1382400
	{0x1, 4, 1382400, 0x8, 0, 0x0}, // pbn_b1_4_1382400
	{0x1, 8, 1382400, 0x8, 0, 0x0}, // pbn_b1_8_1382400
	{0x2, 1, 115200, 0x8, 0, 0x0}, // pbn_b2_1_115200
	{0x2, 2, 115200, 0x8, 0, 0x0}, // pbn_b2_2_115200
	{0x2, 4, 115200, 0x8, 0, 0x0}, // pbn_b2_4_115200
	{0x2, 8, 115200, 0x8, 0, 0x0}, // pbn_b2_8_115200
	{0x2, 1, 460800, 0x8, 0, 0x0}, // pbn_b2_1_460800
	{0x2, 4, 460800, 0x8, 0, 0x0}, // pbn_b2_4_460800
	{0x2, 8, 460800, 0x8, 0, 0x0}, // pbn_b2_8_460800
	{0x2, 16, 460800, 0x8, 0, 0x0}, // pbn_b2_16_460800
	{0x2, 1, 921600, 0x8, 0, 0x0}, // pbn_b2_1_921600
	{0x2, 4, 921600, 0x8, 0, 0x0}, // pbn_b2_4_921600
	{0x2, 8, 921600, 0x8, 0, 0x0}, // pbn_b2_8_921600
	{0x2, 8, 1152000, 0x8, 0, 0x0}, // pbn_b2_8_1152000
	{0xa, 1, 115200, 0x8, 0, 0x0}, // pbn_b2_bt_1_115200
	{0xa, 2, 115200, 0x8, 0, 0x0}, // pbn_b2_bt_2_115200
	{0xa, 4, 115200, 0x8, 0, 0x0}, // pbn_b2_bt_4_115200
	{0xa, 2, 921600, 0x8, 0, 0x0}, // pbn_b2_bt_2_921600
	{0xa, 4, 921600, 0x8, 0, 0x0}, // pbn_b2_bt_4_921600
	{0x3, 2, 115200, 0x8, 0, 0x0}, // pbn_b3_2_115200
	{0x3, 4, 115200, 0x8, 0, 0x0}, // pbn_b3_4_115200
	{0x3, 8, 115200, 0x8, 0, 0x0}, // pbn_b3_8_115200
	{0x4, 2, 921600, 0x8, 0, 0x0}, // pbn_b4_bt_2_921600
	{0x4, 4, 921600, 0x8, 0, 0x0}, // pbn_b4_bt_4_921600
	{0x4, 8, 921600, 0x8, 0, 0x0}, // pbn_b4_bt_8_921600
	{0x2, 2, 921600, 0x400, 7, 0x0}, // pbn_panacom
	{0xa, 2, 921600, 0x400, 7, 0x0}, // pbn_panacom2
	{0xa, 4, 921600, 0x400, 7, 0x0}, // pbn_panacom4
	{0x2, 4, 921600, 0x20, 2, 0x3}, // pbn_plx_romulus
	{0x100, 32, 115200, 0x8, 0, 0x0}, // pbn_oxsemi
	{0x0, 1, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_1_4000000
	{0x0, 2, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_2_4000000
	{0x0, 4, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_4_4000000
	{0x0, 8, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_8_4000000
	{0x0, 32, 921600, 0x20, 2, 0x10000}, // pbn_intel_i960
	{0x80, 1, 458333, 0x8, 0, 0x20178}, // pbn_sgi_ioc3
	{0x0, 4, 921600, 0x40, 2, 0x200}, // pbn_computone_4
	{0x0, 6, 921600, 0x40, 2, 0x200}, // pbn_computone_6
	{0x0, 8, 921600, 0x40, 2, 0x200}, // pbn_computone_8
	{0x0, 8, 460800, 0x100, 4, 0x0}, // pbn_sbsxrsio
	{0x0, 2, 921600, 0x200, 0, 0x0}, // pbn_exar_XR17C152
	{0x0, 4, 921600, 0x200, 0, 0x0}, // pbn_exar_XR17C154
	{0x0, 8, 921600, 0x200, 0, 0x0}, // pbn_exar_XR17C158
	{0x0, 2, 7812500, 0x400, 0, 0x0}, // pbn_exar_XR17V352
	{0x0, 4, 7812500, 0x400, 0, 0x0}, // pbn_exar_XR17V354
	{0x0, 8, 7812500, 0x400, 0, 0x0}, // pbn_exar_XR17V358
	{0x0, 1, 921600, 0x200, 0, 0x0}, // pbn_exar_ibm_saturn
	{0x0, 1, 8333333, 0x0, 0, 0x0}, // pbn_pasemi_1682M
	{0x0, 2, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_2
	{0x0, 4, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_4
	{0x0, 8, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_8
	{0x0, 16, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_16
	{0x0, 1, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_1_3906250
	{0x0, 2, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_2_3906250
	{0x0, 4, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_4_3906250
	{0x0, 8, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_8_3906250
	{0x8, 2, 921600, 0x0, 2, 0x0}, // pbn_ce4100_1_115200
	{0x0, 1, 2764800, 0x80, 2, 0x0}, // pbn_byt
	{0x0, 1, 2764800, 0x0, 2, 0x0}, // pbn_qrk
	{0x0, 8, 115200, 0x200, 0, 0x0}, // pbn_omegapci
	{0x0, 2, 115200, 0x0, 0, 0x0}, // pbn_NETMOS9900_2s_115200
	{0x0, 1, 115200, 0x0, 2, 0x0}, // pbn_brcm_trumanage
	{0x0, 4, 115200, 0x8, 0, 0x40}, // pbn_fintek_4
	{0x0, 8, 115200, 0x8, 0, 0x40}, // pbn_fintek_8
	{0x0, 12, 115200, 0x8, 0, 0x40}, // pbn_fintek_12
};

// One row of the device table: ids (the wildcard PCI_ANY), class under its
// mask, and the board.
inline constexpr u32 PCI_ANY = 0xffffffffu;

struct pci_serial_id {
	u32 vendor, device, subvendor, subdevice;
	u32 class_, class_mask;
	pci_board_num_t board;
};

// The device table, in match order: the first matching row wins, so a
// device's rows with subsystem ids come before its row without. The class
// rows, which match any function of their class, come last.
inline constexpr unsigned int SERIAL_PCI_ROWS = 341;
inline constexpr pci_serial_id serial_pci_rows[SERIAL_PCI_ROWS] = {
	{0x1028, 0x0012, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x1028, 0x0008, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x103c, 0x1048, 0x103c, 0x1301, 0, 0, pbn_b2_1_115200},
	{0x103c, 0x1048, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_5_115200},
	{0x103c, 0x1290, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_115200},
	{0x1093, 0xd2b0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_16_115200},
	{0x1093, 0xd150, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1093, 0xd140, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x1093, 0xd130, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x1093, 0xd270, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_16_115200},
	{0x1093, 0xd250, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x1093, 0xd1f1, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1093, 0xd1f0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1093, 0xd1e0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x1093, 0xd1d0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x1093, 0xd1a0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x1093, 0xd190, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1093, 0x7080, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_2},
	{0x1093, 0x70db, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_2},
	{0x1093, 0x70dd, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_4},
	{0x1093, 0x70df, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_4},
	{0x1093, 0x70e2, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_8},
	{0x1093, 0x70e4, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_16},
	{0x1093, 0x70e6, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_2},
	{0x1093, 0x70e7, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_4},
	{0x1093, 0x70e8, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_8},
	{0x1093, 0x70ea, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_16},
	{0x1093, 0x70ec, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_2},
	{0x1093, 0x70ee, PCI_ANY, PCI_ANY, 0, 0, pbn_ni8430_4},
	{0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, pbn_sgi_ioc3},
	{0x10b5, 0xa001, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_2_115200},
	{0x10b5, 0x1103, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_115200},
	{0x10b5, 0x1076, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_460800},
	{0x10b5, 0x1077, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_4_460800},
	{0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, pbn_panacom},
	{0x10b5, 0x9050, 0x10b5, 0x1588, 0, 0, pbn_plx_romulus},
	{0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, pbn_b2_4_115200},
	{0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, pbn_b2_4_115200},
	{0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, pbn_b2_4_115200},
	{0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, pbn_b2_2_115200},
	{0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, pbn_b2_1_115200},
	{0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, pbn_b2_8_115200},
	{0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, pbn_b2_4_460800},
	{0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, pbn_b2_8_460800},
	{0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, pbn_b2_4_115200},
	{0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, pbn_b2_4_115200},
	{0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, pbn_b2_4_460800},
	{0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, pbn_b2_8_460800},
	{0x10b5, 0xc001, PCI_ANY, PCI_ANY, 0, 0, pbn_omegapci},
	{0x10e8, 0x818e, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_8_115200},
	{0x114f, 0x00f6, 0x1014, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x115d, 0x0103, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_115200},
	{0x115d, 0x0101, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_115200},
	{0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, pbn_b1_1_115200},
	{0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, pbn_b1_2_115200},
	{0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, pbn_b1_4_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, pbn_b1_1_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, pbn_b1_2_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, pbn_b1_4_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, pbn_b1_8_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, pbn_b1_1_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, pbn_b1_2_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, pbn_b1_4_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, pbn_b1_8_115200},
	{0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, pbn_b1_1_115200},
	{0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, pbn_b1_2_115200},
	{0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, pbn_b1_4_115200},
	{0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, pbn_b1_8_115200},
	{0x11c1, 0x0480, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_115200},
	{0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, pbn_b0_4_115200},
	{0x124b, 0x0001, 0x124b, 0x0108, 0, 0, pbn_sbsxrsio},
	{0x124b, 0x0001, 0x124b, 0x0208, 0, 0, pbn_sbsxrsio},
	{0x124b, 0x0001, 0x124b, 0x0308, 0, 0, pbn_sbsxrsio},
	{0x124b, 0x0001, 0x124b, 0x0408, 0, 0, pbn_sbsxrsio},
	{0x127a, 0x1004, 0x1048, 0x1500, 0, 0, pbn_b0_1_115200},
	{0x1283, 0x8872, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_115200},
	{0x131f, 0x1000, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_115200},
	{0x131f, 0x1001, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_460800},
	{0x131f, 0x1002, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_921600},
	{0x131f, 0x1030, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_1_115200},
	{0x131f, 0x1031, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_1_115200},
	{0x131f, 0x1032, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_921600},
	{0x131f, 0x1050, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_2_115200},
	{0x131f, 0x1051, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_2_115200},
	{0x131f, 0x1052, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_bt_2_921600},
	{0x131f, 0x2000, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_115200},
	{0x131f, 0x2001, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_921600},
	{0x131f, 0x2002, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_921600},
	{0x131f, 0x2030, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_115200},
	{0x131f, 0x2031, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_921600},
	{0x131f, 0x2032, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_921600},
	{0x131f, 0x2050, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x131f, 0x2051, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x131f, 0x2052, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x131f, 0x2080, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_8_115200},
	{0x131f, 0x2081, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_8_115200},
	{0x131f, 0x2082, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_8_115200},
	{0x135a, 0x0d80, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x135a, 0x0dc0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x135c, 0x0010, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x135c, 0x0020, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x135c, 0x0181, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135c, 0x0030, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x01b1, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135c, 0x0040, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x0050, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x0060, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x0120, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x135c, 0x0130, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x135c, 0x0140, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x135c, 0x0150, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x135c, 0x0170, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x0180, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135c, 0x0190, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x01a0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x135c, 0x01b0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135c, 0x01c0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135c, 0x01e0, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x135e, 0x7101, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_115200},
	{0x135e, 0x7201, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_2_115200},
	{0x135e, 0x7402, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_4_115200},
	{0x135e, 0x7202, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_2_115200},
	{0x135e, 0x7401, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_4_115200},
	{0x135e, 0x7801, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_115200},
	{0x135e, 0x7803, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_115200},
	{0x135e, 0x7804, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_115200},
	{0x13a8, 0x0152, 0x12c4, 0x0300, 0, 0, pbn_b0_2_1843200_200},
	{0x13a8, 0x0154, 0x12c4, 0x0301, 0, 0, pbn_b0_4_1843200_200},
	{0x13a8, 0x0158, 0x12c4, 0x0302, 0, 0, pbn_b0_8_1843200_200},
	{0x13a8, 0x0152, 0x12c4, 0x0310, 0, 0, pbn_b0_2_1843200_200},
	{0x13a8, 0x0154, 0x12c4, 0x0311, 0, 0, pbn_b0_4_1843200_200},
	{0x13a8, 0x0158, 0x12c4, 0x0312, 0, 0, pbn_b0_8_1843200_200},
	{0x13a8, 0x0152, 0x12c4, 0x0320, 0, 0, pbn_b0_2_1152000_200},
	{0x13a8, 0x0154, 0x12c4, 0x0321, 0, 0, pbn_b0_4_1152000_200},
	{0x13a8, 0x0158, 0x12c4, 0x0322, 0, 0, pbn_b0_8_1152000_200},
	{0x13a8, 0x0152, 0x12c4, 0x0330, 0, 0, pbn_b0_2_1152000_200},
	{0x13a8, 0x0154, 0x12c4, 0x0331, 0, 0, pbn_b0_4_1152000_200},
	{0x13a8, 0x0158, 0x12c4, 0x0332, 0, 0, pbn_b0_8_1152000_200},
	{0x13a8, 0x0152, 0x1014, 0x03d4, 0, 0, pbn_exar_ibm_saturn},
	{0x13a8, 0x0152, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17C152},
	{0x13a8, 0x0154, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17C154},
	{0x13a8, 0x0158, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17C158},
	{0x13a8, 0x0352, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V352},
	{0x13a8, 0x0354, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V354},
	{0x13a8, 0x0358, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V358},
	{0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, pbn_b1_8_115200},
	{0x13fe, 0x3618, 0x3618, PCI_ANY, 0, 0, pbn_b2_4_115200},
	{0x13fe, 0xf618, 0x3618, PCI_ANY, 0, 0, pbn_b2_4_115200},
	{0x1407, 0x0100, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1407, 0x0101, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1407, 0x0102, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x1407, 0x0120, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1407, 0x0121, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1407, 0x0180, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_115200},
	{0x1407, 0x0181, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_115200},
	{0x1407, 0x0200, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1407, 0x0201, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1407, 0x0202, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1407, 0x0500, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_115200},
	{0x1407, 0x0600, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_115200},
	{0x1409, 0x7168, 0x1409, PCI_ANY, 0, 0, pbn_b0_bt_1_115200},
	{0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, pbn_b0_2_1843200},
	{0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, pbn_b0_4_1843200},
	{0x1415, 0x9501, 0x14db, 0x2150, 0, 0, pbn_b0_4_1152000},
	{0x1415, 0x9501, 0x131f, 0x2050, 0, 0, pbn_b0_bt_2_921600},
	{0x1415, 0x9505, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_921600},
	{0x1415, 0x950a, 0x131f, 0x2500, 0, 0, pbn_b0_2_1130000},
	{0x1415, 0x950a, 0x131f, 0x2530, 0, 0, pbn_b0_2_1130000},
	{0x1415, 0x950a, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_1130000},
	{0x1415, 0x950b, 0x1415, 0x0001, 0, 0, pbn_b0_2_921600},
	{0x1415, 0x9501, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x1415, 0x9521, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_115200},
	{0x1415, 0x9538, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_1_921600},
	{0x1415, 0xc101, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc105, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_2_4000000},
	{0x1415, 0xc11b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc11f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc120, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc124, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_2_4000000},
	{0x1415, 0xc138, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc13d, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc140, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc141, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc144, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_2_4000000},
	{0x1415, 0xc145, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_2_4000000},
	{0x1415, 0xc158, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc15d, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc208, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc20d, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc308, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_8_4000000},
	{0x1415, 0xc30d, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_1_4000000},
	{0x1415, 0xc40b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc40f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc41b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc41f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc42b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc42f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc43b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc43f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc44b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc44f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc45b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc45f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc46b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc46f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc47b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc47f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc48b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc48f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc49b, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc49f, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4ab, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4af, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4bb, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4bf, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4cb, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0xc4cf, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi_4_4000000},
	{0x1415, 0x9511, PCI_ANY, PCI_ANY, 0, 0, pbn_oxsemi},
	{0x14d2, 0xa001, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_1_921600},
	{0x14d2, 0xa005, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_921600},
	{0x14d2, 0xa003, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa004, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0x8010, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_921600},
	{0x14d2, 0x8020, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_921600},
	{0x14d2, 0x8040, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0x8080, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_921600},
	{0x14d2, 0x8028, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_bt_2_921600},
	{0x14d2, 0x8048, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0x8088, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_921600},
	{0x14d2, 0xa009, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_921600},
	{0x14d2, 0xa007, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa008, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa010, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa012, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa013, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa014, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa016, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa017, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa306, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa310, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa312, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa314, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d2, 0xa315, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x14d4, 0x0400, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_1_115200},
	{0x14d4, 0x0402, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_8_115200},
	{0x14db, 0x2180, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_460800},
	{0x14db, 0x2182, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_2_460800},
	{0x14e4, 0x160a, PCI_ANY, PCI_ANY, 0, 0, pbn_brcm_trumanage},
	{0x151f, 0x0000, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_bt_4_921600},
	{0x1522, 0x4000, 0x1522, 0x4001, 0, 0, pbn_ADDIDATA_PCIe_1_3906250},
	{0x1522, 0x4000, 0x1522, 0x4002, 0, 0, pbn_ADDIDATA_PCIe_2_3906250},
	{0x1522, 0x4000, 0x1522, 0x4004, 0, 0, pbn_ADDIDATA_PCIe_4_3906250},
	{0x1522, 0x4000, 0x1522, 0x4008, 0, 0, pbn_ADDIDATA_PCIe_8_3906250},
	{0x1522, 0x0100, 0x1522, 0x0200, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0300, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0400, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0500, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0600, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0700, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0800, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2000, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2100, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2200, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2300, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2400, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2500, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2600, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x2700, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3000, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3100, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3200, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3300, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3400, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3500, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, pbn_b0_4_115200},
	{0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, pbn_b0_4_115200},
	{0x15aa, 0x2000, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x15b8, 0x7000, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x15b8, 0x7001, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x15b8, 0x7002, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x15b8, 0x7009, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x15b8, 0x700a, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x15b8, 0x700b, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x15b8, 0x700c, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_1_115200},
	{0x15b8, 0x700d, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x15b8, 0x700e, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x15b8, 0x700f, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x15b8, 0x7012, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_8_115200},
	{0x15b8, 0x7011, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_4_115200},
	{0x15b8, 0x7010, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_2_115200},
	{0x15b8, 0x7013, PCI_ANY, PCI_ANY, 0, 0, pbn_b1_16_115200},
	{0x18f7, 0x0004, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_1152000_200},
	{0x18f7, 0x0002, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_1152000_200},
	{0x18f7, 0x000a, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_2_1152000_200},
	{0x18f7, 0x000b, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_1152000_200},
	{0x18f7, 0x0022, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V352},
	{0x18f7, 0x0020, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V354},
	{0x18f7, 0x0021, PCI_ANY, PCI_ANY, 0, 0, pbn_exar_XR17V358},
	{0x1959, 0xa004, PCI_ANY, PCI_ANY, 0, 0, pbn_pasemi_1682M},
	{0x1982, 0x1600, 0x1204, 0x0004, 0, 0, pbn_b1_2_1382400},
	{0x1982, 0x1600, 0x1208, 0x0004, 0, 0, pbn_b1_2_1382400},
	{0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, pbn_b1_1_1382400},
	{0x1982, 0x1700, 0x1204, 0x0004, 0, 0, pbn_b1_2_1382400},
	{0x1982, 0x1700, 0x1208, 0x0004, 0, 0, pbn_b1_2_1382400},
	{0x1982, 0x17ff, 0x1208, 0x0004, 0, 0, pbn_b1_1_1382400},
	{0x1c29, 0x1104, PCI_ANY, PCI_ANY, 0, 0, pbn_fintek_4},
	{0x1c29, 0x1108, PCI_ANY, PCI_ANY, 0, 0, pbn_fintek_8},
	{0x1c29, 0x1112, PCI_ANY, PCI_ANY, 0, 0, pbn_fintek_12},
	{0x1fd4, 0x1999, 0x1fd4, PCI_ANY, 0x070000, 0xffff00, pbn_b0_bt_1_115200},
	{0x1fd4, 0x1999, 0x1fd4, PCI_ANY, 0x070200, 0xffff00, pbn_b0_bt_1_115200},
	{0x4348, 0x3453, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_4_115200},
	{0x4348, 0x5046, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_2_115200},
	{0x4348, 0x3253, PCI_ANY, PCI_ANY, 0, 0, pbn_b2_2_115200},
	{0x5372, 0x6872, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_921600},
	{0x6666, 0x0004, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x6666, 0x0001, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x6666, 0x0002, PCI_ANY, PCI_ANY, 0, 0, pbn_b0_4_115200},
	{0x8086, 0x1960, 0xe4bf, PCI_ANY, 0, 0, pbn_intel_i960},
	{0x8086, 0x2e66, PCI_ANY, PCI_ANY, 0, 0, pbn_ce4100_1_115200},
	{0x8086, 0x0f0a, PCI_ANY, PCI_ANY, 0x070000, 0xff0000, pbn_byt},
	{0x8086, 0x0f0c, PCI_ANY, PCI_ANY, 0x070000, 0xff0000, pbn_byt},
	{0x8086, 0x0936, PCI_ANY, PCI_ANY, 0, 0, pbn_qrk},
	{0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, pbn_b0_4_115200},
	{0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, pbn_b0_2_115200},
	{0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, pbn_b0_8_115200},
	{0x9710, 0x9835, 0x1014, 0x0299, 0, 0, pbn_b0_bt_2_115200},
	{0x9710, 0x9901, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9912, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9922, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9904, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9900, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9900, 0xa000, 0x3002, 0, 0, pbn_NETMOS9900_2s_115200},
	{0x9710, 0x9865, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9865, 0xa000, 0x3002, 0, 0, pbn_b0_1_115200},
	{0x9710, 0x9865, 0xa000, 0x3004, 0, 0, pbn_b0_1_115200},
	{PCI_ANY, PCI_ANY, PCI_ANY, PCI_ANY, 0x070000, 0xffff00, pbn_default},
	{PCI_ANY, PCI_ANY, PCI_ANY, PCI_ANY, 0x070300, 0xffff00, pbn_default},
	{PCI_ANY, PCI_ANY, PCI_ANY, PCI_ANY, 0x070200, 0xffff00, pbn_default},
};

// Cards with serial class that are no serial ports; the guess refuses them.
struct pci_vendor_device {
	u16 vendor, device;
};
inline constexpr pci_vendor_device serial_pci_blacklist[] = {
	{0x10b9, 0x5457}, {0x1057, 0x3052}, {0x1543, 0x3052}, {0x4348, 0x7053}, {0x4348, 0x5053},
};

// What the guess sees of one BAR.
struct pci_serial_bar {
	bool io;
	bool mem;
	u64 len;
};

// The guessed board, or an errno in `error`.
struct pci_serial_guess {
	int error;
	pciserial_board board;
};

// A board for a card the table matched by class alone: serial (0x0700) or
// modem (0x0703) class with programming interface at most 6, not
// blacklisted; one I/O BAR (with at most one memory BAR) holds len / 8
// ports, else a run of 8-byte I/O BARs holds one port each.
constexpr pci_serial_guess serial_pci_guess_rule(u32 class_, u16 vendor, u16 device, const pci_serial_bar (&bars)[6],
						 const pciserial_board &base)
{
	const u32 cls = class_ >> 8;
	if ((cls != 0x0700 && cls != 0x0703) || (class_ & 0xff) > 6)
		return {-ENODEV, base};
	for (const pci_vendor_device &b : serial_pci_blacklist)
		if (b.vendor == vendor && b.device == device)
			return {-ENODEV, base};

	unsigned int num_iomem = 0, num_port = 0, first_port = ~0u;
	for (unsigned int i = 0; i < 6; i++) {
		if (bars[i].io) {
			num_port++;
			if (first_port == ~0u)
				first_port = i;
		}
		if (bars[i].mem)
			num_iomem++;
	}
	pciserial_board board = base;
	if (num_iomem <= 1 && num_port == 1) {
		board.flags = (board.flags & ~BOARD_BAR_MASK) | first_port;
		board.num_ports = static_cast<unsigned int>(bars[first_port].len / 8);
		return {0, board};
	}

	// A run of consecutive 8-byte I/O BARs from the first such BAR.
	unsigned int first = ~0u, run = 0;
	for (unsigned int i = 0; i < 6; i++) {
		const bool eight = bars[i].io && bars[i].len == 8;
		if (first == ~0u) {
			if (eight) {
				first = i;
				run = 1;
			}
		} else if (eight) {
			run++;
		} else {
			break;
		}
	}
	if (run > 1) {
		board.flags = (board.flags & ~BOARD_BAR_MASK) | first | BOARD_BAR_PER_PORT;
		board.num_ports = run;
		return {0, board};
	}
	return {-ENODEV, base};
}

// Whether a guessed board describes the same ports as a table board (the
// table row is then redundant).
constexpr bool serial_pci_boards_equal(const pciserial_board &a, const pciserial_board &b)
{
	return a.num_ports == b.num_ports && a.base_baud == b.base_baud && a.uart_offset == b.uart_offset &&
	       a.reg_shift == b.reg_shift && a.first_offset == b.first_offset;
}

// Where a port lies: its BAR and the offset in it, or `stop` to end the
// port loop without error.
struct pci_serial_place {
	bool stop;
	unsigned int bar;
	unsigned int offset;
};

// The default placement of port `idx`: BAR from the flags and offset from
// first_offset, advancing by BAR (one BAR per port) or by uart_offset. With
// BOARD_CAP_BY_BAR_SIZE the BAR's length bounds the count.
constexpr pci_serial_place pci_default_place(const pciserial_board &board, unsigned int idx, u64 bar_len)
{
	unsigned int bar = board.flags & BOARD_BAR_MASK;
	unsigned int offset = board.first_offset;
	if (board.flags & BOARD_BAR_PER_PORT)
		bar += idx;
	else
		offset += idx * board.uart_offset;
	if (board.flags & BOARD_CAP_BY_BAR_SIZE) {
		const u64 room = bar_len > board.first_offset ? bar_len - board.first_offset : 0;
		if (idx >= (room >> (board.reg_shift + 3)))
			return {true, bar, offset};
	}
	return {false, bar, offset};
}

// A quirk row's ids against a card: each equal or the wildcard.
constexpr bool pci_serial_quirk_id_matches(u32 want, u32 have) { return want == PCI_ANY || want == have; }

// ---------------------------------------------------------------------
// Vendor rules that decide from ids alone.

// HP Diva: the port count by subsystem device, 0 for the board's count.
constexpr int hp_diva_port_count(u16 subdevice)
{
	switch (subdevice) {
	case 0x1049:
	case 0x1223:
	case 0x1226:
	case 0x1282:
		return 3;
	case 0x104a:
		return 2;
	case 0x104b:
		return 4;
	case 0x1227:
	case 0x132a:
		return 1;
	default:
		return 0;
	}
}

// HP Diva: the offset of port `idx` in the board's BAR; some cards leave
// holes in their port numbering.
constexpr unsigned int hp_diva_offset(u16 subdevice, unsigned int idx, const pciserial_board &board)
{
	if (subdevice == 0x104b && idx == 3)
		idx = 4;
	if (subdevice == 0x1282) {
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
	}
	const unsigned int base = idx > 2 ? 0x18 : board.first_offset;
	return base + idx * board.uart_offset;
}

// Timedia: the port counts and the subsystem devices that have them.
struct timedia_ports {
	unsigned int num;
	const u16 *ids; // ended by 0
};
inline constexpr u16 timedia_single_port[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027, 0};
inline constexpr u16 timedia_dual_port[] = {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088,
					    0x4089, 0x5037, 0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079,
					    0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137, 0x9138, 0x9237,
					    0x9238, 0xa079, 0xb079, 0xc079, 0xd079, 0};
inline constexpr u16 timedia_quad_port[] = {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256,
					    0x8257, 0x9056, 0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257,
					    0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157, 0};
inline constexpr u16 timedia_eight_port[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166,
					     0x9167, 0x9168, 0xa066, 0xa167, 0xa168, 0};
inline constexpr timedia_ports timedia_data[] = {
	{1, timedia_single_port}, {2, timedia_dual_port}, {4, timedia_quad_port}, {8, timedia_eight_port},
};

constexpr int timedia_port_count(u16 subdevice)
{
	for (const timedia_ports &t : timedia_data)
		for (const u16 *id = t.ids; *id; id++)
			if (*id == subdevice)
				return static_cast<int>(t.num);
	return 0;
}

// Timedia subdevices from 0x70 in the second nibble are parallel and serial
// combinations, left to the parallel-port driver.
constexpr bool timedia_refused(u16 subdevice) { return (subdevice & 0x00f0) >= 0x70; }

// Timedia placement: {BAR, whether the offset is uart_offset (else
// first_offset)}.
constexpr pci_serial_place timedia_place(const pciserial_board &board, unsigned int idx)
{
	switch (idx) {
	case 0:
		return {false, 0, board.first_offset};
	case 1:
		return {false, 0, board.uart_offset};
	case 2:
		return {false, 1, board.first_offset};
	case 3:
		return {false, 1, board.uart_offset};
	default:
		return {false, idx - 2, board.first_offset};
	}
}

// NetMos: the port count from the device, programming interface and
// subsystem; 0 keeps the board's count, an errno refuses the card. The
// message names why (null for none).
struct netmos_count {
	int result;
	const char *message;
};

constexpr netmos_count netmos_port_count(u16 device, u8 prog_if, u16 subvendor, u16 subdevice)
{
	if (device == 0x9865 || device == 0x9901 || (subvendor == 0x1014 && subdevice == 0x0299))
		return {0, nullptr};
	if (device == 0x9900 || device == 0x9904 || device == 0x9912 || device == 0x9922) {
		if (prog_if == 2)
			return {1, nullptr};
		if (prog_if == 0 && device == 0x9900) {
			if (subdevice & 0xf)
				return {static_cast<int>(subdevice & 0xf), nullptr};
			return {-ENODEV, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n"};
		}
		return {-ENODEV, "unknown NetMos/Mostech program interface"};
	}
	if (subdevice & 0xf)
		return {static_cast<int>(subdevice & 0xf), nullptr};
	return {-ENODEV, "unknown NetMos/Mostech device"};
}

// NetMos 9900 family: a 30xx subsystem puts port i in BAR 3i at offset 0;
// otherwise the default placement.
constexpr bool netmos_9900_bar_per_port(u16 device, u16 subdevice)
{
	return device != 0x9865 && (subdevice & 0xff00) == 0x3000;
}

// ADDI-DATA APCI-7800: two ports in each of four BARs.
constexpr pci_serial_place addidata_apci7800_place(const pciserial_board &board, unsigned int idx)
{
	const unsigned int bar = (board.flags & BOARD_BAR_MASK) + idx / 2;
	return {false, bar, board.first_offset + (idx % 2) * board.uart_offset};
}

// AFAVLAB: the first four ports each in their own BAR, the rest in BAR 4.
constexpr pci_serial_place afavlab_place(const pciserial_board &board, unsigned int idx)
{
	if (idx < 4)
		return {false, (board.flags & BOARD_BAR_MASK) + idx, board.first_offset};
	return {false, 4, board.first_offset + (idx - 4) * board.uart_offset};
}

// SIIG: the first four ports each in their own BAR at 0, the rest in BAR 4.
constexpr pci_serial_place siig_place(const pciserial_board &board, unsigned int idx)
{
	if (idx < 4)
		return {false, (board.flags & BOARD_BAR_MASK) + idx, 0};
	return {false, 4, (idx - 4) * 8};
}

// Titan 400L and 800L: port 0 in BAR 1, port 1 in BAR 2, the rest in BAR 4.
constexpr pci_serial_place titan_400l_800l_place(const pciserial_board &board, unsigned int idx)
{
	if (idx < 2)
		return {false, 1 + idx, board.first_offset};
	return {false, 4, (idx - 2) * board.uart_offset};
}

// SBS: BAR 0, ports 4 to 7 0xC00 beyond ports 0 to 3; from 8 the loop ends.
constexpr pci_serial_place sbs_place(const pciserial_board &board, unsigned int idx)
{
	if (idx >= 8)
		return {true, 0, 0};
	unsigned int offset = board.first_offset + (idx % 4) * board.uart_offset;
	if (idx >= 4)
		offset += 0xc00;
	return {false, 0, offset};
}

// BayTrail: the UART clock and its register value for a requested speed.
struct byt_clock {
	u32 reg;
	unsigned int uartclk;
};

constexpr byt_clock byt_clock_for(unsigned int baud)
{
	switch (baud) {
	case 500000:
	case 1000000:
	case 2000000:
	case 4000000:
		return {0x80640081u, 64000000};
	case 1500000:
	case 3000000:
		return {0x80640061u, 48000000};
	case 2500000:
		return {0x80640051u, 40000000};
	case 3500000:
		return {0x80640071u, 56000000};
	default:
		return {0x8c351201u, 73728000};
	}
}

// Quatech: the UART clock read from the option register. `Regs` reads and
// writes the chip's registers (in(offset), out(offset, value)); LCR is put
// back around each access of the option register.
inline constexpr unsigned int QUATECH_LCR = 3;
inline constexpr unsigned int QUATECH_OPTION = 7;
inline constexpr unsigned int QUATECH_LCR_OPTION_BANK = 0xbf;
inline constexpr unsigned int QUATECH_CLOCK_MASK = 0x03;

template <class Regs> constexpr u8 quatech_option_read(Regs &regs)
{
	const u8 lcr = static_cast<u8>(regs.in(QUATECH_LCR));
	regs.out(QUATECH_LCR, QUATECH_LCR_OPTION_BANK);
	const u8 value = static_cast<u8>(regs.in(QUATECH_OPTION));
	regs.out(QUATECH_LCR, lcr);
	return value;
}

template <class Regs> constexpr void quatech_option_write(Regs &regs, u8 value)
{
	const u8 lcr = static_cast<u8>(regs.in(QUATECH_LCR));
	regs.out(QUATECH_LCR, QUATECH_LCR_OPTION_BANK);
	regs.out(QUATECH_OPTION, value);
	regs.out(QUATECH_LCR, lcr);
}

template <class Regs> constexpr unsigned int quatech_clock(Regs &regs)
{
	constexpr unsigned int fallback = 1843200;
	const u8 saved = quatech_option_read(regs);
	// The register is there when its two top bits read back as 00, 01,
	// 01, 10 after 00, 01, 10, 11 were written.
	constexpr u8 written[4] = {0x00, 0x40, 0x80, 0xc0};
	constexpr u8 expected[4] = {0x00, 0x40, 0x40, 0x80};
	for (unsigned int i = 0; i < 4; i++) {
		quatech_option_write(regs, static_cast<u8>((saved & 0x3f) | written[i]));
		if ((quatech_option_read(regs) & 0xc0) != expected[i]) {
			quatech_option_write(regs, saved);
			return fallback;
		}
	}
	quatech_option_write(regs, static_cast<u8>(saved & ~QUATECH_CLOCK_MASK));
	if (quatech_option_read(regs) & QUATECH_CLOCK_MASK) {
		quatech_option_write(regs, saved);
		return fallback;
	}
	quatech_option_write(regs, static_cast<u8>(saved | QUATECH_CLOCK_MASK));
	const u8 bits = quatech_option_read(regs) & QUATECH_CLOCK_MASK;
	if (!bits) {
		quatech_option_write(regs, saved);
		return fallback;
	}
	quatech_option_write(regs, static_cast<u8>((saved & ~QUATECH_CLOCK_MASK) | bits));
	switch (bits) {
	case 1:
		return 3685400;
	case 2:
		return 7372800;
	default:
		return 14745600;
	}
}
