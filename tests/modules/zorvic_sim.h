// A simulated zorvic chip, for tests only: it stands in for hardware that
// no emulator here provides and is not part of the system. The test board
// module and the host tests both drive the zorvic library against it
// through the library's port-I/O seam.
//
// What it models: the command register and the three register pages;
// 16 KiB of card memory (pages 0x40 to 0x7F) holding the receive ring and
// the two transmit buffers; a wire that hands each sent frame back to
// this chip's own receiver or to a peer chip, through the station-address,
// broadcast, multicast-hash and promiscuous filters. A test can hold the
// transmitter busy, choose the transmit status, inject counter values,
// and make an interrupt cause come back after it is acknowledged.
//
// Two liberties, both chosen so tests see one behaviour per event: a
// frame takes 1 + count / 256 pages (never a page short of what the
// library checks), and acknowledging "received" while unread frames are
// still in the ring leaves the bit set, so the next service pass reads
// them.
#pragma once

#include <varno/types.h>

#include "../../drivers/net/ethernet/zorvic/zorvic.h"

class ZorvicSim {
public:
	static constexpr unsigned int FIRST_PAGE = 0x40;
	static constexpr unsigned int PAGES = 64;
	static constexpr unsigned int MEMORY_SIZE = PAGES * 256;
	static constexpr unsigned int MAX_FRAME = 1536;

	// The layout a board gives the library for this card.
	static constexpr u8 TX_START_PAGE = FIRST_PAGE;
	static constexpr u8 RX_START_PAGE = FIRST_PAGE + 2 * TX_PAGES_PER_BUFFER;
	static constexpr u8 STOP_PAGE = FIRST_PAGE + PAGES;

	constexpr ZorvicSim() = default;

	void reset()
	{
		cmd_ = E8390_NODMA | E8390_STOP;
		isr_ = 0;
		imr_ = 0;
		transmitting_ = false;
	}

	// Port access at offset reg from the chip's base.
	u8 read(unsigned int reg)
	{
		using namespace zorvic_reg;
		reg &= 0x0F;
		if (reg == CMD)
			return static_cast<u8>(cmd_ | (transmitting_ ? E8390_TRANS : 0));
		switch (cmd_ & E8390_PAGE_MASK) {
		case E8390_PAGE0:
			switch (reg) {
			case BOUNDARY: return bnry_;
			case TSR: return tsr_;
			case ISR: return isr_;
			case RXCR: return rsr_;
			case COUNTER0: return take_counter(0);
			case COUNTER1: return take_counter(1);
			case COUNTER2: return take_counter(2);
			default: return 0xFF;
			}
		case E8390_PAGE1:
			if (reg >= PHYS && reg < PHYS + 6)
				return par_[reg - PHYS];
			if (reg == CURPAG)
				return curr_;
			return mar_[reg - MULT];
		case E8390_PAGE2:
			switch (reg) {
			case STARTPG: return pstart_;
			case STOPPG: return pstop_;
			case BOUNDARY: return curr_;
			case TPSR: return tpsr_;
			case RXCR: return rcr_;
			case TXCR: return tcr_;
			case DCFG: return dcr_;
			case IMR: return imr_;
			default: return 0xFF;
			}
		default:
			return 0xFF;
		}
	}

	void write(unsigned int reg, u8 value)
	{
		using namespace zorvic_reg;
		reg &= 0x0F;
		if (reg == CMD) {
			command(value);
			return;
		}
		switch (cmd_ & E8390_PAGE_MASK) {
		case E8390_PAGE0:
			switch (reg) {
			case STARTPG: pstart_ = value; break;
			case STOPPG: pstop_ = value; break;
			case BOUNDARY: bnry_ = value; break;
			case TPSR: tpsr_ = value; break;
			case TCNTLO: tbcr_ = static_cast<u16>((tbcr_ & 0xFF00) | value); break;
			case TCNTHI: tbcr_ = static_cast<u16>((tbcr_ & 0x00FF) | (value << 8)); break;
			case ISR: acknowledge(value); break;
			case RCNTLO: case RCNTHI: break;
			case RXCR: rcr_ = value; break;
			case TXCR: tcr_ = value; break;
			case DCFG: dcr_ = value; break;
			case IMR: imr_ = value; break;
			default: break;
			}
			break;
		case E8390_PAGE1:
			if (reg >= PHYS && reg < PHYS + 6)
				par_[reg - PHYS] = value;
			else if (reg == CURPAG)
				curr_ = value;
			else
				mar_[reg - MULT] = value;
			break;
		default:
			break; // page 2 is read-only here
		}
	}

