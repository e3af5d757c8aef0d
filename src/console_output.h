// Standard output must never hold up the stream. The monitor thread and the
// completion handlers print while they hold the stream lock; when standard
// output is a pipe or socket that nobody drains, a blocking write would stall
// the lock, the USB stream and the shutdown behind it.
#pragma once

// When standard output is a pipe or a socket, makes writes to it
// non-blocking: once it is full, output is lost rather than waited for. A
// terminal or a file is left as it is. The descriptor's mode is put back at
// exit when everything written has gone out.
void keep_stdout_from_blocking();
