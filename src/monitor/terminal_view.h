// Laying the monitor's output out for where standard output goes. A log (a
// file, a pipe, the journal) gets one plain status line a period, each with
// its line end and no control sequence. A terminal gets the dashboard
// redrawn in place, or the status line where it is asked for or the
// terminal is narrower than the dashboard; every line cut to the width, so
// that none wraps (a wrapped line pushes the frame down and leaves copies
// of it behind). Messages written between frames take the place of what
// was drawn, and the next frame is drawn below them.
#pragma once

#include <cstddef>

// Narrower than this, a terminal gets the status line instead of the dashboard.
inline constexpr int kDashboardLeastColumns = 64;

// Room for any text the functions below make from a frame of kFrameTextBytes.
inline constexpr std::size_t kViewTextBytes = 2048 + 64;

// What is on the terminal below the last message.
struct console_view {
    enum class shown { nothing, dashboard, status_line };
    shown drawn = shown::nothing;
    int rows = 0;     // the dashboard's lines
    int columns = 0;  // the width it was drawn for (0: unknown)
};

// Copies text, every line (ended by '\n' or '\r') cut to columns - 1
// visible characters; escape sequences are copied whole and take no
// column. columns <= 0: copied as it is. Returns the length written.
std::size_t fit_to_columns(char* out, const char* text, std::size_t size, int columns);

// One frame for a terminal `columns` wide (0: unknown): the dashboard
// (`dashboard`, as format_dashboard_frame makes it, `rows` lines) unless
// `minimal` or the terminal is narrower than kDashboardLeastColumns, else
// the status line (`status`, as format_status_line makes it), with what
// moves from what the view shows to it. Returns the length written.
std::size_t terminal_frame(char* out, console_view& view, int columns, bool minimal, const char* dashboard,
                           std::size_t dashboard_size, int rows, const char* status, std::size_t status_size);

// What clears the view before messages are written in its place.
std::size_t clear_for_messages(char* out, console_view& view);

// The status line for a log: its trailing " \r" becomes a line end.
std::size_t plain_status_line(char* out, const char* status, std::size_t size);
