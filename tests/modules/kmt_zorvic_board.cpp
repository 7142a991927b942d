// Test module: a stand-in board for the zorvic library, for tests only and
// not part of the system. No emulated machine here has a zorvic chip, so
// this board drives a simulated one (zorvic_sim.h) through the library's
// port-I/O seam, reserves ports nothing on the test machine decodes,
// raises the chip's interrupt on a line of its own, and copies frames in
// and out of the simulated card memory as a shared-memory board would.
//
// The "control" parameter runs one test step per write and reports the
// chip, the wire and what reached the stack when read:
//   send LEN [mc]        a frame of LEN bytes to the board's own address
//                        (or to the multicast address) straight to the
//                        driver's transmit entry
//   hold 0|1             keep a started transmission in progress
//   finish               end a held transmission
//   txstatus HEX         transmit status of the next transmissions
//   inject N LEN         N frames of LEN bytes arrive from the wire
//   plant STATUS DELTA COUNT
//                        a hand-made ring header at the chip's current
//                        page whose next page is current + DELTA
//   stuck CAUSES RETURNS acknowledged causes come back RETURNS times
//   counters A B C       the error counters grow and raise their cause
//   multicast            adds the multicast address to the device
// After each step the interrupt is delivered while the chip asserts it.
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/ioport.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/byteorder.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "zorvic_sim.h"

namespace {

constexpr unsigned long BOARD_PORT = 0x300;
constexpr unsigned long BOARD_PORTS = 0x20;
constexpr const char *BOARD_NAME = "zorvic-sim";
constexpr u8 STATION[ETH_ALEN] = {0x02, 0x00, 0x5A, 0x00, 0x00, 0x01};
// A group no protocol joins by itself (224.0.0.118 on Ethernet).
constexpr u8 MULTICAST[ETH_ALEN] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x76};
constexpr int MAX_DELIVERIES = 64;
constexpr int MAX_BATCHES = 8;

// One board: everything below but the chip is under the control
// parameter's lock (param_lock); the chip is under the library's page_lock.
struct Board {
	ZorvicSim sim;
	struct zorvic_port_io io;
	struct net_device *dev;
	int irq;
	bool region_taken;
	unsigned int handler_calls;
	bool last_xmit_busy;
	bool last_padding_zero;
	// Frames delivered at each acknowledgement of "received", as the
	// library reported them: where each receive call ended.
	unsigned long batches[MAX_BATCHES];
	int batch_count;
	// The tap on the device: frames the stack received, and whether the
	// last one equals the last frame the chip sent.
	unsigned int tapped;
	unsigned int tap_length;
	bool tap_matches;
	// The hash bits set before the "multicast" step's own address was
	// added (-1: no such step): the filter also holds the groups the
	// stack joined for itself (IPv6's all-nodes group, whatever the
	// device's IPv6 setting).
	int mc_bits_before;
};

constinit Board board{};

struct ei_device *ei_of(struct net_device *dev)
{
	return static_cast<struct ei_device *>(netdev_priv(dev));
}

u8 port_in(void *, unsigned long port)
{
	return board.sim.read(static_cast<unsigned int>(port - BOARD_PORT));
}

void port_out(void *, u8 value, unsigned long port)
{
	const unsigned int reg = static_cast<unsigned int>(port - BOARD_PORT);
	if (reg == zorvic_reg::ISR && value == (ENISR_RX | ENISR_RX_ERR) && board.batch_count < MAX_BATCHES &&
	    (board.sim.read(zorvic_reg::CMD) & E8390_PAGE_MASK) == E8390_PAGE0)
		board.batches[board.batch_count++] = board.dev->stats.rx_packets;
	board.sim.write(reg, value);
}

void reset_chip(struct net_device *)
{
	board.sim.reset();
}

void get_header(struct net_device *, struct ezorvic_pkt_hdr *hdr, int page)
{
	const unsigned int address = static_cast<unsigned int>(page) * 256;
	hdr->status = board.sim.memory_at(address);
	hdr->next = board.sim.memory_at(address + 1);
	hdr->count = static_cast<u16>(board.sim.memory_at(address + 2) | (board.sim.memory_at(address + 3) << 8));
}

void block_output(struct net_device *, int count, const unsigned char *buf, int start_page)
{
	for (int i = 0; i < count; i++)
		board.sim.set_memory_at(static_cast<unsigned int>(start_page * 256 + i), buf[i]);
}

// A frame that runs past the ring's end continues at its start.
void block_input(struct net_device *, int count, struct sk_buff *skb, int ring_offset)
{
	unsigned int address = static_cast<unsigned int>(ring_offset);
	for (int i = 0; i < count; i++) {
		if (address >= ZorvicSim::STOP_PAGE * 256u)
			address = ZorvicSim::RX_START_PAGE * 256u;
		skb->data[i] = board.sim.memory_at(address++);
	}
}

