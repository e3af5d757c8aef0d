#include "monitor/terminal_view.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kEscape = '\033';

// Length of the escape sequence at text (CSI: ESC '[' parameters final
// byte; any other: ESC and the next byte).
std::size_t escape_length(const char* text, std::size_t size) {
    if (size < 2 || text[1] != '[') return size < 2 ? size : 2;
    std::size_t i = 2;
    while (i < size && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
    return i < size ? i + 1 : size;
}

struct appender {
    char* out;
    std::size_t length = 0;
    void add(const char* text, std::size_t n) {
        std::memcpy(out + length, text, n);
        length += n;
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void up_and_clear(int rows) {
        char text[24];
        const int n = std::snprintf(text, sizeof text, "\033[%dA\r\033[J", rows);
        add(text, static_cast<std::size_t>(n));
    }
};

}  // namespace

std::size_t fit_to_columns(char* out, const char* text, std::size_t size, int columns) {
    if (columns <= 0) {
        std::memcpy(out, text, size);
        return size;
    }
    const int limit = columns - 1;
    std::size_t length = 0;
    int used = 0;
    for (std::size_t i = 0; i < size;) {
        const char c = text[i];
        if (c == kEscape) {
            const std::size_t n = escape_length(text + i, size - i);
            std::memcpy(out + length, text + i, n);
            length += n;
            i += n;
            continue;
        }
        if (c == '\n' || c == '\r') {
            used = 0;
            out[length++] = c;
        } else if (used < limit) {
            ++used;
            out[length++] = c;
        }
        ++i;
    }
    return length;
}

std::size_t terminal_frame(char* out, console_view& view, int columns, bool minimal, const char* dashboard,
                           std::size_t dashboard_size, int rows, const char* status, std::size_t status_size) {
    appender b{out};
    using shown = console_view::shown;
    // Narrower than it was drawn for: a terminal that reflows its lines may
    // have wrapped what is on it, so the next frame starts below it.
    if (view.drawn != shown::nothing && columns > 0 && (view.columns == 0 || columns < view.columns)) {
        if (view.drawn == shown::status_line) b.add("\n");
        view.drawn = shown::nothing;
    }
    if (!minimal && (columns == 0 || columns >= kDashboardLeastColumns)) {
        // The frame moves up `rows` lines and blanks them: make them first,
        // from the status line's row when one is drawn (blanked here).
        if (view.drawn == shown::status_line) b.add("\033[K");
        if (view.drawn != shown::dashboard)
            for (int i = 0; i < rows; ++i) b.add("\n");
        b.length += fit_to_columns(out + b.length, dashboard, dashboard_size, columns);
        view = {shown::dashboard, rows, columns};
    } else {
        if (view.drawn == shown::dashboard) b.up_and_clear(view.rows);
        b.length += fit_to_columns(out + b.length, status, status_size, columns);
        view = {shown::status_line, 0, columns};
    }
    return b.length;
}

std::size_t clear_for_messages(char* out, console_view& view) {
    appender b{out};
    if (view.drawn == console_view::shown::dashboard) b.up_and_clear(view.rows);
    if (view.drawn == console_view::shown::status_line) b.add("\033[K");  // the cursor is at its start
    view.drawn = console_view::shown::nothing;
    return b.length;
}

std::size_t plain_status_line(char* out, const char* status, std::size_t size) {
    if (size >= 2 && status[size - 1] == '\r' && status[size - 2] == ' ') size -= 2;
    std::memcpy(out, status, size);
    out[size] = '\n';
    return size + 1;
}
