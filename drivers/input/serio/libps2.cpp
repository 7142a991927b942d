// The PS/2 command library. The issuer sleeps on `wait` holding
// `cmd_mutex` (and the keyboard controller's chip lock for its ports); the
// port's interrupt path, under the port's lock, consumes acknowledgements
// and response bytes and wakes it. The issuer changes the flags under the
// port's lock too, so the interrupt path always sees them whole.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/i8042.h>
#include <varno/jiffies.h>
#include <varno/libps2.h>
#include <varno/serio.h>
#include <varno/string.h>
#include <varno/wait.h>

namespace {

unsigned long ps2_flags(const struct ps2dev *ps2dev) { return READ_ONCE(ps2dev->flags); }

// The time left for the rest of the response once its first byte came.
long ps2_adjust_timeout(struct ps2dev *ps2dev, int command, long timeout)
{
	switch (command) {
	case PS2_CMD_RESET_BAT:
		// The self-test result came; the device identifier, if any,
		// follows at once.
		if (timeout > static_cast<long>(msecs_to_jiffies(100)))
			timeout = static_cast<long>(msecs_to_jiffies(100));
		break;
	case PS2_CMD_GETID:
		// Only keyboards answer with two bytes: any other first byte
		// (the self-test result 0xaa included) is the whole answer.
		if (!ps2_rules::is_keyboard_id(ps2dev->cmdbuf[1])) {
			SerioPauseRx pause(ps2dev->serio);
			ps2dev->flags = 0;
			ps2dev->cmdcnt = 0;
			timeout = 0;
		}
		break;
	default:
		break;
	}
	return timeout;
}

} // namespace

extern "C" {

void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
	mutex_init(&ps2dev->cmd_mutex);
	init_waitqueue_head(&ps2dev->wait);
	ps2dev->serio = serio;
}
EXPORT_SYMBOL(ps2_init);

int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout)
{
	{
		SerioPauseRx pause(ps2dev->serio);
		ps2dev->nak = 1;
		ps2dev->flags |= PS2_FLAG_ACK;
	}
	if (serio_write(ps2dev->serio, byte) == 0)
		wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_ACK), msecs_to_jiffies(timeout));
	SerioPauseRx pause(ps2dev->serio);
	ps2dev->flags &= ~PS2_FLAG_ACK;
	return -ps2dev->nak;
}
EXPORT_SYMBOL(ps2_sendbyte);

// Returns holding cmd_mutex, and the controller's chip lock for a port of
// the keyboard controller, for ps2_end_command.
void ps2_begin_command(struct ps2dev *ps2dev)
{
	mutex_lock(&ps2dev->cmd_mutex);
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_lock_chip();
}
EXPORT_SYMBOL(ps2_begin_command);

void ps2_end_command(struct ps2dev *ps2dev)
{
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_unlock_chip();
	mutex_unlock(&ps2dev->cmd_mutex);
}
EXPORT_SYMBOL(ps2_end_command);

int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
	const unsigned int send = serio_rules::command_params(command);
	const unsigned int receive = serio_rules::command_results(command);
	if (receive > sizeof(ps2dev->cmdbuf) || ((send || receive) && !param)) {
		WARN_ON(1);
		return -1;
	}
	// The parameters are sent from a copy: the response overwrites the
	// caller's buffer.
	unsigned char send_param[16];
	if (send)
		memcpy(send_param, param, send);
	{
		SerioPauseRx pause(ps2dev->serio);
		ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
		ps2dev->cmdcnt = static_cast<unsigned char>(receive);
		// Bytes that never arrive keep the caller's values.
		for (unsigned int i = 0; i < receive; i++)
			ps2dev->cmdbuf[(receive - 1) - i] = param[i];
	}
	int rc = -1;
	auto run = [&]() -> int {
		// Some devices acknowledge a reset only once it is done.
		if (ps2_sendbyte(ps2dev, static_cast<unsigned char>(command & 0xff),
				 command == PS2_CMD_RESET_BAT ? 1000 : 200))
			return -1;
		for (unsigned int i = 0; i < send; i++)
			if (ps2_sendbyte(ps2dev, send_param[i], 200))
				return -1;
		long timeout = static_cast<long>(msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500));
		timeout = wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD1), timeout);
		if (READ_ONCE(ps2dev->cmdcnt) && !(ps2_flags(ps2dev) & PS2_FLAG_CMD1)) {
			timeout = ps2_adjust_timeout(ps2dev, command, timeout);
			if (timeout > 0)
				wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD), timeout);
		}
		SerioPauseRx pause(ps2dev->serio);
		for (unsigned int i = 0; i < receive; i++)
			param[i] = ps2dev->cmdbuf[(receive - 1) - i];
		// A device that answers the reset with the self-test result alone
		// is complete.
		if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1))
			return -1;
		return 0;
	};
	rc = run();
	SerioPauseRx pause(ps2dev->serio);
	ps2dev->flags = 0;
	return rc;
}
EXPORT_SYMBOL(__ps2_command);