int tap_receive(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	const unsigned char *frame = skb_mac_header(skb);
	const unsigned int length = skb->len + static_cast<unsigned int>(skb->data - frame);
	board.tap_length = length;
	board.tap_matches = length == board.sim.last_sent_length && !memcmp(frame, board.sim.last_sent, length);
	board.tapped++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

struct packet_type tap = {
	.type = htons(ETH_P_ALL),
	.func = tap_receive,
};

// The chip's line is level-triggered: the handler runs while the chip
// asserts it, as the interrupt controller would make it.
void deliver_interrupts()
{
	for (int i = 0; i < MAX_DELIVERIES; i++) {
		{
			SpinLockIrqSaveGuard guard(ei_of(board.dev)->page_lock);
			if (!board.sim.irq_asserted())
				return;
		}
		IrqSaveGuard irqs_off;
		generic_handle_irq(static_cast<unsigned int>(board.irq));
		board.handler_calls++;
	}
}

int send_frame(unsigned int length, bool multicast)
{
	if (length < static_cast<unsigned int>(ETH_HLEN) || length > ZorvicSim::MAX_FRAME)
		return -EINVAL;
	struct sk_buff *skb = alloc_skb(length, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	u8 *frame = skb_put(skb, length);
	memcpy(frame, multicast ? MULTICAST : STATION, ETH_ALEN);
	memcpy(frame + ETH_ALEN, STATION, ETH_ALEN);
	frame[12] = 0x08;
	frame[13] = 0x00;
	for (unsigned int i = ETH_HLEN; i < length; i++)
		frame[i] = static_cast<u8>(0xA5 + i);
	board.last_xmit_busy = ei_start_xmit(skb, board.dev) == NETDEV_TX_BUSY;
	if (board.last_xmit_busy) {
		kfree_skb(skb);
		return 0;
	}
	bool zero = true;
	for (unsigned int i = length; i < board.sim.last_sent_length; i++)
		zero = zero && board.sim.last_sent[i] == 0;
	board.last_padding_zero = zero;
	return 0;
}

// The bits set in the chip's multicast hash; page_lock is held.
int hash_bits_locked()
{
	int bits = 0;
	for (int i = 0; i < 64; i++)
		bits += (board.sim.hash()[i / 8] >> (i % 8)) & 1;
	return bits;
}

void inject_frames(unsigned int count, unsigned int length)
{
	// Serialised by the parameter lock, like every step.
	static u8 frame[ZorvicSim::MAX_FRAME];
	memset(frame, 0, sizeof(frame));
	memcpy(frame, STATION, ETH_ALEN);
	memcpy(frame + ETH_ALEN, STATION, ETH_ALEN);
	frame[12] = 0x08;
	SpinLockIrqSaveGuard guard(ei_of(board.dev)->page_lock);
	for (unsigned int i = 0; i < count; i++)
		board.sim.receive(frame, length);
}

int run_step(const char *text)
{
	char word[16];
	unsigned int a = 0, b = 0, c = 0;
	int delta = 0;
	const int n = sscanf(text, "%15s", word);
	if (n != 1)
		return -EINVAL;
	spinlock_t &page_lock = ei_of(board.dev)->page_lock;
	board.batch_count = 0;
	if (!strcmp(word, "send")) {
		char kind[4] = "";
		if (sscanf(text, "%*s %u %3s", &a, kind) < 1)
			return -EINVAL;
		const int err = send_frame(a, !strcmp(kind, "mc"));
		if (err)
			return err;
	} else if (!strcmp(word, "hold") && sscanf(text, "%*s %u", &a) == 1) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.hold_transmitter = a;
	} else if (!strcmp(word, "finish")) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.finish_transmission();
	} else if (!strcmp(word, "txstatus") && sscanf(text, "%*s %x", &a) == 1) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.transmit_status = static_cast<u8>(a);
	} else if (!strcmp(word, "inject") && sscanf(text, "%*s %u %u", &a, &b) == 2) {
		if (a > 64 || b < static_cast<unsigned int>(ETH_HLEN) || b > static_cast<unsigned int>(ETH_FRAME_LEN))
			return -EINVAL;
		inject_frames(a, b);
	} else if (!strcmp(word, "plant") && sscanf(text, "%*s %x %d %u", &a, &delta, &b) == 3) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.plant_header(static_cast<u8>(a), static_cast<u8>(board.sim.current_page() + delta),
				       static_cast<u16>(b));
	} else if (!strcmp(word, "stuck") && sscanf(text, "%*s %x %u", &a, &b) == 2) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.stuck_causes = static_cast<u8>(a);
		board.sim.stuck_returns = b;
	} else if (!strcmp(word, "counters") && sscanf(text, "%*s %u %u %u", &a, &b, &c) == 3) {
		SpinLockIrqSaveGuard guard(page_lock);
		board.sim.add_counters(static_cast<u8>(a), static_cast<u8>(b), static_cast<u8>(c));
	} else if (!strcmp(word, "multicast")) {
		{
			SpinLockIrqSaveGuard guard(page_lock);
			board.mc_bits_before = hash_bits_locked();
		}
		const int err = dev_mc_add(board.dev, MULTICAST);
		if (err)
			return err;
	} else {
		return -EINVAL;
	}
	deliver_interrupts();
	return 0;
}