	// The interrupt output: a cause that is not masked.
	bool irq_asserted() const { return (isr_ & imr_ & 0x7F) != 0; }

	// Card memory, by page number as the chip sees it; outside the card
	// reads as zeros and takes no writes.
	u8 memory_at(unsigned int address) const
	{
		const unsigned int offset = address - FIRST_PAGE * 256;
		return offset < MEMORY_SIZE ? memory_[offset] : 0;
	}
	void set_memory_at(unsigned int address, u8 value)
	{
		const unsigned int offset = address - FIRST_PAGE * 256;
		if (offset < MEMORY_SIZE)
			memory_[offset] = value;
	}

	// A frame arriving from the wire: into the ring when the filters take it.
	void receive(const u8 *frame, unsigned int length)
	{
		if (!(cmd_ & E8390_START) || (rcr_ & E8390_RXOFF) || length < 6)
			return;
		if (!accepts(frame))
			return;
		const unsigned int ring = static_cast<u8>(pstop_ - pstart_);
		if (ring == 0 || curr_ < pstart_ || curr_ >= pstop_)
			return;
		const unsigned int count = length + 4;
		const unsigned int pages = 1 + count / 256;
		const unsigned int room = (static_cast<unsigned int>(bnry_) + ring - curr_) % ring;
		if (pages > room) {
			isr_ |= ENISR_OVER;
			counters_[2]++;
			return;
		}
		const u8 status = static_cast<u8>(ENRSR_RXOK | ((frame[0] & 1) ? ENRSR_PHY : 0));
		const u8 next = wrap(curr_ + pages);
		const u8 header[4] = {status, next, static_cast<u8>(count & 0xFF), static_cast<u8>(count >> 8)};
		unsigned int address = curr_ * 256u;
		for (unsigned int i = 0; i < count; i++) {
			set_memory_at(address, i < 4 ? header[i] : frame[i - 4]);
			address++;
			if (address >= pstop_ * 256u)
				address = pstart_ * 256u;
		}
		curr_ = next;
		rsr_ = status;
		isr_ |= ENISR_RX;
	}

	// Test controls.
	ZorvicSim *peer = nullptr;     // where sent frames go; null: back to this chip
	bool hold_transmitter = false; // a started transmission stays in progress
	u8 transmit_status = ENTSR_PTX;
	u8 stuck_causes = 0;           // causes that come back after acknowledgement...
	unsigned int stuck_returns = 0; // ...this many more times
	unsigned int frames_sent = 0;
	unsigned int last_sent_length = 0;
	u8 last_sent[MAX_FRAME] = {};

	// Ends a held transmission as transmit_status says.
	void finish_transmission()
	{
		if (transmitting_)
			transmit();
	}

	void add_counters(u8 alignment, u8 crc, u8 missed)
	{
		counters_[0] = static_cast<u8>(counters_[0] + alignment);
		counters_[1] = static_cast<u8>(counters_[1] + crc);
		counters_[2] = static_cast<u8>(counters_[2] + missed);
		isr_ |= ENISR_COUNTERS;
	}
	void raise(u8 causes) { isr_ |= causes; }

