// The zorvic core library: initialisation, the receive-ring walk, the two
// transmit buffers, the interrupt loop, statistics and the multicast hash
// of one family of Ethernet chips, for the board drivers that use it.
//
// Locking: page_lock owns the chip's register window (the page the
// command register selects) and the library's state in ei_device. The
// transmit path takes it with the device's interrupt line disabled rather
// than with interrupts off, because board copy routines can be slow;
// irqlock then tells a handler on a shared line that the chip is masked.
// The interrupt handler takes it plainly: it runs in hard-interrupt
// context, with its own line blocked.
#include "zorvic.h"

#include <varno/bitrev.h>
#include <varno/crc32.h>
#include <varno/delay.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/io.h>

static unsigned int msg_enable;
module_param(msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see varno/netdevice.h for bitmap)");

namespace {

using namespace zorvic_reg;

// Service passes of one interrupt: the loop stops before the twelfth.
constexpr int MAX_SERVICE = 12;
// Frames one receive call takes from the ring: the loop stops before the tenth.
constexpr int MAX_RX_PER_CALL = 10;
constexpr int TX_TIMEOUT_JIFFIES = 50;
constexpr int ETH_MIN_FRAME = 60;
constexpr int ETH_MAX_FRAME = 1518;

bool version_printed;

struct ei_device *ei_of(const struct net_device *dev)
{
	return static_cast<struct ei_device *>(netdev_priv(dev));
}

u8 ei_inb(const struct ei_device *ei, unsigned long port)
{
	if (ei->port_io)
		return ei->port_io->inb(ei->port_io->chip, port);
	return inb(static_cast<u16>(port));
}

void ei_outb(const struct ei_device *ei, u8 value, unsigned long port)
{
	if (ei->port_io)
		ei->port_io->outb(ei->port_io->chip, value, port);
	else
		outb(value, static_cast<u16>(port));
}

// Register access of one device, the base address added.
struct Regs {
	const struct ei_device *ei;
	unsigned long base;
	u8 in(unsigned int reg) const { return ei_inb(ei, base + reg); }
	void out(unsigned int reg, unsigned int value) const { ei_outb(ei, static_cast<u8>(value), base + reg); }
};

Regs regs_of(const struct net_device *dev)
{
	return Regs{ei_of(dev), dev->base_addr};
}

bool msg(const struct ei_device *ei, u32 bit)
{
	return ei->msg_enable & bit;
}

void set_trans_start(struct net_device *dev)
{
	netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
}

// The hash bit of one multicast address: the top six bits of the
// address's Ethernet CRC.
void make_mc_bits(unsigned char *bits, const unsigned char *addr)
{
	const u32 crc = bitrev32(crc32_le(~0U, addr, ETH_ALEN));
	bits[crc >> 29] |= static_cast<unsigned char>(1U << ((crc >> 26) & 7));
}

void do_set_multicast_list_locked(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	const Regs r = regs_of(dev);

	if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
		memset(ei->mcfilter, 0, sizeof(ei->mcfilter));
		struct netdev_hw_addr *ha;
		list_for_each_entry(ha, &dev->mc.list, list)
			make_mc_bits(ei->mcfilter, ha->addr);
	} else {
		memset(ei->mcfilter, 0xFF, sizeof(ei->mcfilter));
	}

	if (netif_running(dev))
		r.out(RXCR, E8390_RXCONFIG);
	r.out(CMD, E8390_NODMA | E8390_PAGE1);
	for (unsigned int i = 0; i < sizeof(ei->mcfilter); i++)
		r.out(MULT + i, ei->mcfilter[i]);
	r.out(CMD, E8390_NODMA | E8390_PAGE0);

	if (dev->flags & IFF_PROMISC)
		r.out(RXCR, E8390_RXCONFIG_PROMISC);
	else if ((dev->flags & IFF_ALLMULTI) || dev->mc.count)
		r.out(RXCR, E8390_RXCONFIG_MULTI);
	else
		r.out(RXCR, E8390_RXCONFIG);
}