int control_set(const char *val, const struct kernel_param *)
{
	if (!val || !board.dev)
		return -EINVAL;
	return run_step(val);
}

int control_get(char *buffer, const struct kernel_param *)
{
	if (!board.dev)
		return 0;
	u8 isr, imr, rcr;
	bool ring_empty;
	int hash_bits = 0;
	{
		SpinLockIrqSaveGuard guard(ei_of(board.dev)->page_lock);
		isr = board.sim.isr();
		imr = board.sim.imr();
		rcr = board.sim.rcr();
		ring_empty = board.sim.ring_empty();
		hash_bits = hash_bits_locked();
	}
	char batches[8 * MAX_BATCHES] = "-";
	int at = 0;
	for (int i = 0; i < board.batch_count; i++)
		at += snprintf(batches + at, sizeof(batches) - static_cast<size_t>(at), "%s%lu", i ? "," : "",
			       board.batches[i]);
	return snprintf(buffer, 4096,
			"dev=%s irq=%d sent=%u last_len=%u padding_zero=%d xmit=%s handler_calls=%u tapped=%u "
			"tap_len=%u tap_match=%d isr=%02x imr=%02x rcr=%02x hash_bits=%d hash_bits_added=%d ring_empty=%d "
			"batches=%s\n",
			board.dev->name, board.irq, board.sim.frames_sent, board.sim.last_sent_length,
			board.last_padding_zero, board.last_xmit_busy ? "busy" : "ok", board.handler_calls, board.tapped,
			board.tap_length, board.tap_matches, isr, imr, rcr, hash_bits, hash_bits - board.mc_bits_before, ring_empty,
			batches);
}

const struct kernel_param_ops control_ops = {
	.set = control_set,
	.get = control_get,
};

void board_teardown()
{
	if (board.dev && board.dev->reg_state == NETREG_REGISTERED)
		unregister_netdev(board.dev);
	if (board.irq > 0) {
		free_irq(static_cast<unsigned int>(board.irq), board.dev);
		irq_free_descs(static_cast<unsigned int>(board.irq), 1);
	}
	if (board.region_taken)
		release_region(BOARD_PORT, BOARD_PORTS);
	if (board.dev)
		free_netdev(board.dev);
	board.dev = nullptr;
	board.irq = 0;
	board.region_taken = false;
}

} // namespace

module_param_cb(control, &control_ops, nullptr, 0600);

static int __init kmt_zorvic_board_init(void)
{
	if (!request_region(BOARD_PORT, BOARD_PORTS, BOARD_NAME))
		return -EBUSY;
	board.region_taken = true;

	struct net_device *dev = alloc_ei_netdev();
	if (!dev) {
		board_teardown();
		return -ENOMEM;
	}
	board.dev = dev;
	struct ei_device *ei = ei_of(dev);
	board.io = {port_in, port_out, nullptr};
	ei->port_io = &board.io;
	ei->name = BOARD_NAME;
	ei->reset_zorvic = reset_chip;
	ei->get_zorvic_hdr = get_header;
	ei->block_output = block_output;
	ei->block_input = block_input;
	ei->tx_start_page = ZorvicSim::TX_START_PAGE;
	ei->rx_start_page = ZorvicSim::RX_START_PAGE;
	ei->stop_page = ZorvicSim::STOP_PAGE;
	dev->base_addr = BOARD_PORT;
	memcpy(dev->dev_addr, STATION, ETH_ALEN);
	// Tests hold the transmitter busy between steps for as long as a
	// loaded machine takes to run them: the transmit watchdog must not
	// reset the chip meanwhile.
	dev->watchdog_timeo = 600 * HZ;

	const int irq = irq_alloc_desc(0);
	if (irq < 0) {
		board_teardown();
		return irq;
	}
	irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
	int err = request_irq(static_cast<unsigned int>(irq), ei_interrupt, 0, BOARD_NAME, dev);
	if (err) {
		irq_free_descs(static_cast<unsigned int>(irq), 1);
		board_teardown();
		return err;
	}
	board.irq = irq;
	dev->irq = irq;
	{
		SpinLockIrqSaveGuard guard(ei->page_lock);
		NSzorvic_init(dev, 0);
	}
	err = register_netdev(dev);
	if (err) {
		board_teardown();
		return err;
	}
	tap.dev = dev;
	dev_add_pack(&tap);
	printk(KERN_INFO "kmt_zorvic_board: %s on ports %#lx, interrupt %d\n", dev->name, BOARD_PORT, irq);
	return 0;
}

static void kmt_zorvic_board_exit(void)
{
	dev_remove_pack(&tap);
	board_teardown();
}

module_init(kmt_zorvic_board_init);
module_exit(kmt_zorvic_board_exit);