	// Register state the tests look at.
	u8 isr() const { return isr_; }
	u8 imr() const { return imr_; }
	u8 rcr() const { return rcr_; }
	u8 tcr() const { return tcr_; }
	u8 boundary() const { return bnry_; }
	u8 current_page() const { return curr_; }
	// Whether the library has read every frame the chip wrote.
	bool ring_empty() const { return wrap(bnry_ + 1u) == curr_; }
	const u8 *hash() const { return mar_; }
	// Writes a ring header by hand at the chip's current page and moves
	// the page on as if a frame of count bytes had arrived there, as a
	// confused chip or a corrupted card memory would present it.
	void plant_header(u8 status, u8 next, u16 count)
	{
		const unsigned int address = curr_ * 256u;
		set_memory_at(address, status);
		set_memory_at(address + 1, next);
		set_memory_at(address + 2, static_cast<u8>(count & 0xFF));
		set_memory_at(address + 3, static_cast<u8>(count >> 8));
		const unsigned int ring = static_cast<u8>(pstop_ - pstart_);
		unsigned int pages = 1 + count / 256u;
		if (ring && pages >= ring)
			pages = 1;
		curr_ = wrap(curr_ + pages);
		isr_ |= ENISR_RX;
	}

private:
	// Start and stop change only when written: page selections leave the
	// chip running.
	void command(u8 value)
	{
		u8 run = cmd_ & (E8390_START | E8390_STOP);
		if (value & E8390_STOP)
			run = E8390_STOP;
		else if (value & E8390_START)
			run = E8390_START;
		cmd_ = static_cast<u8>((value & ~(E8390_TRANS | E8390_START | E8390_STOP)) | run);
		if ((value & E8390_TRANS) && run == E8390_START && !transmitting_) {
			transmitting_ = true;
			if (!hold_transmitter)
				transmit();
		}
	}

	void transmit()
	{
		transmitting_ = false;
		unsigned int length = tbcr_;
		if (length > MAX_FRAME)
			length = MAX_FRAME;
		for (unsigned int i = 0; i < length; i++)
			last_sent[i] = memory_at(tpsr_ * 256u + i);
		last_sent_length = length;
		frames_sent++;
		tsr_ = transmit_status;
		isr_ |= (transmit_status & ENTSR_PTX) ? ENISR_TX : ENISR_TX_ERR;
		// Internal loopback keeps frames off the wire.
		if ((tcr_ & E8390_TXOFF) || !(transmit_status & ENTSR_PTX))
			return;
		(peer ? peer : this)->receive(last_sent, length);
	}

	void acknowledge(u8 value)
	{
		isr_ = static_cast<u8>(isr_ & ~value);
		if ((value & stuck_causes) && stuck_returns) {
			stuck_returns--;
			isr_ |= static_cast<u8>(value & stuck_causes);
		}
		if ((value & ENISR_RX) && wrap(bnry_ + 1) != curr_ && curr_ >= pstart_ && curr_ < pstop_)
			isr_ |= ENISR_RX;
	}

	bool accepts(const u8 *frame) const
	{
		if (rcr_ & 0x10)
			return true;
		bool broadcast = true;
		for (int i = 0; i < 6; i++)
			broadcast = broadcast && frame[i] == 0xFF;
		if (broadcast)
			return rcr_ & 0x04;
		if (frame[0] & 1) {
			if (!(rcr_ & 0x08))
				return false;
			const u8 top = hash_index(frame);
			return mar_[top >> 3] & (1u << (top & 7));
		}
		for (int i = 0; i < 6; i++)
			if (frame[i] != par_[i])
				return false;
		return true;
	}

	// The top six bits of the Ethernet CRC of the destination address.
	static u8 hash_index(const u8 *address)
	{
		u32 crc = 0xFFFFFFFFu;
		for (int i = 0; i < 6; i++) {
			u8 byte = address[i];
			for (int bit = 0; bit < 8; bit++) {
				const u32 carry = ((crc >> 31) ^ byte) & 1;
				crc <<= 1;
				byte >>= 1;
				if (carry)
					crc ^= 0x04C11DB7u;
			}
		}
		return static_cast<u8>(crc >> 26);
	}

	u8 wrap(unsigned int page) const
	{
		const unsigned int ring = static_cast<u8>(pstop_ - pstart_);
		if (!ring)
			return static_cast<u8>(page);
		while (page >= pstop_)
			page -= ring;
		return static_cast<u8>(page);
	}

	u8 take_counter(int i)
	{
		const u8 value = counters_[i];
		counters_[i] = 0;
		return value;
	}

	u8 cmd_ = E8390_NODMA | E8390_STOP, isr_ = 0, imr_ = 0, tsr_ = 0, rsr_ = 0;
	u8 pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, rcr_ = 0, tcr_ = 0, dcr_ = 0, curr_ = 0;
	u16 tbcr_ = 0;
	u8 par_[6] = {};
	u8 mar_[8] = {};
	u8 counters_[3] = {};
	bool transmitting_ = false;
	u8 memory_[MEMORY_SIZE] = {};
};