void trigger_send_locked(struct net_device *dev, unsigned int length, int start_page)
{
	lockdep_assert_held(&ei_of(dev)->page_lock);
	const Regs r = regs_of(dev);
	r.out(CMD, E8390_NODMA | E8390_PAGE0);
	if (r.in(CMD) & E8390_TRANS) {
		netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
		return;
	}
	r.out(TCNTLO, length & 0xFF);
	r.out(TCNTHI, length >> 8);
	r.out(TPSR, static_cast<unsigned int>(start_page));
	r.out(CMD, E8390_NODMA | E8390_TRANS | E8390_START);
}

void ei_receive_locked(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	const Regs r = regs_of(dev);
	const u8 num_rx_pages = static_cast<u8>(ei->stop_page - ei->rx_start_page);

	for (int rx_pkt_count = 1; rx_pkt_count < MAX_RX_PER_CALL; rx_pkt_count++) {
		r.out(CMD, E8390_NODMA | E8390_PAGE1);
		const u8 rxing_page = r.in(CURPAG);
		r.out(CMD, E8390_NODMA | E8390_PAGE0);

		u8 this_frame = static_cast<u8>(r.in(BOUNDARY) + 1);
		if (this_frame >= ei->stop_page)
			this_frame = ei->rx_start_page;
		// The chip may read 0xFF while the ring is still being set up.
		if (msg(ei, NETIF_MSG_RX_STATUS) && this_frame != ei->current_page &&
		    (this_frame != 0x00 || rxing_page != 0xFF))
			netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->current_page);
		if (this_frame == rxing_page)
			break;

		const int current_offset = this_frame << 8;
		struct ezorvic_pkt_hdr rx_frame;
		ei->get_zorvic_hdr(dev, &rx_frame, this_frame);
		const int pkt_len = rx_frame.count - static_cast<int>(sizeof(rx_frame));
		const int pkt_stat = rx_frame.status;

		// The chip places a frame in whole pages right after the last one;
		// anything else means the ring is out of step with the chip.
		const u8 next_frame = static_cast<u8>(this_frame + 1 + (rx_frame.count >> 8));
		if (rx_frame.next != next_frame && rx_frame.next != static_cast<u8>(next_frame + 1) &&
		    rx_frame.next != static_cast<u8>(next_frame - num_rx_pages) &&
		    rx_frame.next != static_cast<u8>(next_frame + 1 - num_rx_pages)) {
			ei->current_page = rxing_page;
			r.out(BOUNDARY, static_cast<u8>(ei->current_page - 1));
			dev->stats.rx_errors++;
			continue;
		}

		if (pkt_len < ETH_MIN_FRAME || pkt_len > ETH_MAX_FRAME) {
			netdev_printk(KERN_DEBUG, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.count,
				      rx_frame.status, rx_frame.next);
			dev->stats.rx_errors++;
			dev->stats.rx_length_errors++;
		} else if ((pkt_stat & 0x0F) == ENRSR_RXOK) {
			struct sk_buff *skb = __netdev_alloc_skb(dev, static_cast<unsigned int>(pkt_len) + 2, GFP_ATOMIC);
			if (!skb) {
				if (msg(ei, NETIF_MSG_RX_ERR))
					netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
				dev->stats.rx_dropped++;
				break;
			}
			// Two bytes in front align the network header after the
			// 14-byte Ethernet header.
			skb_reserve(skb, 2);
			skb_put(skb, static_cast<unsigned int>(pkt_len));
			ei->block_input(dev, pkt_len, skb, current_offset + static_cast<int>(sizeof(rx_frame)));
			skb->protocol = eth_type_trans(skb, dev);
			netif_rx(skb);
			dev->stats.rx_packets++;
			dev->stats.rx_bytes += static_cast<unsigned long>(pkt_len);
			if (pkt_stat & ENRSR_PHY)
				dev->stats.multicast++;
		} else {
			if (msg(ei, NETIF_MSG_RX_ERR))
				netdev_printk(KERN_DEBUG, dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n",
					      rx_frame.status, rx_frame.next, rx_frame.count);
			dev->stats.rx_errors++;
			if (pkt_stat & ENRSR_FO)
				dev->stats.rx_fifo_errors++;
		}

		u8 next = rx_frame.next;
		if (next >= ei->stop_page) {
			netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
			next = ei->rx_start_page;
		}
		ei->current_page = next;
		r.out(BOUNDARY, static_cast<u8>(next - 1));
	}
	r.out(ISR, ENISR_RX | ENISR_RX_ERR);
}

