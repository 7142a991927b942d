// The xenstore wire format and the xenbus naming rules: header bytes, the
// chunks of both rings (wrap, full, corrupt), error names both ways, the
// strings of a payload, watch payloads and tokens, request paths, bus ids,
// the device a changed path names and the gathering of user messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../include/varno/xen/xs_wire_rules.h"

namespace {

using namespace xs_wire_rules;

TEST(xs_wire_rules, header_is_four_little_endian_words)
{
	u8 bytes[16] = {};
	encode_header(bytes, {XS_WRITE, 0x01020304, 7, 0x1000});
	const u8 expected[16] = {11, 0, 0, 0, 4, 3, 2, 1, 7, 0, 0, 0, 0, 0x10, 0, 0};
	EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
	const xsd_sockmsg back = decode_header(bytes);
	EXPECT_EQ(back.type, u32{XS_WRITE});
	EXPECT_EQ(back.req_id, 0x01020304u);
	EXPECT_EQ(back.tx_id, 7u);
	EXPECT_EQ(back.len, 0x1000u);
}

TEST(xs_wire_rules, ring_chunks)
{
	struct Case {
		const char *name;
		u32 cons, prod, left;
		u32 write, read;
	};
	const Case cases[] = {
		{"empty ring", 0, 0, 100, 100, 0},
		{"write up to the ring's end", 1000, 1000, 100, 24, 0},
		{"read up to the ring's end", 1000, 1100, 200, 200, 24},
		{"full ring", 5, 1029, 10, 0, 10},
		{"free space limits", 0, 1000, 100, 24, 100},
		{"indexes past the 32-bit wrap", 0xFFFFFFF0u, 0x10u, 64, 64, 16},
		{"nothing left to move", 0, 10, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_TRUE(ring_indexes_ok(c.cons, c.prod));
		EXPECT_EQ(write_chunk(c.cons, c.prod, c.left), c.write);
		EXPECT_EQ(read_chunk(c.cons, c.prod, c.left), c.read);
	}
	EXPECT_TRUE(ring_indexes_ok(0xFFFFFF00u, 0x100u));
	EXPECT_FALSE(ring_indexes_ok(0, 1025));
	EXPECT_FALSE(ring_indexes_ok(10, 5));
}

TEST(xs_wire_rules, a_wrapping_message_goes_in_two_chunks)
{
	// A 16-byte header and 40 bytes of payload written at 1000.
	u32 prod = 1000;
	const u32 cons = 1000;
	u32 left = 56;
	std::vector<u32> chunks;
	while (left) {
		const u32 n = write_chunk(cons, prod, left);
		ASSERT_NE(n, 0u);
		chunks.push_back(n);
		prod += n;
		left -= n;
	}
	EXPECT_EQ(chunks, (std::vector<u32>{24, 32}));
}

TEST(xs_wire_rules, error_names)
{
	struct Case {
		const char *name;
		int errnum;
	};
	const Case table[] = {{"EINVAL", 22}, {"EACCES", 13}, {"EEXIST", 17}, {"EISDIR", 21}, {"ENOENT", 2},
			      {"ENOMEM", 12}, {"ENOSPC", 28}, {"EIO", 5},     {"ENOTEMPTY", 39}, {"ENOSYS", 38},
			      {"EROFS", 30},  {"EBUSY", 16},  {"EAGAIN", 11}, {"EISCONN", 106}};
	for (const Case &c : table) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(error_number(c.name), c.errnum);
		EXPECT_STREQ(error_name(c.errnum), c.name);
	}
	EXPECT_EQ(error_number("ENOENTX"), 0);
	EXPECT_EQ(error_number("ENOEN"), 0);
	EXPECT_EQ(error_number(""), 0);
	EXPECT_STREQ(error_name(1), "EINVAL");
}

TEST(xs_wire_rules, payload_strings)
{
	const char payload[] = "device/vkbd\0FFFF8000\0extra"; // the array's own NUL ends the last
	EXPECT_EQ(count_strings(payload, sizeof(payload)), 3u);
	EXPECT_EQ(count_strings(payload, sizeof(payload) - 1), 2u);
	const char *vec[3] = {};
	split_strings(payload, sizeof(payload), vec);
	EXPECT_STREQ(vec[0], "device/vkbd");
	EXPECT_STREQ(vec[1], "FFFF8000");
	EXPECT_STREQ(vec[2], "extra");
	EXPECT_EQ(count_strings("abc", 3), 0u);
}

TEST(xs_wire_rules, watch_payloads)
{
	const char *path = nullptr, *token = nullptr;
	const char good[] = "a/b\0tok";
	EXPECT_TRUE(watch_payload(good, sizeof(good), &path, &token));
	EXPECT_STREQ(path, "a/b");
	EXPECT_STREQ(token, "tok");
	EXPECT_FALSE(watch_payload(good, sizeof(good) - 1, &path, &token)) << "no NUL after the token";
	EXPECT_FALSE(watch_payload("a/b", 3, &path, &token)) << "no NUL after the path";
	EXPECT_FALSE(watch_payload("a/b", 4, &path, &token)) << "no token";
	EXPECT_TRUE(watch_payload("\0\0", 2, &path, &token)) << "empty path and token are the store's to judge";
}

TEST(xs_wire_rules, tokens_round_trip)
{
	const unsigned long values[] = {0, 1, 0xABCDEF, 0xFFFF888000001234ul, ~0ul};
	for (unsigned long v : values) {
		char token[TOKEN_SIZE];
		format_token(token, v);
		unsigned long back = 1;
		ASSERT_TRUE(parse_token(token, &back)) << token;
		EXPECT_EQ(back, v);
	}
	char token[TOKEN_SIZE];
	format_token(token, 0xFFFF888000001234ul);
	EXPECT_STREQ(token, "FFFF888000001234");
	unsigned long v = 0;
	EXPECT_TRUE(parse_token("ffff8880", &v));
	EXPECT_EQ(v, 0xffff8880ul);
	EXPECT_FALSE(parse_token("", &v));
	EXPECT_FALSE(parse_token("12G", &v));
	EXPECT_FALSE(parse_token("1FFFFFFFFFFFFFFFF", &v)) << "more than 64 bits";
}

TEST(xs_wire_rules, request_paths)
{
	char out[64];
	EXPECT_EQ(join_length("device/vkbd/0", "state"), 19u);
	join_path(out, "device/vkbd/0", "state");
	EXPECT_STREQ(out, "device/vkbd/0/state");
	EXPECT_EQ(join_length("device", ""), 6u);
	join_path(out, "device", "");
	EXPECT_STREQ(out, "device");
	EXPECT_TRUE(path_within("device/vkbd/0", "device/vkbd"));
	EXPECT_TRUE(path_within("device/vkbd", "device/vkbd"));
	EXPECT_FALSE(path_within("device/vkbd0", "device/vkbd"));
	EXPECT_FALSE(path_within("device", "device/vkbd"));
}

TEST(xs_wire_rules, frontend_bus_ids)
{
	struct Case {
		const char *nodename;
		BusIdError error;
		const char *id;
	};
	const Case cases[] = {
		{"device/vkbd/0", BusIdError::none, "vkbd-0"},
		{"device/vif/12", BusIdError::none, "vif-12"},
		{"device/x", BusIdError::none, "x"},
		{"device", BusIdError::no_slash, nullptr},
		{"device/", BusIdError::bad, nullptr},
		{"device/abcdefghijklmn/1234", BusIdError::none, "abcdefghijklmn-1234"},
		{"device/abcdefghijklmn/12345", BusIdError::bad, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nodename);
		char id[BUS_ID_SIZE] = {};
		EXPECT_EQ(frontend_bus_id(id, c.nodename), c.error);
		if (c.id) {
			EXPECT_STREQ(id, c.id);
		}
	}
}

TEST(xs_wire_rules, backend_bus_ids)
{
	BackendName name{};
	ASSERT_TRUE(backend_name("backend/vif/3/0", &name));
	EXPECT_EQ(std::string(name.type, name.type_len), "vif");
	EXPECT_STREQ(name.devid, "0");
	char id[BUS_ID_SIZE] = {};
	ASSERT_TRUE(backend_bus_id(id, name, 3));
	EXPECT_STREQ(id, "vif-3-0");
	EXPECT_FALSE(backend_name("backend", &name));
	EXPECT_FALSE(backend_name("backend//3/0", &name));
	EXPECT_FALSE(backend_name("backend/vif", &name));
	// 19 characters fit; 20 are refused.
	ASSERT_TRUE(backend_name("backend/vbdvbdvbdv/7/123456", &name));
	EXPECT_TRUE(backend_bus_id(id, name, 7));
	EXPECT_STREQ(id, "vbdvbdvbdv-7-123456");
	ASSERT_TRUE(backend_name("backend/vbdvbdvbdv/7/1234567", &name));
	EXPECT_FALSE(backend_bus_id(id, name, 7));
	EXPECT_STREQ(id, "vbdvbdvbdv-7-123456") << "a refused id leaves the buffer alone";
}

TEST(xs_wire_rules, device_roots)
{
	struct Case {
		const char *path;
		unsigned int levels;
		const char *root; // null: too short
	};
	const Case cases[] = {
		{"device/vkbd/0/state", 2, "device/vkbd/0"}, {"device/vkbd/0", 2, "device/vkbd/0"},
		{"device/vkbd", 2, nullptr},		     {"backend/vif/1/0/state", 3, "backend/vif/1/0"},
		{"backend/vif/1", 3, nullptr},		     {"device//0", 2, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		const size_t n = device_root_length(c.path, c.levels);
		if (!c.root) {
			EXPECT_EQ(n, 0u);
		} else {
			EXPECT_EQ(std::string(c.path, n), c.root);
		}
	}
	char type[BUS_ID_SIZE];
	ASSERT_TRUE(path_type(type, "device/vkbd/0"));
	EXPECT_STREQ(type, "vkbd");
	ASSERT_TRUE(path_type(type, "device/abcdefghijklmnopqrstuvwxyz/0"));
	EXPECT_STREQ(type, "abcdefghijklmnopqrs");
	EXPECT_FALSE(path_type(type, "device"));
	EXPECT_EQ(slash_count("device/vkbd/0"), 2u);
	EXPECT_EQ(slash_count("device"), 0u);
}

TEST(xs_wire_rules, state_names)
{
	const char *names[] = {"Unknown", "Initialising", "InitWait",	   "Initialised", "Connected",
			       "Closing", "Closed",	  "Reconfiguring", "Reconfigured"};
	for (unsigned int i = 0; i < 9; i++)
		EXPECT_STREQ(state_name(i), names[i]);
	EXPECT_STREQ(state_name(9), "INVALID");
	EXPECT_STREQ(state_name(~0u), "INVALID");
}

TEST(xs_wire_rules, gathering_user_messages)
{
	u8 buffer[4096] = {};
	encode_header(buffer, {XS_READ, 0, 0, 10});
	EXPECT_EQ(gather_step(0, buffer, sizeof(buffer)), GatherStep::need_more);
	EXPECT_EQ(gather_step(16, buffer, sizeof(buffer)), GatherStep::need_more) << "header alone";
	EXPECT_EQ(gather_step(25, buffer, sizeof(buffer)), GatherStep::need_more);
	EXPECT_EQ(gather_step(26, buffer, sizeof(buffer)), GatherStep::complete);
	encode_header(buffer, {XS_WRITE, 0, 0, 4080});
	EXPECT_EQ(gather_step(16, buffer, sizeof(buffer)), GatherStep::need_more) << "exactly the buffer";
	encode_header(buffer, {XS_WRITE, 0, 0, 4081});
	EXPECT_EQ(gather_step(16, buffer, sizeof(buffer)), GatherStep::too_big);
	encode_header(buffer, {XS_WRITE, 0, 0, 0xFFFFFFFFu});
	EXPECT_EQ(gather_step(16, buffer, sizeof(buffer)), GatherStep::too_big) << "no 32-bit wrap";
}

} // namespace
