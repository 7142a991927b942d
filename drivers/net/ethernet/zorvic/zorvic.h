// The zorvic core library: chip-level logic shared by the board drivers
// of one family of Ethernet chips. The chip keeps received frames in a
// ring of 256-byte pages of card memory and sends from two transmit
// buffers in the same memory; its registers sit behind port I/O in three
// pages selected through the command register.
//
// A board driver allocates its device with alloc_ei_netdev(), fills the
// four board callbacks and the page layout of its card memory, requests
// its interrupt with ei_interrupt as handler and registers the device;
// the library does the rest.
#pragma once

#include <varno/interrupt.h>
#include <varno/netdevice.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct net_device;
struct sk_buff;

// The header the chip writes in front of every received frame in card
// memory.
struct ezorvic_pkt_hdr {
	u8 status; // receive status (ENRSR_*)
	u8 next;   // page of the next frame
	u16 count; // length of the frame, this header included
};
static_assert(sizeof(struct ezorvic_pkt_hdr) == 4);
static_assert(__builtin_offsetof(struct ezorvic_pkt_hdr, status) == 0);
static_assert(__builtin_offsetof(struct ezorvic_pkt_hdr, next) == 1);
static_assert(__builtin_offsetof(struct ezorvic_pkt_hdr, count) == 2);

// Port I/O of one chip. The library reaches the registers through it
// when a board sets one (a board whose chip is simulated, or a test);
// without one it uses the processor's port instructions.
struct zorvic_port_io {
	u8 (*inb)(void *chip, unsigned long port);
	void (*outb)(void *chip, u8 value, unsigned long port);
	void *chip;
};

// The library's state of one device, at the start of the device's
// private area; the board's own state follows it.
struct ei_device {
	const char *name; // shown in error messages
	// Board callbacks, all four set by the board.
	void (*reset_zorvic)(struct net_device *dev);
	void (*get_zorvic_hdr)(struct net_device *dev, struct ezorvic_pkt_hdr *hdr, int ring_page);
	void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
	void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
	unsigned long rmem_start; // board use
	unsigned long rmem_end;   // board use
	void *mem;                // board use

	// Everything below is under page_lock.
	unsigned char mcfilter[8]; // the 64-bit multicast hash
	unsigned char open : 1;
	unsigned char word16 : 1;    // 16-bit data path
	unsigned char bigendian : 1;
	unsigned char txing : 1;     // a transmission is in progress
	unsigned char irqlock : 1;   // the transmit path has masked the chip's interrupts
	unsigned char dmaing : 1;
	unsigned char tx_start_page, rx_start_page, stop_page;
	unsigned char current_page;  // where the next received frame is read
	unsigned char interface_num; // transceiver selector, toggled on a suspected cable fault
	unsigned char txqueue;       // transmissions queued
	// Transmit buffers: 0 free, > 0 length of a frame waiting, -1 being sent.
	short tx1, tx2;
	// The buffer started last: -1/-2 by the transmit path, 1/2 by the
	// interrupt path, 10/20 when buffer 1/2 finished and none waits.
	short lasttx;
	unsigned char reg0, reg5, saved_irq; // board use
	u32 *reg_offset;                     // board use
	spinlock_t page_lock;                // owns the register window and the fields above
	unsigned long priv;                  // board use
	u32 msg_enable;                      // NETIF_MSG_* bits, set by the board
	// Where the registers are reached; null: the processor's ports.
	const struct zorvic_port_io *port_io;
};

