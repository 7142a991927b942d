// The virtual-terminal layer's interface to the rest of the kernel. All
// of it runs with the console lock held unless a comment says otherwise.
#pragma once

#include <varno/console_struct.h>

struct notifier_block;
struct tty_port;
struct tty_struct;
struct winsize;
struct work_struct;

extern "C" {
extern unsigned char color_table[16];
extern int default_red[16];
extern int default_grn[16];
extern int default_blu[16];
extern int global_cursor_default;
extern int want_console;
extern int last_console;
extern struct tty_driver *console_driver;
extern int (*console_blank_hook)(int);

// Console life.
int vc_allocate(unsigned int currcons);
int vc_cons_allocated(unsigned int i);
struct vc_data *vc_deallocate(unsigned int currcons);
void visual_init(struct vc_data *vc, int num, int init);
void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear);
// Need no console lock.
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
void notify_write(struct vc_data *vc, unsigned int unicode);
void notify_update(struct vc_data *vc);

// Screen buffer and display.
void set_origin(struct vc_data *vc);
void save_screen(struct vc_data *vc);
void do_update_region(struct vc_data *vc, unsigned long start, int count);
void update_region(struct vc_data *vc, unsigned long start, int count);
void invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void complement_pos(struct vc_data *vc, int offset);
void clear_buffer_attributes(struct vc_data *vc);
unsigned short screen_glyph(struct vc_data *vc, int offset);
unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed);
void getconsxy(struct vc_data *vc, unsigned char *p);
void putconsxy(struct vc_data *vc, unsigned char *p);
u16 vcs_scr_readw(struct vc_data *vc, const u16 *org);
void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(struct vc_data *vc);

// The console memory devices: start-up (from vty_init), and the numbered
// device pair of console index, made and removed with the console.
int vcs_init(void);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

// Attributes and palette.
u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
void update_attr(struct vc_data *vc);
void set_palette(struct vc_data *vc);
void reset_palette(struct vc_data *vc);

// Cursor and movement.
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void gotoxay(struct vc_data *vc, int new_x, int new_y);
void hide_cursor(struct vc_data *vc);
void set_cursor(struct vc_data *vc);
void add_softcursor(struct vc_data *vc);
void lf(struct vc_data *vc);
void ri(struct vc_data *vc);
void cr(struct vc_data *vc);
void bs(struct vc_data *vc);
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void insert_char(struct vc_data *vc, unsigned int nr);
void delete_char(struct vc_data *vc, unsigned int nr);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);

// Resizing.
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
int vt_resize(struct tty_struct *tty, struct winsize *ws);

// The terminal state the writer keeps.
void reset_terminal(struct vc_data *vc, int do_clear);
void csi_J(struct vc_data *vc, int vpar);
void save_cur(struct vc_data *vc);
void restore_cur(struct vc_data *vc);
void respond_string(const char *p, struct tty_port *port);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);

// Display drivers, switching and blanking.
int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt);
void redraw_screen(struct vc_data *vc, int is_switch);
int set_console(int nr);
void schedule_console_callback(void);
// Asks the console callback to unblank the screen; any context.
void vt_poke_blanked_console(void);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);

// The console tty driver and the kernel-message console.
int vt_kmsg_redirect(int new_con);
int tiocvarno(struct tty_struct *tty, unsigned long arg);
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
long vt_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);

// Switching between consoles. Set by VT_LOCKSWITCH: no switch is made.
extern char vt_dont_switch;
// Starts a switch to new_vc, through its owner's release when the
// foreground console is under process control; completes one.
void change_console(struct vc_data *new_vc);
void complete_change_console(struct vc_data *vc);
// A console's mode, owner and keyboard back to the automatic defaults.
void reset_vc(struct vc_data *vc);
// The work of a console's secure-attention key (its SAK_work).
void vc_SAK(struct work_struct *work);
// Needs no console lock; any context, interrupts may be off. Consoles
// are 0-based here and 1-based in the record the waiters receive.
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_console);
// Without the console lock: until console n (1-based) is in the
// foreground; 0, or -EINTR when a signal comes first.
int vt_waitactive(int n);
// Around suspend, without the console lock: whether to switch at all,
// and the switch to console vt (0-based), allocated first when alloc is
// set; the console shown before it, or a negative error.
void pm_set_vt_switch(int do_switch);
int vt_move_to_console(unsigned int vt, int alloc);

// Fonts, the colour map and the kernel debugger's entry and exit.
int con_font_op(struct vc_data *vc, struct console_font_op *op);
int con_set_cmap(unsigned char __user *arg);
int con_get_cmap(unsigned char __user *arg);
int con_debug_enter(struct vc_data *vc);
int con_debug_leave(void);
}
