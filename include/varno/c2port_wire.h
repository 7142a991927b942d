// The C2 wire protocol as pure logic: the frames a host strobes onto the
// clock and data lines (the encoder, `c2::transfer`), and a target's
// decoding of those strobes (`c2::Decoder`). The C2-port class drives real
// lines with the first; the simulated target and the host tests use the
// second.
//
// A frame is one START strobe with the data line released, the bits the
// host drives (least-significant first, each set and then strobed), the
// strobes on which the host samples the line the target drives, and one
// STOP strobe. Data frames carry a two-bit length (0: one byte) and a WAIT,
// during which the target holds the line low until it is ready.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace c2 {

enum class Instruction : u8 {
	data_read = 0b00,
	data_write = 0b01,
	address_read = 0b10,
	address_write = 0b11,
};

// Strobes the host gives a WAIT before it gives up with -EIO.
inline constexpr unsigned kWaitStrobes = 20;

constexpr bool is_data(Instruction ins)
{
	return ins == Instruction::data_read || ins == Instruction::data_write;
}

constexpr bool is_write(Instruction ins)
{
	return ins == Instruction::data_write || ins == Instruction::address_write;
}

// What the host drives after START, and what follows.
struct FrameShape {
	u16 bits;  // driven bits, the first in bit 0
	u8 count;  // how many
	bool wait; // a WAIT follows
	bool read; // then eight strobes that read a byte
};

constexpr FrameShape frame_shape(Instruction ins, u8 value)
{
	u16 bits = static_cast<u8>(ins);
	u8 count = 2;
	if (is_data(ins))
		count += 2; // length 0: one byte
	if (is_write(ins)) {
		bits = static_cast<u16>(bits | value << count);
		count += 8;
	}
	return {bits, count, is_data(ins), !is_write(ins)};
}

static_assert(frame_shape(Instruction::address_write, 0x02).bits == 0b0000001011);
static_assert(frame_shape(Instruction::data_write, 0xA5).bits == 0b101001010001);
static_assert(frame_shape(Instruction::data_write, 0xA5).count == 12);
static_assert(frame_shape(Instruction::address_read, 0).count == 2);

// The host side of one frame. Lines provides:
//   void strobe();        one clock pulse (low, then high)
//   void output();        data line to output
//   void input();         data line to input
//   void set(bool level); data-line level while output
//   bool sample();        data-line level
//   void pause();         the rest after a low WAIT sample
// Returns 0 (the byte read, if any, in *read), or -EIO when WAIT never
// ends; the frame is then left without its STOP, which a target takes
// as the START of the next frame.
template <typename Lines>
int transfer(Lines &lines, Instruction ins, u8 value, u8 *read)
{
	const FrameShape shape = frame_shape(ins, value);
	lines.strobe(); // START
	lines.output();
	for (unsigned int i = 0; i < shape.count; i++) {
		lines.set((shape.bits >> i) & 1);
		lines.strobe();
	}
	lines.input();
	if (shape.wait) {
		unsigned int i = 0;
		for (; i < kWaitStrobes; i++) {
			lines.strobe();
			if (lines.sample())
				break;
			lines.pause();
		}
		if (i == kWaitStrobes)
			return -EIO;
	}
	if (shape.read) {
		u8 byte = 0;
		for (unsigned int i = 0; i < 8; i++) {
			lines.strobe();
			byte = static_cast<u8>(byte >> 1);
			if (lines.sample())
				byte |= 0x80;
		}
		*read = byte;
	}
	lines.strobe(); // STOP
	return 0;
}

// How a frame ended, as the decoder reports it.
enum class FrameEnd : u8 {
	complete, // its STOP came
	cut,	  // a new frame began first (a WAIT the host gave up on, a reset pulse)
};

