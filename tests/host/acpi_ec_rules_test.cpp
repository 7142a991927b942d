// The embedded controller's transaction steps over an emulated pair of
// ports: reads, writes, queries with and without the handshake quirk,
// spurious GPEs, and the names of query methods.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "../../drivers/acpi/ec_rules.h"

namespace {

using namespace acpi_ec_rules;

// A controller with 256 registers that takes one byte per step.
struct FakeEc {
	u8 regs[256] = {};
	std::vector<u8> commands;
	std::vector<u8> written;
	std::deque<u8> out;
	u8 pending_query = 0;
	bool ibf_stuck = false;
	u8 cmd = 0;
	std::vector<u8> args;

	u8 status() const
	{
		u8 s = 0;
		if (!out.empty())
			s |= ACPI_EC_FLAG_OBF;
		if (ibf_stuck)
			s |= ACPI_EC_FLAG_IBF;
		if (pending_query)
			s |= ACPI_EC_FLAG_SCI;
		return s;
	}
	void write_cmd(u8 c)
	{
		commands.push_back(c);
		cmd = c;
		args.clear();
		if (c == ACPI_EC_COMMAND_QUERY) {
			out.push_back(pending_query);
			pending_query = 0;
		}
		if (c == ACPI_EC_BURST_ENABLE)
			out.push_back(0x90);
	}
	void write_data(u8 d)
	{
		written.push_back(d);
		args.push_back(d);
		if (cmd == ACPI_EC_COMMAND_READ && args.size() == 1)
			out.push_back(regs[d]);
		if (cmd == ACPI_EC_COMMAND_WRITE && args.size() == 2)
			regs[args[0]] = args[1];
	}
	u8 read_data()
	{
		u8 v = out.front();
		out.pop_front();
		return v;
	}
};

// Steps until complete or `limit` steps.
int run(FakeEc &ec, transaction &t, bool handshake = false, int limit = 20)
{
	reset_transaction(&t);
	int wakes = 0;
	for (int i = 0; i < limit && !transaction_complete(&t); i++) {
		bool wake;
		advance(ec, &t, ec.status(), false, handshake, &wake);
		wakes += wake;
	}
	return wakes;
}

TEST(acpi_ec_rules, read_writes_command_and_address_then_reads_a_byte)
{
	FakeEc ec;
	ec.regs[0x42] = 0x5a;
	u8 address = 0x42, value = 0;
	transaction t = {&address, &value, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	EXPECT_EQ(run(ec, t), 1);
	EXPECT_TRUE(transaction_complete(&t));
	EXPECT_EQ(value, 0x5a);
	EXPECT_EQ(ec.commands, std::vector<u8>{ACPI_EC_COMMAND_READ});
	EXPECT_EQ(ec.written, std::vector<u8>{0x42});
}

TEST(acpi_ec_rules, write_completes_once_the_input_buffer_is_empty)
{
	FakeEc ec;
	u8 data[2] = {0x10, 0x77};
	transaction t = {data, nullptr, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, 0};
	EXPECT_EQ(run(ec, t), 1);
	EXPECT_EQ(ec.regs[0x10], 0x77);
}

TEST(acpi_ec_rules, busy_controller_never_gets_the_command)
{
	FakeEc ec;
	ec.ibf_stuck = true;
	u8 address = 1, value = 0;
	transaction t = {&address, &value, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	EXPECT_EQ(run(ec, t), 0);
	EXPECT_FALSE(transaction_complete(&t));
	EXPECT_TRUE(ec.commands.empty());
}

TEST(acpi_ec_rules, spurious_gpes_count_only_from_interrupts_without_an_event)
{
	FakeEc ec;
	ec.ibf_stuck = true;
	u8 address = 1, value = 0;
	transaction t = {&address, &value, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0};
	bool wake;
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(advance(ec, &t, ec.status(), true, false, &wake), Step::spurious);
	EXPECT_EQ(t.irq_count, 9);
	advance(ec, &t, ec.status(), false, false, &wake);
	EXPECT_EQ(t.irq_count, 9);
	ec.pending_query = 3;
	advance(ec, &t, ec.status(), true, false, &wake);
	EXPECT_EQ(t.irq_count, 9);
	EXPECT_EQ(advance(ec, nullptr, 0, true, false, &wake), Step::spurious);
	EXPECT_FALSE(wake);
}

TEST(acpi_ec_rules, query_reads_the_event_number)
{
	FakeEc ec;
	ec.pending_query = 0x1c;
	u8 value = 0xff;
	transaction t = {nullptr, &value, 0, ACPI_EC_COMMAND_QUERY, 0, 0, 0, 1, 0};
	EXPECT_EQ(run(ec, t, true), 1);
	EXPECT_EQ(value, 0x1c);
	EXPECT_EQ(ec.commands, std::vector<u8>{ACPI_EC_COMMAND_QUERY});
}

TEST(acpi_ec_rules, handshake_query_without_an_event_completes_without_the_ports)
{
	FakeEc ec;
	u8 value = 0xff;
	transaction t = {nullptr, &value, 0, ACPI_EC_COMMAND_QUERY, 0, 0, 0, 1, 0};
	reset_transaction(&t);
	bool wake;
	EXPECT_EQ(advance(ec, &t, ec.status(), false, true, &wake), Step::software_query);
	EXPECT_TRUE(wake);
	EXPECT_TRUE(transaction_complete(&t));
	EXPECT_EQ(value, 0);
	EXPECT_TRUE(ec.commands.empty());
	// Without the quirk the same query goes to the controller.
	FakeEc plain;
	run(plain, t, false);
	EXPECT_EQ(plain.commands, std::vector<u8>{ACPI_EC_COMMAND_QUERY});
}

TEST(acpi_ec_rules, space_results_and_query_names)
{
	EXPECT_EQ(space_result_of(-22, -22, -19, -62), SpaceResult::bad_parameter);
	EXPECT_EQ(space_result_of(-19, -22, -19, -62), SpaceResult::not_found);
	EXPECT_EQ(space_result_of(-62, -22, -19, -62), SpaceResult::time);
	EXPECT_EQ(space_result_of(0, -22, -19, -62), SpaceResult::ok);
	EXPECT_EQ(space_result_of(-61, -22, -19, -62), SpaceResult::ok);
	EXPECT_EQ(query_bit_from_name("_Q1C"), 0x1c);
	EXPECT_EQ(query_bit_from_name("_Q0A"), 0x0a);
	EXPECT_EQ(query_bit_from_name("_Qab"), 0xab);
	EXPECT_EQ(query_bit_from_name("_QZZ"), -1);
	EXPECT_EQ(query_bit_from_name("_STA"), -1);
	EXPECT_EQ(query_bit_from_name("XQ12"), -1);
}

} // namespace
