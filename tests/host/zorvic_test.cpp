// The zorvic library over its port-I/O seam, against the simulated chip:
// frames through the two transmit buffers and the receive ring, bad ring
// headers, the interrupt loop's limits and the multicast hash. The
// network core it calls is faked here, just enough to see what reaches it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorvic_kernel.h"

namespace {

std::vector<std::vector<u8>> delivered; // frames handed to netif_rx, link header included
std::string messages;
bool fail_allocations;
int irq_disables;

} // namespace

extern "C" {
unsigned long volatile jiffies = 1000;
// The lock code's section bounds, which only the image's link gives.
char __lock_text_start[1], __lock_text_end[1];

int printk(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	messages += line;
	return n;
}

}

namespace {
void capture(const struct net_device *dev, const char *fmt, va_list ap)
{
	char line[512];
	std::vsnprintf(line, sizeof(line), fmt, ap);
	messages += std::string(dev->name) + ": " + line;
}
} // namespace

extern "C" {
void netdev_printk(const char *, const struct net_device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(dev, fmt, ap);
	va_end(ap);
}
void netdev_err(const struct net_device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(dev, fmt, ap);
	va_end(ap);
}
void netdev_warn(const struct net_device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(dev, fmt, ap);
	va_end(ap);
}
void netdev_notice(const struct net_device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(dev, fmt, ap);
	va_end(ap);
}
void netdev_info(const struct net_device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(dev, fmt, ap);
	va_end(ap);
}

const struct kernel_param_ops param_ops_uint = {};

void __udelay(unsigned long) {}
// A buffer overrun is a fault of the code under test.
[[noreturn]] void skb_panic(struct sk_buff *, unsigned int, void *, const char msg[])
{
	std::fprintf(stderr, "host test: %s\n", msg);
	std::abort();
}
void disable_irq_nosync(unsigned int) { irq_disables++; }
void disable_irq(unsigned int) { irq_disables++; }
void enable_irq(unsigned int) { irq_disables--; }

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
				    unsigned int txqs, unsigned int)
{
	const size_t head = (sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
	auto *dev = static_cast<struct net_device *>(std::calloc(1, head + static_cast<size_t>(sizeof_priv)));
	dev->_tx = static_cast<struct netdev_queue *>(std::calloc(txqs, sizeof(struct netdev_queue)));
	dev->num_tx_queues = txqs;
	std::snprintf(dev->name, sizeof(dev->name), "%s", name);
	dev->dev_addr = dev->perm_addr;
	INIT_LIST_HEAD(&dev->mc.list);
	setup(dev);
	return dev;
}

void free_netdev(struct net_device *dev)
{
	std::free(dev->_tx);
	std::free(dev);
}

void ether_setup(struct net_device *dev)
{
	dev->type = 1;
	dev->mtu = 1500;
	dev->addr_len = ETH_ALEN;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

int eth_mac_addr(struct net_device *, void *) { return 0; }
int eth_validate_addr(struct net_device *) { return 0; }
int eth_change_mtu(struct net_device *, int) { return 0; }

u16 eth_type_trans(struct sk_buff *skb, struct net_device *)
{
	skb_reset_mac_header(skb);
	const u16 protocol = static_cast<u16>(skb->data[12] | (skb->data[13] << 8));
	skb_pull(skb, ETH_HLEN);
	return protocol;
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t)
{
	if (fail_allocations)
		return nullptr;
	auto *skb = static_cast<struct sk_buff *>(std::calloc(1, sizeof(struct sk_buff)));
	skb->head = static_cast<unsigned char *>(std::calloc(1, size ? size : 1));
	skb->data = skb->head;
	skb->end = size;
	skb->mac_header = SKB_HEADER_UNSET;
	atomic_set(&skb->users, 1);
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
	struct sk_buff *skb = alloc_skb(length + NET_SKB_PAD, gfp);
	if (skb) {
		skb_reserve(skb, NET_SKB_PAD);
		skb->dev = dev;
	}
	return skb;
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	std::free(skb->head);
	std::free(skb);
}
void consume_skb(struct sk_buff *skb) { kfree_skb(skb); }
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason) { kfree_skb(skb); }

int netif_rx(struct sk_buff *skb)
{
	const u8 *frame = skb_mac_header(skb);
	delivered.emplace_back(frame, static_cast<const u8 *>(skb->data + skb->len));
	kfree_skb(skb);
	return 0;
}

void netif_tx_wake_queue(struct netdev_queue *q)
{
	clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
}

namespace {

constexpr u8 STATION[ETH_ALEN] = {0x02, 0x00, 0x5A, 0x00, 0x00, 0x01};
constexpr u8 PEER_STATION[ETH_ALEN] = {0x02, 0x00, 0x5A, 0x00, 0x00, 0x02};
constexpr u8 MULTICAST[ETH_ALEN] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr unsigned long BASE = 0x300;

// One board: a device run by the library, its registers and card memory
// in a simulated chip. The board callbacks read and write card memory
// directly, as a shared-memory board does.
struct Board {
	ZorvicSim sim;
	struct net_device *dev = nullptr;
	struct zorvic_port_io io{};
	// Frames delivered so far at each acknowledgement of "received":
	// where one receive call ended.
	std::vector<size_t> receive_calls;

	static Board *of(struct net_device *dev)
	{
		return reinterpret_cast<Board *>(static_cast<struct ei_device *>(netdev_priv(dev))->priv);
	}
	static u8 port_in(void *chip, unsigned long port)
	{
		return static_cast<Board *>(chip)->sim.read(static_cast<unsigned int>(port - BASE));
	}
	static void port_out(void *chip, u8 value, unsigned long port)
	{
		auto *board = static_cast<Board *>(chip);
		const unsigned int reg = static_cast<unsigned int>(port - BASE);
		if (reg == zorvic_reg::ISR && value == (ENISR_RX | ENISR_RX_ERR) &&
		    (board->sim.read(zorvic_reg::CMD) & E8390_PAGE_MASK) == E8390_PAGE0)
			board->receive_calls.push_back(delivered.size());
		board->sim.write(reg, value);
	}
	static void reset(struct net_device *dev) { of(dev)->sim.reset(); }
	static void get_header(struct net_device *dev, struct ezorvic_pkt_hdr *hdr, int page)
	{
		u8 raw[4];
		for (unsigned int i = 0; i < 4; i++)
			raw[i] = of(dev)->sim.memory_at(static_cast<unsigned int>(page) * 256 + i);
		hdr->status = raw[0];
		hdr->next = raw[1];
		hdr->count = static_cast<u16>(raw[2] | (raw[3] << 8));
	}
	static void output(struct net_device *dev, int count, const unsigned char *buf, int start_page)
	{
		for (int i = 0; i < count; i++)
			of(dev)->sim.set_memory_at(static_cast<unsigned int>(start_page * 256 + i), buf[i]);
	}
	// Frames that run past the ring's end continue at its start.
	static void input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
	{
		unsigned int address = static_cast<unsigned int>(ring_offset);
		for (int i = 0; i < count; i++) {
			if (address >= ZorvicSim::STOP_PAGE * 256u)
				address = ZorvicSim::RX_START_PAGE * 256u;
			skb->data[i] = of(dev)->sim.memory_at(address++);
		}
	}

	explicit Board(const u8 *station)
	{
		dev = __alloc_ei_netdev(0);
		auto *ei = static_cast<struct ei_device *>(netdev_priv(dev));
		std::snprintf(dev->name, sizeof(dev->name), "zv%d", station[5]);
		dev->base_addr = BASE;
		dev->irq = 5;
		std::memcpy(dev->dev_addr, station, ETH_ALEN);
		io = {port_in, port_out, this};
		ei->name = "zorvic-sim";
		ei->port_io = &io;
		ei->priv = reinterpret_cast<unsigned long>(this);
		ei->reset_zorvic = reset;
		ei->get_zorvic_hdr = get_header;
		ei->block_output = output;
		ei->block_input = input;
		ei->tx_start_page = ZorvicSim::TX_START_PAGE;
		ei->rx_start_page = ZorvicSim::RX_START_PAGE;
		ei->stop_page = ZorvicSim::STOP_PAGE;
	}
	~Board() { free_netdev(dev); }

	struct ei_device *ei() const { return static_cast<struct ei_device *>(netdev_priv(dev)); }

	void open()
	{
		set_bit(__LINK_STATE_START, &dev->state);
		ASSERT_EQ(ei_open(dev), 0);
	}

	// Runs the handler while the chip asserts its line, as a level-
	// triggered line would; returns the number of handler calls.
	int service(int limit = 50)
	{
		int calls = 0;
		while (sim.irq_asserted() && calls < limit) {
			ei_interrupt(dev->irq, dev);
			calls++;
		}
		return calls;
	}

	netdev_tx_t send(unsigned int length, const u8 *to, u8 fill = 0xA5)
	{
		struct sk_buff *skb = alloc_skb(length, 0);
		u8 *frame = skb_put(skb, length);
		std::memcpy(frame, to, ETH_ALEN);
		std::memcpy(frame + ETH_ALEN, dev->dev_addr, ETH_ALEN);
		frame[12] = 0x08;
		frame[13] = 0x00;
		for (unsigned int i = ETH_HLEN; i < length; i++)
			frame[i] = static_cast<u8>(fill + i);
		netdev_tx_t result = ei_start_xmit(skb, dev);
		if (result != NETDEV_TX_OK)
			kfree_skb(skb);
		return result;
	}
};

class Zorvic : public ::testing::Test {
protected:
	void SetUp() override
	{
		delivered.clear();
		messages.clear();
		fail_allocations = false;
		irq_disables = 0;
	}
	void TearDown() override { EXPECT_EQ(irq_disables, 0) << "the interrupt line was left disabled"; }
};

std::vector<u8> expected_frame(unsigned int length, const u8 *to, const u8 *from, u8 fill = 0xA5)
{
	std::vector<u8> frame(length < 60 ? 60 : length, 0);
	std::memcpy(frame.data(), to, ETH_ALEN);
	std::memcpy(frame.data() + ETH_ALEN, from, ETH_ALEN);
	frame[12] = 0x08;
	for (unsigned int i = ETH_HLEN; i < length; i++)
		frame[i] = static_cast<u8>(fill + i);
	return frame;
}

TEST_F(Zorvic, FramesRoundTripThroughTheChipPaddedToSixtyBytes)
{
	struct Case {
		unsigned int length;
		unsigned int on_wire;
	};
	const Case cases[] = {{42, 60}, {59, 60}, {60, 60}, {61, 61}, {300, 300}, {1514, 1514}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.length);
		SetUp();
		Board board(STATION);
		board.open();
		ASSERT_EQ(board.send(c.length, STATION), NETDEV_TX_OK);
		EXPECT_EQ(board.sim.last_sent_length, c.on_wire);
		EXPECT_EQ(board.service(), 1);
		ASSERT_EQ(delivered.size(), 1U);
		EXPECT_EQ(delivered[0], expected_frame(c.length, STATION, STATION));
		EXPECT_EQ(board.dev->stats.tx_packets, 1UL);
		EXPECT_EQ(board.dev->stats.tx_bytes, c.on_wire);
		EXPECT_EQ(board.dev->stats.rx_packets, 1UL);
		EXPECT_EQ(board.dev->stats.rx_bytes, c.on_wire);
		EXPECT_EQ(board.dev->stats.rx_errors, 0UL);
		EXPECT_FALSE(board.sim.irq_asserted());
		EXPECT_EQ(board.ei()->tx1, 0);
		EXPECT_EQ(board.ei()->txing, 0);
	}
}

TEST_F(Zorvic, FramesCrossTheWireToAPeerAndAroundTheRingEnd)
{
	Board a(STATION), b(PEER_STATION);
	a.sim.peer = &b.sim;
	a.open();
	b.open();
	// 52 ring pages: twenty 600-byte frames (3 pages each) go round the
	// ring's end more than once, each read before the next arrives.
	for (unsigned int i = 0; i < 20; i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(a.send(600, PEER_STATION, static_cast<u8>(i)), NETDEV_TX_OK);
		a.service();
		b.service();
		ASSERT_EQ(delivered.size(), i + 1);
		EXPECT_EQ(delivered[i], expected_frame(600, PEER_STATION, STATION, static_cast<u8>(i)));
	}
	EXPECT_EQ(a.dev->stats.tx_packets, 20UL);
	EXPECT_EQ(a.dev->stats.rx_packets, 0UL);
	EXPECT_EQ(b.dev->stats.rx_packets, 20UL);
	EXPECT_EQ(b.dev->stats.rx_errors, 0UL);
}

TEST_F(Zorvic, BothTransmitBuffersBusyReturnsBusyAndCountsAnError)
{
	Board board(STATION);
	board.open();
	board.sim.hold_transmitter = true;
	ASSERT_EQ(board.send(100, STATION, 1), NETDEV_TX_OK);
	EXPECT_EQ(board.ei()->tx1, -1);
	EXPECT_EQ(board.ei()->lasttx, -1);
	ASSERT_EQ(board.send(200, STATION, 2), NETDEV_TX_OK);
	EXPECT_EQ(board.ei()->tx2, 200);
	EXPECT_TRUE(netif_xmit_stopped(netdev_get_tx_queue(board.dev, 0)));

	EXPECT_EQ(board.send(300, STATION, 3), NETDEV_TX_BUSY);
	EXPECT_EQ(board.dev->stats.tx_errors, 1UL);
	EXPECT_EQ(board.dev->stats.tx_bytes, 300UL);
	EXPECT_EQ(board.sim.imr(), ENISR_ALL) << "the chip was left masked";
	EXPECT_EQ(board.ei()->irqlock, 0);

	// The first completion starts the waiting buffer; the second leaves
	// both free.
	board.sim.finish_transmission();
	board.service();
	EXPECT_EQ(board.ei()->tx2, -1);
	EXPECT_EQ(board.ei()->lasttx, 2);
	board.sim.finish_transmission();
	board.service();
	EXPECT_EQ(board.ei()->tx2, 0);
	EXPECT_EQ(board.ei()->lasttx, 10);
	EXPECT_FALSE(netif_xmit_stopped(netdev_get_tx_queue(board.dev, 0)));
	ASSERT_EQ(delivered.size(), 2U);
	EXPECT_EQ(delivered[0], expected_frame(100, STATION, STATION, 1));
	EXPECT_EQ(delivered[1], expected_frame(200, STATION, STATION, 2));
	EXPECT_EQ(board.dev->stats.tx_packets, 2UL);
}

TEST_F(Zorvic, BadRingHeadersAreCountedAndTheRingKeepsWorking)
{
	constexpr u8 FIRST = ZorvicSim::RX_START_PAGE;
	constexpr u8 RING = ZorvicSim::STOP_PAGE - ZorvicSim::RX_START_PAGE;
	struct Case {
		const char *name;
		u8 status;
		u8 next;
		u16 count;
		unsigned long rx_packets, rx_errors, length_errors, fifo_errors;
	};
	const Case cases[] = {
		{"next page out of step", ENRSR_RXOK, FIRST + 9, 68, 0, 1, 0, 0},
		{"next page zero", ENRSR_RXOK, 0x00, 68, 0, 1, 0, 0},
		{"one byte too long (1519)", ENRSR_RXOK, FIRST + 6, 1523, 0, 1, 1, 0},
		{"too short (59)", ENRSR_RXOK, FIRST + 1, 63, 0, 1, 1, 0},
		{"count below the header", ENRSR_RXOK, FIRST + 1, 2, 0, 1, 1, 0},
		{"count of 0xFFFF", ENRSR_RXOK, FIRST + 1, 0xFFFF, 0, 1, 1, 0},
		{"CRC error status", 0x02, FIRST + 1, 68, 0, 1, 0, 0},
		{"FIFO overrun status", ENRSR_FO, FIRST + 1, 68, 0, 1, 0, 1},
		// Passes the wrap test though the ring does not wrap there: the
		// frame is taken, and the page below the ring it names holds no
		// valid header, which sets the walk back on the chip's page.
		{"next page below the ring", ENRSR_RXOK, static_cast<u8>(FIRST + 1 - RING), 68, 1, 1, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Board board(STATION);
		board.open();
		board.sim.plant_header(c.status, c.next, c.count);
		board.service();
		EXPECT_EQ(board.dev->stats.rx_packets, c.rx_packets);
		EXPECT_EQ(board.dev->stats.rx_errors, c.rx_errors);
		EXPECT_EQ(board.dev->stats.rx_length_errors, c.length_errors);
		EXPECT_EQ(board.dev->stats.rx_fifo_errors, c.fifo_errors);
		EXPECT_FALSE(board.sim.irq_asserted());
		// Back in step with the chip: the next frame arrives whole.
		EXPECT_EQ(board.sim.boundary(), static_cast<u8>(board.sim.current_page() - 1));
		delivered.clear();
		ASSERT_EQ(board.send(80, STATION), NETDEV_TX_OK);
		board.service();
		ASSERT_EQ(delivered.size(), 1U);
		EXPECT_EQ(delivered[0], expected_frame(80, STATION, STATION));
	}
}

TEST_F(Zorvic, TenWaitingFramesTakeOneCallOfNineThenOneOfOne)
{
	Board board(STATION);
	board.open();
	const auto frame = expected_frame(64, STATION, STATION);
	for (int i = 0; i < 10; i++)
		board.sim.receive(frame.data(), static_cast<unsigned int>(frame.size()));
	ei_interrupt(board.dev->irq, board.dev);
	EXPECT_EQ(board.receive_calls, (std::vector<size_t>{9, 10}));
	EXPECT_EQ(board.dev->stats.rx_packets, 10UL);
	EXPECT_FALSE(board.sim.irq_asserted());
}

TEST_F(Zorvic, ReceiveRingOverrunIsCountedAndEmptied)
{
	Board board(STATION);
	board.open();
	const auto frame = expected_frame(600, STATION, STATION);
	// 3 pages a frame in a 52-page ring: the eighteenth does not fit.
	for (int i = 0; i < 18; i++)
		board.sim.receive(frame.data(), static_cast<unsigned int>(frame.size()));
	EXPECT_TRUE(board.sim.isr() & ENISR_OVER);
	board.service();
	EXPECT_EQ(board.dev->stats.rx_over_errors, 1UL);
	EXPECT_EQ(board.dev->stats.rx_packets, 17UL);
	EXPECT_EQ(board.sim.tcr(), E8390_TXCONFIG) << "left in loopback";
	delivered.clear();
	ASSERT_EQ(board.send(70, STATION), NETDEV_TX_OK);
	board.service();
	EXPECT_EQ(delivered.size(), 1U);
}

TEST_F(Zorvic, AllocationFailureDropsAndStopsTheWalk)
{
	Board board(STATION);
	board.open();
	board.ei()->msg_enable = NETIF_MSG_RX_ERR;
	const auto frame = expected_frame(64, STATION, STATION);
	board.sim.receive(frame.data(), static_cast<unsigned int>(frame.size()));
	fail_allocations = true;
	ei_interrupt(board.dev->irq, board.dev);
	fail_allocations = false;
	EXPECT_GE(board.dev->stats.rx_dropped, 1UL);
	EXPECT_NE(messages.find("Couldn't allocate a sk_buff of size 64\n"), std::string::npos) << messages;
	// The frame stayed in the ring and is read on the next interrupt.
	board.service();
	EXPECT_EQ(delivered.size(), 1U);
}

TEST_F(Zorvic, MulticastListSetsTheHashAndReceiveConfiguration)
{
	struct Case {
		const char *name;
		unsigned int flags;
		int addresses;
		int hash_bits;
		u8 rcr;
	};
	const Case cases[] = {
		{"no address", 0, 0, 0, 0x04},
		{"one address", 0, 1, 1, 0x0C},
		{"all multicast", IFF_ALLMULTI, 0, 64, 0x0C},
		{"promiscuous", IFF_PROMISC, 1, 64, 0x1C},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Board board(STATION);
		board.open();
		struct netdev_hw_addr ha{};
		std::memcpy(ha.addr, MULTICAST, ETH_ALEN);
		if (c.addresses) {
			list_add_tail(&ha.list, &board.dev->mc.list);
			board.dev->mc.count = 1;
		}
		board.dev->flags |= c.flags;
		ei_set_multicast_list(board.dev);
		int bits = 0;
		for (int i = 0; i < 8; i++)
			bits += __builtin_popcount(board.sim.hash()[i]);
		EXPECT_EQ(bits, c.hash_bits);
		EXPECT_EQ(board.sim.rcr(), c.rcr);
		if (c.addresses == 1 && !c.flags) {
			// The chip's filter agrees with the library's hash: a frame to
			// the address is taken and counted as multicast.
			ASSERT_EQ(board.send(80, MULTICAST), NETDEV_TX_OK);
			board.service();
			EXPECT_EQ(delivered.size(), 1U);
			EXPECT_EQ(board.dev->stats.multicast, 1UL);
		}
		INIT_LIST_HEAD(&board.dev->mc.list);
	}
}

TEST_F(Zorvic, StuckInterruptCauseEndsQuietlyAfterElevenPasses)
{
	struct Case {
		u32 msg_enable;
		bool warned;
	};
	const Case cases[] = {{0, false}, {NETIF_MSG_INTR, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.msg_enable);
		SetUp();
		Board board(STATION);
		board.open();
		board.ei()->msg_enable = c.msg_enable;
		// The cause comes back at each of the eleven acknowledgements of
		// the passes; only the final acknowledgement clears it.
		board.sim.stuck_causes = ENISR_COUNTERS;
		board.sim.stuck_returns = 11;
		board.sim.add_counters(1, 2, 3);
		EXPECT_EQ(ei_interrupt(board.dev->irq, board.dev), IRQ_HANDLED);
		EXPECT_EQ(board.sim.isr(), 0) << "the cause was left standing";
		EXPECT_FALSE(board.sim.irq_asserted());
		EXPECT_EQ(messages.find("Too much work at interrupt, status 0x20\n") != std::string::npos, c.warned)
			<< messages;
		EXPECT_EQ(board.dev->stats.rx_frame_errors, 1UL);
		EXPECT_EQ(board.dev->stats.rx_crc_errors, 2UL);
		EXPECT_EQ(board.dev->stats.rx_missed_errors, 3UL);
	}
}

TEST_F(Zorvic, TransmitStatusesCountAsTheirBits)
{
	struct Case {
		const char *name;
		u8 status;
		unsigned long packets, errors, collisions, aborted, carrier, heartbeat, window;
		bool buffer_freed;
	};
	const Case cases[] = {
		{"sent", ENTSR_PTX, 1, 0, 0, 0, 0, 0, 0, true},
		{"sent after a collision", ENTSR_PTX | ENTSR_COL, 1, 0, 1, 0, 0, 0, 0, true},
		{"aborted", ENTSR_ABT, 0, 1, 16, 1, 0, 0, 0, true},
		{"carrier lost", ENTSR_CRS, 0, 1, 0, 0, 1, 0, 0, false},
		{"heartbeat and window", ENTSR_CDH | ENTSR_OWC, 0, 1, 0, 0, 0, 1, 1, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		Board board(STATION);
		board.open();
		board.sim.transmit_status = c.status;
		ASSERT_EQ(board.send(100, PEER_STATION), NETDEV_TX_OK);
		board.service();
		EXPECT_EQ(board.dev->stats.tx_packets, c.packets);
		EXPECT_EQ(board.dev->stats.tx_errors, c.errors);
		EXPECT_EQ(board.dev->stats.collisions, c.collisions);
		EXPECT_EQ(board.dev->stats.tx_aborted_errors, c.aborted);
		EXPECT_EQ(board.dev->stats.tx_carrier_errors, c.carrier);
		EXPECT_EQ(board.dev->stats.tx_heartbeat_errors, c.heartbeat);
		EXPECT_EQ(board.dev->stats.tx_window_errors, c.window);
		EXPECT_EQ(board.ei()->tx1 == 0, c.buffer_freed);
		EXPECT_FALSE(board.sim.irq_asserted());
	}
}

TEST_F(Zorvic, InterruptsTheChipDidNotRaiseAreNotHandled)
{
	Board board(STATION);
	board.open();
	EXPECT_EQ(ei_interrupt(board.dev->irq, board.dev), IRQ_NONE);

	board.ei()->irqlock = 1;
	board.sim.raise(ENISR_RX);
	EXPECT_EQ(ei_interrupt(board.dev->irq, board.dev), IRQ_NONE);
	EXPECT_NE(messages.find("Interrupted while interrupts are masked!"), std::string::npos);
	board.ei()->irqlock = 0;

	clear_bit(__LINK_STATE_START, &board.dev->state);
	board.sim.raise(ENISR_COUNTERS);
	EXPECT_EQ(ei_interrupt(board.dev->irq, board.dev), IRQ_HANDLED);
	EXPECT_NE(messages.find("interrupt from stopped card\n"), std::string::npos);
	EXPECT_EQ(board.sim.isr() & ENISR_COUNTERS, 0);
}

TEST_F(Zorvic, InitialisationProgramsTheChip)
{
	struct Case {
		bool word16, bigendian;
		u8 dcr;
	};
	const Case cases[] = {{false, false, 0x48}, {true, false, 0x49}, {true, true, 0x4B}};
	for (const Case &c : cases) {
		Board board(STATION);
		board.ei()->word16 = c.word16;
		board.ei()->bigendian = c.bigendian;
		board.ei()->msg_enable = NETIF_MSG_PROBE;
		board.open();
		board.sim.write(zorvic_reg::CMD, E8390_NODMA | E8390_PAGE2 | E8390_START);
		EXPECT_EQ(board.sim.read(zorvic_reg::DCFG), c.dcr);
		EXPECT_EQ(board.sim.read(zorvic_reg::STARTPG), ZorvicSim::RX_START_PAGE);
		EXPECT_EQ(board.sim.read(zorvic_reg::STOPPG), ZorvicSim::STOP_PAGE);
		EXPECT_EQ(board.sim.read(zorvic_reg::TPSR), ZorvicSim::TX_START_PAGE);
		board.sim.write(zorvic_reg::CMD, E8390_NODMA | E8390_PAGE1 | E8390_START);
		for (unsigned int i = 0; i < ETH_ALEN; i++)
			EXPECT_EQ(board.sim.read(zorvic_reg::PHYS + i), STATION[i]);
		EXPECT_EQ(board.sim.read(zorvic_reg::CURPAG), ZorvicSim::RX_START_PAGE);
		EXPECT_EQ(board.sim.boundary(), ZorvicSim::STOP_PAGE - 1);
		EXPECT_EQ(board.sim.imr(), ENISR_ALL);
		EXPECT_EQ(board.dev->watchdog_timeo, 50);
		EXPECT_EQ(messages.find("mismap"), std::string::npos);
	}
}

TEST_F(Zorvic, TransmitTimeOutResetsAndRestartsTheChip)
{
	Board board(STATION);
	board.open();
	board.sim.hold_transmitter = true;
	ASSERT_EQ(board.send(100, STATION), NETDEV_TX_OK);
	ei_tx_timeout(board.dev);
	EXPECT_EQ(board.dev->stats.tx_errors, 1UL);
	EXPECT_EQ(board.ei()->interface_num, 1) << "nothing ever sent, nothing pending: the other transceiver";
	EXPECT_NE(messages.find("cable problem?"), std::string::npos) << messages;
	EXPECT_EQ(board.ei()->tx1, 0);
	EXPECT_FALSE(netif_xmit_stopped(netdev_get_tx_queue(board.dev, 0)));
	board.sim.hold_transmitter = false;
	delivered.clear();
	ASSERT_EQ(board.send(100, STATION), NETDEV_TX_OK);
	board.service();
	EXPECT_EQ(delivered.size(), 1U);
}

} // namespace