// The target side: fed every rising clock edge, it tracks the frame and
// calls the target model. Target provides:
//   u8 address_status();            the byte an address read returns
//   void address_write(u8 address);
//   bool data_ready();              false keeps WAIT low
//   u8 data_read();                 when the WAIT of a data read ends
//   void data_write(u8 value);      when the WAIT of a data write ends
//   void frame(Instruction, u8 value, FrameEnd);  each frame as it ends
// A strobe the host drives where the target expected a released line
// starts a new frame: the released strobe before it was its START. A
// released strobe where a driven bit was due is a START again.
template <typename Target>
class Decoder {
public:
	// One rising edge of the clock; `host_drives` and `level` are the data
	// line as the host left it.
	void strobe(Target &target, bool host_drives, bool level)
	{
		if (host_drives) {
			if (!expects_driven()) {
				end_frame(target, FrameEnd::cut);
				begin();
			}
			take_bit(target, level);
			return;
		}
		switch (state_) {
		case State::idle:
			begin();
			return;
		case State::instruction:
		case State::length:
		case State::value:
			if (state_ != State::instruction || bits_ != 0)
				end_frame(target, FrameEnd::cut);
			begin();
			return;
		case State::wait:
			if (!target.data_ready()) {
				line_ = false;
				return;
			}
			line_ = true;
			if (instruction_ == Instruction::data_write) {
				target.data_write(value_);
				state_ = State::stop;
			} else {
				value_ = target.data_read();
				start_read();
			}
			return;
		case State::read:
			line_ = (value_ >> bits_) & 1;
			if (++bits_ == 8)
				state_ = State::stop;
			return;
		case State::stop:
			end_frame(target, FrameEnd::complete);
			return;
		}
	}

	// The level the target puts on the data line when the host does not
	// drive it.
	bool level() const { return line_; }

	// Forgets any frame in progress, as the lines being released does.
	void reset()
	{
		state_ = State::idle;
		line_ = true;
	}

private:
	enum class State : u8 { idle, instruction, length, value, wait, read, stop };

	bool expects_driven() const
	{
		return state_ == State::instruction || state_ == State::length || state_ == State::value;
	}

	void begin()
	{
		state_ = State::instruction;
		bits_ = 0;
		field_ = 0;
		value_ = 0;
		line_ = true;
	}

	void start_read()
	{
		state_ = State::read;
		bits_ = 0;
	}

	void end_frame(Target &target, FrameEnd end)
	{
		if (state_ != State::idle && !(state_ == State::instruction && bits_ == 0))
			target.frame(instruction_, value_, end);
		state_ = State::idle;
		line_ = true;
	}

	// One driven bit of the field in progress.
	void take_bit(Target &target, bool level)
	{
		field_ = static_cast<u8>(field_ | (level ? 1u : 0u) << bits_);
		bits_++;
		switch (state_) {
		case State::instruction:
			if (bits_ < 2)
				return;
			instruction_ = static_cast<Instruction>(field_);
			next_field();
			if (is_data(instruction_)) {
				state_ = State::length;
			} else if (instruction_ == Instruction::address_write) {
				state_ = State::value;
			} else {
				value_ = target.address_status();
				start_read();
			}
			return;
		case State::length:
			// Only one-byte transfers exist; the length is not kept.
			if (bits_ < 2)
				return;
			next_field();
			state_ = instruction_ == Instruction::data_write ? State::value : State::wait;
			return;
		case State::value:
			if (bits_ < 8)
				return;
			value_ = field_;
			next_field();
			if (instruction_ == Instruction::address_write) {
				target.address_write(value_);
				state_ = State::stop;
			} else {
				state_ = State::wait;
			}
			return;
		default:
			return;
		}
	}

	void next_field()
	{
		bits_ = 0;
		field_ = 0;
	}

	State state_ = State::idle;
	Instruction instruction_ = Instruction::data_read;
	u8 bits_ = 0;	// bits of the current field so far
	u8 field_ = 0;	// the current field's bits
	u8 value_ = 0;	// the frame's byte: written, or being read
	bool line_ = true;
};

} // namespace c2