// The ring filled up: stop the chip, empty the ring, and start again,
// sending once more what the stop may have cut short.
void ei_rx_overrun_locked(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	const Regs r = regs_of(dev);

	const bool was_txing = r.in(CMD) & E8390_TRANS;
	r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);
	if (msg(ei, NETIF_MSG_RX_ERR))
		netdev_printk(KERN_DEBUG, dev, "Receiver overrun\n");
	dev->stats.rx_over_errors++;

	// The chip finishes the frame it is receiving before it stops.
	mdelay(10);
	r.out(RCNTLO, 0);
	r.out(RCNTHI, 0);

	bool must_resend = false;
	if (was_txing)
		must_resend = !(r.in(ISR) & (ENISR_TX | ENISR_TX_ERR));

	// Loopback keeps the chip from receiving while the ring is emptied.
	r.out(TXCR, E8390_TXOFF);
	r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
	ei_receive_locked(dev);
	r.out(ISR, ENISR_OVER);
	r.out(TXCR, E8390_TXCONFIG);
	if (must_resend)
		r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_START | E8390_TRANS);
}

void ei_tx_intr_locked(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	const Regs r = regs_of(dev);
	const u8 status = r.in(TSR);

	r.out(ISR, ENISR_TX);
	ei->txqueue--;

	if (ei->tx1 < 0) {
		if (ei->lasttx != 1 && ei->lasttx != -1)
			netdev_err(dev, "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
		ei->tx1 = 0;
		if (ei->tx2 > 0) {
			ei->txing = 1;
			trigger_send_locked(dev, static_cast<unsigned int>(ei->tx2), ei->tx_start_page + TX_PAGES_PER_BUFFER);
			set_trans_start(dev);
			ei->tx2 = -1;
			ei->lasttx = 2;
		} else {
			ei->lasttx = 20;
			ei->txing = 0;
		}
	} else if (ei->tx2 < 0) {
		if (ei->lasttx != 2 && ei->lasttx != -2)
			netdev_err(dev, "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
		ei->tx2 = 0;
		if (ei->tx1 > 0) {
			ei->txing = 1;
			trigger_send_locked(dev, static_cast<unsigned int>(ei->tx1), ei->tx_start_page);
			set_trans_start(dev);
			ei->tx1 = -1;
			ei->lasttx = 1;
		} else {
			ei->lasttx = 10;
			ei->txing = 0;
		}
	}

	if (status & ENTSR_COL)
		dev->stats.collisions++;
	if (status & ENTSR_PTX) {
		dev->stats.tx_packets++;
	} else {
		dev->stats.tx_errors++;
		if (status & ENTSR_ABT) {
			dev->stats.tx_aborted_errors++;
			dev->stats.collisions += 16;
		}
		if (status & ENTSR_CRS)
			dev->stats.tx_carrier_errors++;
		if (status & ENTSR_FU)
			dev->stats.tx_fifo_errors++;
		if (status & ENTSR_CDH)
			dev->stats.tx_heartbeat_errors++;
		if (status & ENTSR_OWC)
			dev->stats.tx_window_errors++;
	}
	netif_wake_queue(dev);
}

void ei_tx_err_locked(struct net_device *dev)
{
	lockdep_assert_held(&ei_of(dev)->page_lock);
	const Regs r = regs_of(dev);
	const u8 txsr = r.in(TSR);
	const bool tx_was_aborted = txsr & (ENTSR_ABT | ENTSR_FU);

	r.out(ISR, ENISR_TX_ERR);
	// An aborted or underrun frame is finished with: the buffer is free.
	if (tx_was_aborted) {
		ei_tx_intr_locked(dev);
		return;
	}
	dev->stats.tx_errors++;
	if (txsr & ENTSR_CRS)
		dev->stats.tx_carrier_errors++;
	if (txsr & ENTSR_CDH)
		dev->stats.tx_heartbeat_errors++;
	if (txsr & ENTSR_OWC)
		dev->stats.tx_window_errors++;
}

void add_counters_locked(struct net_device *dev)
{
	lockdep_assert_held(&ei_of(dev)->page_lock);
	const Regs r = regs_of(dev);
	dev->stats.rx_frame_errors += r.in(COUNTER0);
	dev->stats.rx_crc_errors += r.in(COUNTER1);
	dev->stats.rx_missed_errors += r.in(COUNTER2);
}

irqreturn_t __ei_interrupt(int, void *dev_id)
{
	struct net_device *dev = static_cast<struct net_device *>(dev_id);
	struct ei_device *ei = ei_of(dev);
	const Regs r = regs_of(dev);

	SpinLockGuard guard(ei->page_lock);
	if (ei->irqlock) {
		// The transmit path has the chip masked; on a shared line this
		// interrupt may well be another device's.
		netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", r.in(ISR), r.in(IMR));
		return IRQ_NONE;
	}

	r.out(CMD, E8390_NODMA | E8390_PAGE0);
	if (msg(ei, NETIF_MSG_INTR))
		netdev_printk(KERN_DEBUG, dev, "interrupt(isr=%#2.2x)\n", r.in(ISR));

	int nr_serviced = 0;
	u8 interrupts;
	while ((interrupts = r.in(ISR)) != 0 && ++nr_serviced < MAX_SERVICE) {
		if (!netif_running(dev)) {
			netdev_warn(dev, "interrupt from stopped card\n");
			r.out(ISR, interrupts);
			interrupts = 0;
			break;
		}
		if (interrupts & ENISR_OVER)
			ei_rx_overrun_locked(dev);
		else if (interrupts & (ENISR_RX | ENISR_RX_ERR))
			ei_receive_locked(dev);
		if (interrupts & ENISR_TX)
			ei_tx_intr_locked(dev);
		else if (interrupts & ENISR_TX_ERR)
			ei_tx_err_locked(dev);
		if (interrupts & ENISR_COUNTERS) {
			add_counters_locked(dev);
			r.out(ISR, ENISR_COUNTERS);
		}
		if (interrupts & ENISR_RDC)
			r.out(ISR, ENISR_RDC);
		r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
	}

	// Work left after the last pass is acknowledged whatever the message
	// level: a cause left standing would keep the line asserted and the
	// handler running without end.
	if (interrupts) {
		r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
		// 0xFF: the card is gone, which is not too much work.
		if (msg(ei, NETIF_MSG_INTR) && interrupts != 0xFF)
			netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
		r.out(ISR, ENISR_ALL);
	}
	return nr_serviced > 0 ? IRQ_HANDLED : IRQ_NONE;
}

// Fills the free transmit buffer with the frame and starts it when the
// transmitter is idle. False: both buffers are taken.
bool ei_queue_frame_locked(struct net_device *dev, const unsigned char *data, int send_length)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	int output_page;
	if (ei->tx1 == 0) {
		output_page = ei->tx_start_page;
		ei->tx1 = static_cast<short>(send_length);
		if (msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx2 > 0)
			netdev_printk(KERN_DEBUG, dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2,
				      ei->lasttx, ei->txing);
	} else if (ei->tx2 == 0) {
		output_page = ei->tx_start_page + TX_PAGES_PER_BUFFER;
		ei->tx2 = static_cast<short>(send_length);
		if (msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx1 > 0)
			netdev_printk(KERN_DEBUG, dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1,
				      ei->lasttx, ei->txing);
	} else {
		if (msg(ei, NETIF_MSG_TX_ERR))
			netdev_printk(KERN_DEBUG, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2,
				      ei->lasttx);
		ei->irqlock = 0;
		netif_stop_queue(dev);
		regs_of(dev).out(IMR, ENISR_ALL);
		return false;
	}

	ei->block_output(dev, send_length, data, output_page);

	if (!ei->txing) {
		ei->txing = 1;
		trigger_send_locked(dev, static_cast<unsigned int>(send_length), output_page);
		if (output_page == ei->tx_start_page) {
			ei->tx1 = -1;
			ei->lasttx = -1;
		} else {
			ei->tx2 = -1;
			ei->lasttx = -2;
		}
	} else {
		ei->txqueue++;
	}

	if (ei->tx1 && ei->tx2)
		netif_stop_queue(dev);
	else
		netif_start_queue(dev);

	ei->irqlock = 0;
	regs_of(dev).out(IMR, ENISR_ALL);
	return true;
}

void __NSzorvic_init(struct net_device *dev, int startp)
{
	struct ei_device *ei = ei_of(dev);
	lockdep_assert_held(&ei->page_lock);
	const Regs r = regs_of(dev);
	const u8 endcfg = !ei->word16 ? ENDCFG_BYTE : ei->bigendian ? ENDCFG_WORD_BIGENDIAN : ENDCFG_WORD;

	r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);
	r.out(DCFG, endcfg);
	r.out(RCNTLO, 0);
	r.out(RCNTHI, 0);
	r.out(RXCR, E8390_RXOFF);
	r.out(TXCR, E8390_TXOFF);
	r.out(TPSR, ei->tx_start_page);
	ei->tx1 = ei->tx2 = 0;
	r.out(STARTPG, ei->rx_start_page);
	r.out(BOUNDARY, static_cast<u8>(ei->stop_page - 1));
	ei->current_page = ei->rx_start_page;
	r.out(STOPPG, ei->stop_page);
	r.out(ISR, 0xFF);
	r.out(IMR, 0x00);

	r.out(CMD, E8390_NODMA | E8390_PAGE1 | E8390_STOP);
	for (unsigned int i = 0; i < ETH_ALEN; i++) {
		r.out(PHYS + i, dev->dev_addr[i]);
		if (msg(ei, NETIF_MSG_PROBE) && r.in(PHYS + i) != dev->dev_addr[i])
			netdev_err(dev, "Hw. address read/write mismap %d\n", i);
	}
	r.out(CURPAG, ei->rx_start_page);
	r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);

	ei->tx1 = ei->tx2 = 0;
	ei->txing = 0;

	if (startp) {
		r.out(ISR, 0xFF);
		r.out(IMR, ENISR_ALL);
		r.out(CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
		r.out(TXCR, E8390_TXCONFIG);
		r.out(RXCR, E8390_RXCONFIG);
		do_set_multicast_list_locked(dev);
	}
}

