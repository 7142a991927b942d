// The PS/2 command library: sends a command to a device behind a serio
// port byte by byte, waits for each acknowledgement and collects the
// response bytes, all driven by the bytes the port's interrupt path hands
// back through ps2_handle_ack and ps2_handle_response.
#pragma once

#include <varno/libps2_rules.h>
#include <varno/mutex.h>
#include <varno/types.h>
#include <varno/wait.h>

struct serio;

// Flags of a ps2dev; changed by the issuer under the port's lock.
inline constexpr unsigned long PS2_FLAG_ACK = 1ul << 0;	   // waiting for an acknowledgement
inline constexpr unsigned long PS2_FLAG_CMD = 1ul << 1;	   // response bytes expected
inline constexpr unsigned long PS2_FLAG_CMD1 = 1ul << 2;   // the first response byte is pending
inline constexpr unsigned long PS2_FLAG_WAITID = 1ul << 3; // the command is get-identifier
inline constexpr unsigned long PS2_FLAG_NAK = 1ul << 4;	   // the last byte was refused

struct ps2dev {
	struct serio *serio;
	struct mutex cmd_mutex; // one command at a time
	wait_queue_head_t wait; // the command issuer's
	unsigned long flags;	// under the port's lock
	unsigned char cmdbuf[8]; // response bytes, stored from the end toward the start
	unsigned char cmdcnt;	 // response bytes still expected
	unsigned char nak;	 // the last byte sent: 0 accepted, else the refusing byte, 1 no answer
};

extern "C" {
void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout);
bool ps2_is_keyboard_id(unsigned char id_byte);
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data);
int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
}

// Holds the device (and the controller behind it) for a sequence of
// commands run with __ps2_command.
class Ps2CommandGuard {
public:
	[[nodiscard]] explicit Ps2CommandGuard(struct ps2dev *ps2dev) : ps2dev_(ps2dev) { ps2_begin_command(ps2dev); }
	~Ps2CommandGuard() { ps2_end_command(ps2dev_); }
	Ps2CommandGuard(const Ps2CommandGuard &) = delete;
	Ps2CommandGuard &operator=(const Ps2CommandGuard &) = delete;

private:
	struct ps2dev *ps2dev_;
};
