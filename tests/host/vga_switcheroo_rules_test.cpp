// The graphics switcheroo's plain decisions: graphics and audio clients,
// the adapter names, and every command of the switch file with the
// writes too short to hold one.
#include <gtest/gtest.h>

#include "../../drivers/gpu/vga/vga_switcheroo_rules.h"

#include <cstring>

using namespace vga_switcheroo_rules;

namespace {

TEST(VgaSwitcherooClients, GraphicsAudioAndNames)
{
	const struct {
		int id;
		bool vga;
		const char *name;
	} rows[] = {
		{-1, true, "IGD"},	    {VGA_SWITCHEROO_IGD, true, "IGD"},
		{VGA_SWITCHEROO_DIS, true, "DIS"}, {VGA_SWITCHEROO_IGD | switcheroo_client_id::audio_bit, false, "IGD"},
		{VGA_SWITCHEROO_DIS | switcheroo_client_id::audio_bit, false, "DIS"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(client_is_vga(r.id), r.vga) << r.id;
		EXPECT_STREQ(client_name(r.id), r.name) << r.id;
	}
}

TEST(VgaSwitcherooCommands, LeadingLettersOfTheBytesWritten)
{
	const struct {
		const char *text;
		size_t len; // 0: the whole text
		switch_command cmd;
	} rows[] = {
		{"OFF", 0, switch_command::off},
		{"OFF\n", 0, switch_command::off},
		{"ON", 0, switch_command::on},
		{"ONWARD", 0, switch_command::on},
		{"IGD", 0, switch_command::igd},
		{"DIS\n", 0, switch_command::dis},
		{"DIGD", 0, switch_command::delayed_igd},
		{"DDIS", 0, switch_command::delayed_dis},
		{"MIGD", 0, switch_command::mux_igd},
		{"MDIS", 0, switch_command::mux_dis},
		{"DIGD", 3, switch_command::none},
		{"MDIS", 3, switch_command::none},
		{"OFF", 2, switch_command::none},
		{"O", 0, switch_command::none},
		{"", 0, switch_command::none},
		{"igd", 0, switch_command::none},
		{" DIS", 0, switch_command::none},
		{"DI", 0, switch_command::none},
		{"XYZ", 0, switch_command::none},
	};
	for (const auto &r : rows) {
		const size_t len = r.len ? r.len : std::strlen(r.text);
		EXPECT_EQ(parse_switch_command(r.text, len), r.cmd) << r.text << '/' << len;
	}
}

TEST(VgaSwitcherooCommands, WhatEachSwitchAsks)
{
	const struct {
		switch_command cmd;
		switch_request req;
	} rows[] = {
		{switch_command::igd, {true, 0, false, false}},		{switch_command::dis, {true, 1, false, false}},
		{switch_command::delayed_igd, {true, 0, true, false}},	{switch_command::delayed_dis, {true, 1, true, false}},
		{switch_command::mux_igd, {true, 0, false, true}},	{switch_command::mux_dis, {true, 1, false, true}},
		{switch_command::off, {false, -1, false, false}},	{switch_command::on, {false, -1, false, false}},
		{switch_command::none, {false, -1, false, false}},
	};
	for (const auto &r : rows) {
		const switch_request got = request_of(r.cmd);
		EXPECT_EQ(got.is_switch, r.req.is_switch);
		EXPECT_EQ(got.client_id, r.req.client_id);
		EXPECT_EQ(got.delay, r.req.delay);
		EXPECT_EQ(got.just_mux, r.req.just_mux);
	}
}

} // namespace