// Register offsets from the device's base address. The command register
// is at offset 0 in every page.
namespace zorvic_reg {
constexpr unsigned int CMD = 0x00;
// Page 0.
constexpr unsigned int STARTPG = 0x01;  // write: first page of the receive ring
constexpr unsigned int STOPPG = 0x02;   // write: page after the ring
constexpr unsigned int BOUNDARY = 0x03; // the last page read
constexpr unsigned int TPSR = 0x04;     // write: transmit start page
constexpr unsigned int TSR = 0x04;      // read: transmit status
constexpr unsigned int TCNTLO = 0x05;   // write: transmit byte count
constexpr unsigned int TCNTHI = 0x06;
constexpr unsigned int ISR = 0x07;      // interrupt status, 1s acknowledge
constexpr unsigned int RCNTLO = 0x0A;   // remote byte count
constexpr unsigned int RCNTHI = 0x0B;
constexpr unsigned int RXCR = 0x0C;     // write: receive configuration
constexpr unsigned int TXCR = 0x0D;     // write: transmit configuration
constexpr unsigned int COUNTER0 = 0x0D; // read: frame-alignment errors
constexpr unsigned int DCFG = 0x0E;     // write: data configuration
constexpr unsigned int COUNTER1 = 0x0E; // read: CRC errors
constexpr unsigned int IMR = 0x0F;      // write: interrupt mask
constexpr unsigned int COUNTER2 = 0x0F; // read: missed frames
// Page 1.
constexpr unsigned int PHYS = 0x01;   // 6 bytes of station address
constexpr unsigned int CURPAG = 0x07; // where the chip writes the next frame
constexpr unsigned int MULT = 0x08;   // 8 bytes of multicast hash
constexpr unsigned int COUNT = 0x10;  // registers in a page
} // namespace zorvic_reg

// Command register bits.
enum : u8 {
	E8390_STOP = 0x01,
	E8390_START = 0x02,
	E8390_TRANS = 0x04, // reads back set while a transmission runs
	E8390_RREAD = 0x08,
	E8390_RWRITE = 0x10,
	E8390_NODMA = 0x20,
	E8390_PAGE0 = 0x00,
	E8390_PAGE1 = 0x40,
	E8390_PAGE2 = 0x80,
	E8390_PAGE_MASK = 0xC0,
};

// Interrupt status and mask bits.
enum : u8 {
	ENISR_RX = 0x01,
	ENISR_TX = 0x02,
	ENISR_RX_ERR = 0x04,
	ENISR_TX_ERR = 0x08,
	ENISR_OVER = 0x10,
	ENISR_COUNTERS = 0x20,
	ENISR_RDC = 0x40,
	ENISR_RESET = 0x80,
	ENISR_ALL = 0x3F,
};

// Receive status.
enum : u8 {
	ENRSR_RXOK = 0x01,
	ENRSR_FO = 0x08,
	ENRSR_PHY = 0x20, // address match, counted as multicast
};

// Transmit status.
enum : u8 {
	ENTSR_PTX = 0x01,
	ENTSR_COL = 0x04,
	ENTSR_ABT = 0x08,
	ENTSR_CRS = 0x10,
	ENTSR_FU = 0x20,
	ENTSR_CDH = 0x40,
	ENTSR_OWC = 0x80,
};

// Receive, transmit and data configuration values.
enum : u8 {
	E8390_RXCONFIG = 0x04,   // accept broadcast
	E8390_RXCONFIG_MULTI = 0x0C,
	E8390_RXCONFIG_PROMISC = 0x1C,
	E8390_RXOFF = 0x20,      // monitor: receive nothing into the ring
	E8390_TXCONFIG = 0x00,
	E8390_TXOFF = 0x02,      // internal loopback
	ENDCFG_BYTE = 0x48,
	ENDCFG_WORD = 0x49,
	ENDCFG_WORD_BIGENDIAN = 0x4B,
};

// Pages of one transmit buffer: room for the longest frame.
constexpr unsigned int TX_PAGES_PER_BUFFER = 6;

extern "C" {
struct net_device *__alloc_ei_netdev(int size);
extern const struct net_device_ops ei_netdev_ops;
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
void ei_tx_timeout(struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_poll(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);
void NSzorvic_init(struct net_device *dev, int startp);
}

static inline struct net_device *alloc_ei_netdev(void)
{
	return __alloc_ei_netdev(0);
}
