// TOMOYO's check arithmetic: the permissions an open asks for, the radix
// of a path-number request, the device split, the mount type word and its
// flag conflicts, which socket calls are checked as which operation, the
// name of a local address, transit words and parents of domain names, and
// the decoding of environment names.
#include <gtest/gtest.h>

#include <string>

#include "../../security/tomoyo/domain_rules.h"
#include "../../security/tomoyo/file_rules.h"
#include "../../security/tomoyo/network_rules.h"

namespace {

namespace fr = tomoyo_file_rules;
namespace nr = tomoyo_network_rules;
namespace dr = tomoyo_domain_rules;

constexpr unsigned int APPEND = 02000;

TEST(tomoyo_file_rules, open_asks_by_access_mode)
{
	struct Case {
		unsigned int flags;
		bool read, write, append;
	} cases[] = {
		{0, true, false, false},          // read-only
		{1, false, true, false},          // write-only
		{2, true, true, false},           // read-write
		{3, true, true, false},           // the fourth value asks for both
		{1 | APPEND, false, true, true},  // write-only with O_APPEND: append
		{2 | APPEND, true, true, true},
		{0 | APPEND, true, false, false}, // O_APPEND alone writes nothing
	};
	for (const Case &c : cases) {
		const fr::open_checks got = fr::open_checks_for(c.flags, APPEND);
		EXPECT_EQ(got.read, c.read) << c.flags;
		EXPECT_EQ(got.write, c.write) << c.flags;
		EXPECT_EQ(got.append, c.append) << c.flags;
	}
}

TEST(tomoyo_file_rules, number_radix_by_operation)
{
	const u8 expected[] = {fr::VALUE_OCTAL, fr::VALUE_OCTAL, fr::VALUE_OCTAL, fr::VALUE_OCTAL,
			       fr::VALUE_HEX,   fr::VALUE_OCTAL, fr::VALUE_DECIMAL, fr::VALUE_DECIMAL};
	for (u8 op = 0; op < 8; op++)
		EXPECT_EQ(fr::number_radix(op), expected[op]) << int(op);
}

TEST(tomoyo_file_rules, device_number_split)
{
	// major 8 minor 1; major 0xFFF minor 0xFFFFF (the widest fields).
	EXPECT_EQ(fr::dev_major(0x801), 8u);
	EXPECT_EQ(fr::dev_minor(0x801), 1u);
	const unsigned int wide = (0xFFFu << 8) | 0xFFu | (0xFFF00u << 12);
	EXPECT_EQ(fr::dev_major(wide), 0xFFFu);
	EXPECT_EQ(fr::dev_minor(wide), 0xFFFFFu);
	// The minor's upper bits come from bits 20 and up.
	EXPECT_EQ(fr::dev_minor(0x12300045), 0x12345u);
	EXPECT_EQ(fr::dev_major(0x12300045), 0u);
}

TEST(tomoyo_file_rules, mount_type_words)
{
	struct Case {
		unsigned long flags;
		const char *type; // nullptr: the file-system type
		unsigned long left;
		int error;
		fr::mount_device device;
	} cases[] = {
		{0x20 | 0x1, "--remount", 0x1, 0, fr::mount_device::unchecked},
		// Remount wins over bind; the bind bit stays.
		{0x20 | 0x1000, "--remount", 0x1000, 0, fr::mount_device::unchecked},
		{0x1000, "--bind", 0, 0, fr::mount_device::path},
		{0x1000 | 0x4000, "--bind", 0x4000, 0, fr::mount_device::path},
		{0x100000, "--make-shared", 0, 0, fr::mount_device::unchecked},
		{0x40000, "--make-private", 0, 0, fr::mount_device::unchecked},
		{0x80000, "--make-slave", 0, 0, fr::mount_device::unchecked},
		{0x20000, "--make-unbindable", 0, 0, fr::mount_device::unchecked},
		{0x100000 | 0x40000, "--make-shared", 0x40000, -22, fr::mount_device::unchecked},
		{0x20000 | 0x80000, "--make-slave", 0x20000, -22, fr::mount_device::unchecked},
		{0x2000, "--move", 0, 0, fr::mount_device::path},
		{0x1, nullptr, 0x1, 0, fr::mount_device::by_type},
		// The historic magic in the upper half is dropped.
		{0xC0ED0000 | 0x20, "--remount", 0, 0, fr::mount_device::unchecked},
		{0xC0ED0000 | 0x1, nullptr, 0x1, 0, fr::mount_device::by_type},
	};
	for (const Case &c : cases) {
		const fr::mount_kind got = fr::classify_mount(c.flags, -22);
		if (c.type)
			EXPECT_STREQ(got.type, c.type) << std::hex << c.flags;
		else
			EXPECT_EQ(got.type, nullptr) << std::hex << c.flags;
		EXPECT_EQ(got.flags, c.left) << std::hex << c.flags;
		EXPECT_EQ(got.error, c.error) << std::hex << c.flags;
		EXPECT_EQ(got.device, c.device) << std::hex << c.flags;
	}
}

TEST(tomoyo_network_rules, operations_by_socket_type)
{
	struct Case {
		int type;
		int bind, listen, connect, send_with_name, send_without_name;
	} cases[] = {
		{SOCK_STREAM, nr::OP_BIND, nr::OP_LISTEN, nr::OP_CONNECT, nr::NOT_CHECKED, nr::NOT_CHECKED},
		{SOCK_DGRAM, nr::OP_BIND, nr::NOT_CHECKED, nr::OP_SEND, nr::OP_SEND, nr::NOT_CHECKED},
		{SOCK_RAW, nr::OP_BIND, nr::NOT_CHECKED, nr::OP_SEND, nr::OP_SEND, nr::NOT_CHECKED},
		{SOCK_SEQPACKET, nr::OP_BIND, nr::OP_LISTEN, nr::OP_CONNECT, nr::NOT_CHECKED, nr::NOT_CHECKED},
		{4, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED},
		{10, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED, nr::NOT_CHECKED},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(nr::bind_operation(c.type), c.bind) << c.type;
		EXPECT_EQ(nr::listen_operation(c.type), c.listen) << c.type;
		EXPECT_EQ(nr::connect_operation(c.type), c.connect) << c.type;
		EXPECT_EQ(nr::sendmsg_operation(c.type, true), c.send_with_name) << c.type;
		EXPECT_EQ(nr::sendmsg_operation(c.type, false), c.send_without_name) << c.type;
	}
}

TEST(tomoyo_network_rules, families_and_address_lengths)
{
	EXPECT_TRUE(nr::family_checked(1));
	EXPECT_TRUE(nr::family_checked(2));
	EXPECT_TRUE(nr::family_checked(10));
	EXPECT_FALSE(nr::family_checked(16)); // netlink
	EXPECT_FALSE(nr::family_checked(17)); // packet
	EXPECT_TRUE(nr::inet_length_checked(2, 16));
	EXPECT_FALSE(nr::inet_length_checked(2, 15));
	EXPECT_TRUE(nr::inet_length_checked(10, 24));
	EXPECT_FALSE(nr::inet_length_checked(10, 20)); // an IPv6 address of 20 bytes
	EXPECT_FALSE(nr::inet_length_checked(1, 110));
}

TEST(tomoyo_network_rules, local_address_names)
{
	const u8 path[] = {'/', 't', 'm', 'p', '/', 's', 0, 'x', 'y'};
	const u8 abstract[] = {0, 'f', 'o', 'o', 0, 'z'};
	EXPECT_EQ(nr::unix_name_length(path, 2, 108), 0u); // anonymous
	EXPECT_EQ(nr::unix_name_length(path, 0, 108), 0u);
	EXPECT_EQ(nr::unix_name_length(path, 2 + sizeof(path), 108), 6u); // stops at the NUL
	EXPECT_EQ(nr::unix_name_length(path, 2 + 3, 108), 3u);             // the given length
	EXPECT_EQ(nr::unix_name_length(abstract, 2 + 4, 108), 4u);         // keeps its NUL
	EXPECT_EQ(nr::unix_name_length(abstract, 2 + sizeof(abstract), 108), 6u);
	EXPECT_EQ(nr::unix_name_length(abstract, 2 + sizeof(abstract), 3), 3u); // capped by the field
}

TEST(tomoyo_domain_rules, transit_words)
{
	EXPECT_EQ(dr::classify_transit("keep"), dr::transit::keep);
	EXPECT_EQ(dr::classify_transit("child"), dr::transit::child);
	EXPECT_EQ(dr::classify_transit("reset"), dr::transit::reset);
	EXPECT_EQ(dr::classify_transit("initialize"), dr::transit::initialize);
	EXPECT_EQ(dr::classify_transit("parent"), dr::transit::parent);
	EXPECT_EQ(dr::classify_transit("<kernel> /bin/sh"), dr::transit::domain);
	EXPECT_EQ(dr::classify_transit("/bin/sh"), dr::transit::program);
	EXPECT_EQ(dr::classify_transit("keeper"), dr::transit::program);
}

TEST(tomoyo_domain_rules, parent_of_domain_names)
{
	const char *name = "<kernel> /sbin/init /bin/sh";
	EXPECT_EQ(std::string(name, dr::parent_length(name)), "<kernel> /sbin/init");
	EXPECT_EQ(dr::parent_length("<kernel>"), 8u);
}

std::string decode(const std::string &s)
{
	char buf[dr::ENV_BUFFER] = {};
	dr::env_decoder d{buf};
	for (unsigned char c : s)
		d.push(c);
	return d.finish();
}

TEST(tomoyo_domain_rules, environment_names)
{
	EXPECT_EQ(decode("LD_PRELOAD=x"), "LD_PRELOAD");
	EXPECT_EQ(decode("A=B=C"), "A");
	EXPECT_EQ(decode("=value"), "");
	EXPECT_EQ(decode("NO_VALUE"), "NO_VALUE");
	EXPECT_EQ(decode("A\\B=1"), "A\\\\B");
	EXPECT_EQ(decode(std::string("A B\x7f\x01=1")), "A\\040B\\177\\001");
	EXPECT_EQ(decode("\xff"), "\\377");
}

TEST(tomoyo_domain_rules, environment_name_limit)
{
	// Bytes are encoded only while fewer than 4,086 are held, so one
	// escape may end at 4,089.
	std::string plain(5000, 'a');
	EXPECT_EQ(decode(plain).size(), dr::ENV_ENCODED_LIMIT);
	std::string escaped(4085, 'a');
	escaped += '\x01';
	escaped += "tail";
	EXPECT_EQ(decode(escaped), std::string(4085, 'a') + "\\001");
	// The decoder starts each string afresh.
	char buf[dr::ENV_BUFFER] = {};
	dr::env_decoder d{buf};
	for (char c : std::string("LONG_NAME=1"))
		d.push(static_cast<unsigned char>(c));
	d.finish();
	d.push('X');
	EXPECT_STREQ(d.finish(), "X");
}

} // namespace