void ethdev_setup(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	if ((msg_enable & NETIF_MSG_DRV) && !version_printed) {
		version_printed = true;
		pr_info("zorvic: core library for page-buffer Ethernet chips\n");
	}
	ether_setup(dev);
	spin_lock_init(&ei->page_lock);
}

} // namespace

extern "C" {

void NSzorvic_init(struct net_device *dev, int startp)
{
	__NSzorvic_init(dev, startp);
}
EXPORT_SYMBOL(NSzorvic_init);

int ei_open(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = TX_TIMEOUT_JIFFIES;
	{
		SpinLockIrqSaveGuard guard(ei->page_lock);
		__NSzorvic_init(dev, 1);
		netif_start_queue(dev);
	}
	ei->irqlock = 0;
	return 0;
}
EXPORT_SYMBOL(ei_open);

int ei_close(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	{
		SpinLockIrqSaveGuard guard(ei->page_lock);
		__NSzorvic_init(dev, 0);
	}
	netif_stop_queue(dev);
	return 0;
}
EXPORT_SYMBOL(ei_close);

netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	int send_length = static_cast<int>(skb->len);
	const unsigned char *data = skb->data;
	// Short frames go out padded with zeros, never with stale buffer bytes.
	unsigned char padded[ETH_MIN_FRAME];
	if (skb->len < ETH_MIN_FRAME) {
		memset(padded, 0, sizeof(padded));
		memcpy(padded, skb->data, skb->len);
		send_length = ETH_MIN_FRAME;
		data = padded;
	}

	{
		SpinLockIrqSaveGuard guard(ei->page_lock);
		regs_of(dev).out(IMR, 0x00);
	}
	// The copy to the card may be slow: hold off only this device's line,
	// not every interrupt.
	disable_irq_nosync(static_cast<unsigned int>(dev->irq));
	bool queued;
	{
		SpinLockGuard guard(ei->page_lock);
		ei->irqlock = 1;
		queued = ei_queue_frame_locked(dev, data, send_length);
	}
	enable_irq(static_cast<unsigned int>(dev->irq));
	if (!queued) {
		dev->stats.tx_errors++;
		return NETDEV_TX_BUSY;
	}
	set_trans_start(dev);
	dev_consume_skb_any(skb);
	dev->stats.tx_bytes += static_cast<unsigned long>(send_length);
	return NETDEV_TX_OK;
}
EXPORT_SYMBOL(ei_start_xmit);