int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
	Ps2CommandGuard guard(ps2dev);
	return __ps2_command(ps2dev, param, command);
}
EXPORT_SYMBOL(ps2_command);

// Discards up to `maxbytes` bytes the device is still sending.
void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout)
{
	if (maxbytes > sizeof(ps2dev->cmdbuf)) {
		WARN_ON(1);
		maxbytes = sizeof(ps2dev->cmdbuf);
	}
	Ps2CommandGuard guard(ps2dev);
	{
		SerioPauseRx pause(ps2dev->serio);
		ps2dev->flags = PS2_FLAG_CMD;
		ps2dev->cmdcnt = static_cast<unsigned char>(maxbytes);
	}
	wait_event_timeout(ps2dev->wait, !(ps2_flags(ps2dev) & PS2_FLAG_CMD), msecs_to_jiffies(timeout));
	// Bytes that did not come are not waited for afterwards: they would
	// otherwise swallow the device's next bytes.
	SerioPauseRx pause(ps2dev->serio);
	ps2dev->flags = 0;
	ps2dev->cmdcnt = 0;
}
EXPORT_SYMBOL(ps2_drain);

bool ps2_is_keyboard_id(unsigned char id_byte) { return ps2_rules::is_keyboard_id(id_byte); }
EXPORT_SYMBOL(ps2_is_keyboard_id);

// Called from the port's interrupt routine, under its lock, while an
// acknowledgement is awaited.
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data)
{
	const int result =
		ps2_rules::ack_result(data, ps2dev->flags & PS2_FLAG_NAK, ps2dev->flags & PS2_FLAG_WAITID);
	if (result < 0)
		return 0;
	if (data == PS2_RET_NAK)
		ps2dev->flags |= PS2_FLAG_NAK;
	else if (data == PS2_RET_ERR && result == PS2_RET_ERR)
		ps2dev->flags &= ~PS2_FLAG_NAK;
	ps2dev->nak = static_cast<unsigned char>(result);
	if (!ps2dev->nak) {
		ps2dev->flags &= ~PS2_FLAG_NAK;
		if (ps2dev->cmdcnt)
			ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
	}
	ps2dev->flags &= ~PS2_FLAG_ACK;
	wake_up(&ps2dev->wait);
	if (data != PS2_RET_ACK)
		ps2_handle_response(ps2dev, data);
	return 1;
}
EXPORT_SYMBOL(ps2_handle_ack);

int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data)
{
	if (ps2dev->cmdcnt)
		ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
	if (ps2dev->flags & PS2_FLAG_CMD1) {
		ps2dev->flags &= ~PS2_FLAG_CMD1;
		if (ps2dev->cmdcnt)
			wake_up(&ps2dev->wait);
	}
	if (!ps2dev->cmdcnt) {
		ps2dev->flags &= ~PS2_FLAG_CMD;
		wake_up(&ps2dev->wait);
	}
	return 1;
}
EXPORT_SYMBOL(ps2_handle_response);

// The port lost the device: the waiting issuer gives up at once.
void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
	if (ps2dev->flags & PS2_FLAG_ACK)
		ps2dev->nak = 1;
	if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
		wake_up(&ps2dev->wait);
	ps2dev->flags &= PS2_FLAG_NAK;
}
EXPORT_SYMBOL(ps2_cmd_aborted);

} // extern "C"
