// Real-time scheduling from RTKit, the desktop's broker for it: a process
// whose limits refuse SCHED_FIFO asks the system bus's
// org.freedesktop.RealtimeKit1 to raise one of its threads, as PipeWire's
// own clients do. RTKit grants SCHED_RR (reset on fork) up to its
// MaxRealtimePriority, and only to a process whose RLIMIT_RTTIME is no
// larger than its RTTimeUSecMax, so the request sets that limit first.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Asks RTKit to run thread `tid` of this process at `priority` (lowered to
// RTKit's maximum). Blocks for the bus's answer, at most a few seconds: call
// it before audio flows. True when RTKit said yes; otherwise `why` holds
// RTKit's or the bus's reason: the error's name, the bus's own by its last word
// ("ServiceUnknown", "AccessDenied").
// The bus is the system bus (DBUS_SYSTEM_BUS_ADDRESS where set).
bool rtkit_make_realtime(pid_t tid, int priority, char* why, size_t why_size);