irqreturn_t ei_interrupt(int irq, void *dev_id)
{
	return __ei_interrupt(irq, dev_id);
}
EXPORT_SYMBOL(ei_interrupt);

void ei_tx_timeout(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	const Regs r = regs_of(dev);
	dev->stats.tx_errors++;

	u8 txsr, isr;
	{
		SpinLockIrqSaveGuard guard(ei->page_lock);
		txsr = r.in(TSR);
		isr = r.in(ISR);
	}
	netdev_printk(KERN_DEBUG, dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
		      (txsr & ENTSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", txsr, isr,
		      static_cast<int>(jiffies - dev_trans_start(dev)));
	// Nothing ever went out and nothing is pending: try the other transceiver.
	if (!isr && !dev->stats.tx_packets)
		ei->interface_num ^= 1;

	disable_irq_nosync(static_cast<unsigned int>(dev->irq));
	{
		SpinLockGuard guard(ei->page_lock);
		ei->reset_zorvic(dev);
		__NSzorvic_init(dev, 1);
	}
	enable_irq(static_cast<unsigned int>(dev->irq));
	netif_wake_queue(dev);
}
EXPORT_SYMBOL(ei_tx_timeout);

struct net_device_stats *ei_get_stats(struct net_device *dev)
{
	struct ei_device *ei = ei_of(dev);
	if (!netif_running(dev))
		return &dev->stats;
	SpinLockIrqSaveGuard guard(ei->page_lock);
	add_counters_locked(dev);
	return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

void ei_set_multicast_list(struct net_device *dev)
{
	SpinLockIrqSaveGuard guard(ei_of(dev)->page_lock);
	do_set_multicast_list_locked(dev);
}
EXPORT_SYMBOL(ei_set_multicast_list);

void ei_poll(struct net_device *dev)
{
	disable_irq(static_cast<unsigned int>(dev->irq));
	ei_interrupt(dev->irq, dev);
	enable_irq(static_cast<unsigned int>(dev->irq));
}
EXPORT_SYMBOL(ei_poll);

const struct net_device_ops ei_netdev_ops = {
	.ndo_open = ei_open,
	.ndo_stop = ei_close,
	.ndo_start_xmit = ei_start_xmit,
	.ndo_set_rx_mode = ei_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_tx_timeout = ei_tx_timeout,
	.ndo_get_stats = ei_get_stats,
	.ndo_poll_controller = ei_poll,
};
EXPORT_SYMBOL(ei_netdev_ops);

struct net_device *__alloc_ei_netdev(int size)
{
	struct net_device *dev =
		alloc_netdev_mqs(static_cast<int>(sizeof(struct ei_device)) + size, "eth%d", ethdev_setup, 1, 1);
	if (dev)
		dev->netdev_ops = &ei_netdev_ops;
	return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

} // extern "C"

// The library keeps no state of its own beyond the banner flag.
static int __init zorvic_module_init(void)
{
	return 0;
}

[[maybe_unused]] static void zorvic_module_exit(void)
{
}

module_init(zorvic_module_init);
module_exit(zorvic_module_exit);
