// Options and selectors of the wait calls, as user programs see them.
#pragma once

#define WNOHANG 0x00000001    // do not sleep
#define WUNTRACED 0x00000002  // report stops
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004    // report deaths
#define WCONTINUED 0x00000008 // report continuations
#define WNOWAIT 0x01000000    // report, but leave the child waitable

#define __WNOTHREAD 0x20000000 // only the calling thread's children
#define __WALL 0x40000000      // every child, clone children too
#define __WCLONE 0x80000000    // only children whose exit signal is not SIGCHLD

// waitid's id types.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
