#include <cstdio>

#include "command_line.h"

int main(int argc, char** argv) {
    const command_line options = parse_command_line(argc, argv);
    stream_selection selection;
    if (!select_stream(options, argv[0], selection)) return 1;
    print_startup_report(options, selection);
    std::fprintf(stderr, "Streaming is not built yet.\n");
    return 1;
}
