// The C2 wire frames: the bits the host strobes for each frame, a target's
// decoding of them back into register reads and writes, WAIT and its
// limit, and the decoder finding the next frame after one the host cut
// short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varno/c2port_wire.h>

namespace {

using c2::Instruction;

// A target with a register file: the address register selects one.
struct FakeTarget {
	u8 status = 0;
	u8 address = 0;
	u8 registers[256] = {};
	unsigned int busy_strobes = 0; // WAIT strobes left before ready
	std::vector<std::string> frames;

	u8 address_status() { return status; }
	void address_write(u8 value) { address = value; }
	bool data_ready()
	{
		if (!busy_strobes)
			return true;
		busy_strobes--;
		return false;
	}
	u8 data_read() { return registers[address]; }
	void data_write(u8 value) { registers[address] = value; }
	void frame(Instruction ins, u8 value, c2::FrameEnd end)
	{
		static const char *const names[] = {"DR", "DW", "AR", "AW"};
		char text[16];
		snprintf(text, sizeof(text), "%s %02x%s", names[static_cast<int>(ins)], value,
			 end == c2::FrameEnd::cut ? " cut" : "");
		frames.push_back(text);
	}
};

// The two lines between the encoder and the decoder, as the encoder's
// Lines. The trace has one character per strobe: the driven bit, or '.'
// when the host released the data line.
struct Wire {
	FakeTarget target;
	c2::Decoder<FakeTarget> decoder;
	bool driving = false;
	bool level = false;
	unsigned int pauses = 0;
	std::string trace;

	void strobe()
	{
		trace += driving ? (level ? '1' : '0') : '.';
		decoder.strobe(target, driving, level);
	}
	void output() { driving = true; }
	void input() { driving = false; }
	void set(bool l) { level = l; }
	bool sample() { return driving ? level : decoder.level(); }
	void pause() { pauses++; }
};

int transfer(Wire &wire, Instruction ins, u8 value, u8 *read = nullptr)
{
	u8 scratch;
	return c2::transfer(wire, ins, value, read ? read : &scratch);
}

TEST(C2Wire, EachFrameStrobesItsBitsLeastSignificantFirst)
{
	struct {
		Instruction ins;
		u8 value;
		const char *trace; // START, driven bits, WAIT, reads, STOP
	} cases[] = {
		{Instruction::address_write, 0x02, ".11" "01000000" "."},
		{Instruction::address_write, 0xB4, ".11" "00101101" "."},
		{Instruction::address_read, 0, ".01" "........" "."},
		{Instruction::data_write, 0xA5, ".10" "00" "10100101" "." "."},
		{Instruction::data_write, 0x01, ".10" "00" "10000000" "." "."},
		{Instruction::data_read, 0, ".00" "00" "." "........" "."},
	};
	for (const auto &c : cases) {
		Wire wire;
		EXPECT_EQ(transfer(wire, c.ins, c.value), 0);
		EXPECT_EQ(wire.trace, c.trace) << static_cast<int>(c.ins) << " " << int(c.value);
		EXPECT_EQ(wire.target.frames.size(), 1u);
	}
}

TEST(C2Wire, EveryByteRoundTripsThroughTheRegisters)
{
	Wire wire;
	for (unsigned int v = 0; v < 256; v++) {
		const u8 reg = static_cast<u8>(255 - v);
		ASSERT_EQ(transfer(wire, Instruction::address_write, reg), 0);
		ASSERT_EQ(wire.target.address, reg);
		ASSERT_EQ(transfer(wire, Instruction::data_write, static_cast<u8>(v)), 0);
		ASSERT_EQ(wire.target.registers[reg], v);
		u8 back = 0;
		ASSERT_EQ(transfer(wire, Instruction::data_read, 0, &back), 0);
		ASSERT_EQ(back, v);
		wire.target.status = static_cast<u8>(v);
		ASSERT_EQ(transfer(wire, Instruction::address_read, 0, &back), 0);
		ASSERT_EQ(back, v);
	}
	EXPECT_EQ(wire.target.frames.size(), 4u * 256);
	EXPECT_EQ(wire.target.frames[0], "AW ff");
	EXPECT_EQ(wire.target.frames[1], "DW 00");
}

TEST(C2Wire, WaitEndsWithinTwentyStrobesOrGivesEio)
{
	struct {
		unsigned int busy;
		int result;
	} cases[] = {{0, 0}, {1, 0}, {19, 0}, {20, -EIO}, {1000, -EIO}};
	for (Instruction ins : {Instruction::data_write, Instruction::data_read}) {
		for (const auto &c : cases) {
			Wire wire;
			wire.target.address = 7;
			wire.target.busy_strobes = c.busy;
			EXPECT_EQ(transfer(wire, ins, 0x42), c.result) << c.busy;
			// The host rests after each low sample.
			EXPECT_EQ(wire.pauses, std::min(c.busy, c2::kWaitStrobes)) << c.busy;
			if (c.result == 0 && ins == Instruction::data_write) {
				EXPECT_EQ(wire.target.registers[7], 0x42);
			}
		}
	}
}

TEST(C2Wire, AFrameCutShortIsReportedAndTheNextOneDecodes)
{
	Wire wire;
	ASSERT_EQ(transfer(wire, Instruction::address_write, 0x02), 0);
	wire.target.busy_strobes = 1000;
	EXPECT_EQ(transfer(wire, Instruction::data_write, 0x77), -EIO);
	EXPECT_EQ(wire.target.registers[2], 0);
	// The next frame's START falls into the hanging WAIT.
	wire.target.busy_strobes = 1;
	ASSERT_EQ(transfer(wire, Instruction::address_write, 0x05), 0);
	EXPECT_EQ(wire.target.address, 0x05);
	ASSERT_EQ(transfer(wire, Instruction::data_write, 0x33), 0);
	EXPECT_EQ(wire.target.registers[5], 0x33);
	EXPECT_EQ(wire.target.registers[2], 0) << "the cut write must not land";
	std::vector<std::string> want = {"AW 02", "DW 77 cut", "AW 05", "DW 33"};
	EXPECT_EQ(wire.target.frames, want);
}

TEST(C2Wire, ExtraReleasedStrobesBetweenFramesAreStartsAgain)
{
	// A reset pulse is one more clock pulse with the line released.
	Wire wire;
	for (int pulses = 0; pulses < 3; pulses++)
		wire.strobe();
	u8 id = 0;
	wire.target.registers[0] = 0x16;
	ASSERT_EQ(transfer(wire, Instruction::address_write, 0x00), 0);
	ASSERT_EQ(transfer(wire, Instruction::data_read, 0, &id), 0);
	EXPECT_EQ(id, 0x16);
	std::vector<std::string> want = {"AW 00", "DR 16"};
	EXPECT_EQ(wire.target.frames, want);
}

TEST(C2Wire, ResetForgetsAFrameInProgress)
{
	Wire wire;
	// START and the first bit of an address write, then the lines go away.
	wire.strobe();
	wire.output();
	wire.set(true);
	wire.strobe();
	wire.input();
	wire.decoder.reset();
	EXPECT_TRUE(wire.decoder.level());
	ASSERT_EQ(transfer(wire, Instruction::address_write, 0x09), 0);
	EXPECT_EQ(wire.target.address, 0x09);
	std::vector<std::string> want = {"AW 09"};
	EXPECT_EQ(wire.target.frames, want);
}

} // namespace
