// What the libusb face and the test probe share: the one device model of the
// process, the lock that guards it, and the default context's start count.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "device_model.h"

struct face_state {
    std::mutex lock;
    std::condition_variable wakeup;
    device_model* model = nullptr;  // from the first libusb_init to the last libusb_exit
    int init_count = 0;
    bool has_config_override = false;
    std::string config_override;  // used instead of BRINDLECAST_SIM by the next start
};

face_state& sim_face();

// Simulated now of the running model (caller holds the lock).
int64_t face_now_us();
