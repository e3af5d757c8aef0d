// Reading back what the completion handlers handed to the monitor's queue.
#pragma once

#include <string>

#include "console/message_queue.h"

struct queued_text {
    std::string out;  // for standard output, in order
    std::string err;  // for standard error
};

// Takes every queued message.
inline queued_text take_queued(message_queue& queue) {
    queued_text text;
    uint32_t written = queue.written.load();
    for (const uint32_t posted = queue.posted.load(); written != posted; ++written) {
        const console_message& slot = queue.slots[written & (kMessageSlots - 1)];
        (slot.fd == 2 ? text.err : text.out) += slot.text;
    }
    queue.written.store(written);
    return text;
}
