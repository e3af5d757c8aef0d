#include "device/device_init.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kConfiguration = 1;
constexpr int kAltSetting = 1;
constexpr int kInterfaceCount = 2;  // 0: control / playback, 1: feedback
constexpr unsigned int kControlTimeoutMs = 1000;

// bmRequestType: bit 7 direction, bits 6..5 type, bits 4..0 recipient.
constexpr uint8_t kVendorIn = 0xc0;    // device-to-host, vendor, device
constexpr uint8_t kVendorOut = 0x40;   // host-to-device, vendor, device
constexpr uint8_t kClassEpOut = 0x22;  // host-to-device, class, endpoint

// The device's own vendor requests, and the audio-class SET_CUR whose
// wValue high byte selects the sampling-frequency control.
constexpr uint8_t kVendorMode = 0x49;
constexpr uint8_t kVendorRegister = 0x41;
constexpr uint8_t kSetCur = 0x01;
constexpr uint16_t kSamplingFreqControl = 0x0100;
constexpr uint16_t kRegisterBank = 0x0101;

enum class value_source { fixed, rate_register };
enum class data_stage { none, rate_bytes, status_byte };

struct control_request {
    const char* header;  // printed before the request when not null; may hold one %d for the rate
    const char* label;
    uint8_t request_type;
    uint8_t request;
    value_source value_from;
    uint16_t value;  // when value_from is fixed
    uint16_t index;
    data_stage data;
};

// The order here is the order on the wire. The capture endpoint 0x86 gets
// its rate as well although nothing is ever captured: the device wants both.
constexpr control_request kRequests[] = {
    {"\n-- Step 2: Initial Handshake --\n", "Status Check", kVendorIn, kVendorMode,
     value_source::fixed, 0x0000, 0x0000, data_stage::status_byte},
    {"\n-- Step 3: Set Initial Mode --\n", "Set Initial Mode", kVendorOut, kVendorMode,
     value_source::fixed, 0x0010, 0x0000, data_stage::none},
    {"\n-- Step 4: Set Sample Rate to %d Hz --\n", "Set Rate on Capture EP (0x86)", kClassEpOut, kSetCur,
     value_source::fixed, kSamplingFreqControl, 0x0086, data_stage::rate_bytes},
    {nullptr, "Set Rate on Playback EP (0x02)", kClassEpOut, kSetCur,
     value_source::fixed, kSamplingFreqControl, 0x0002, data_stage::rate_bytes},
    {"\n-- Step 5: Configure Internal Registers --\n", "Reg Write 1 (0x0d04)", kVendorOut, kVendorRegister,
     value_source::fixed, 0x0d04, kRegisterBank, data_stage::none},
    {nullptr, "Reg Write 2 (0x0e00)", kVendorOut, kVendorRegister,
     value_source::fixed, 0x0e00, kRegisterBank, data_stage::none},
    {nullptr, "Reg Write 3 (0x0f00)", kVendorOut, kVendorRegister,
     value_source::fixed, 0x0f00, kRegisterBank, data_stage::none},
    {nullptr, "Reg Write 4 (Rate-Dep)", kVendorOut, kVendorRegister,
     value_source::rate_register, 0, kRegisterBank, data_stage::none},
    {nullptr, "Reg Write 5 (0x110b)", kVendorOut, kVendorRegister,
     value_source::fixed, 0x110b, kRegisterBank, data_stage::none},
    {"\n-- Step 6: Enable Streaming --\n", "Enable Streaming", kVendorOut, kVendorMode,
     value_source::fixed, 0x0030, 0x0000, data_stage::none},
};

// A header is handed to printf with the rate as its one argument, so it may
// hold at most one conversion, and that one a %d.
constexpr bool header_is_safe(const char* text) {
    if (text == nullptr) return true;
    int conversions = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] != 'd') return false;
        ++conversions;
    }
    return conversions <= 1;
}

constexpr bool all_headers_safe() {
    for (const control_request& r : kRequests)
        if (!header_is_safe(r.header)) return false;
    return true;
}
static_assert(all_headers_safe(), "a step header holds a conversion other than one %d");
static_assert(sizeof kRequests / sizeof kRequests[0] == 10);

void report_failure(const char* format, const char* what, int result) {
    std::fflush(stdout);  // keep the log in order when both streams share a file
    std::fprintf(stderr, format, what, libusb_error_name(result));
}

void report_interface_failure(const char* format, int interface, int result) {
    std::fflush(stdout);
    std::fprintf(stderr, format, interface, libusb_error_name(result));
}

int set_interfaces(libusb_device_handle* handle) {
    int result = libusb_set_configuration(handle, kConfiguration);
    // BUSY: the configuration is already active and an interface is in use
    // (by us, from a previous detach); the device is in the state we want.
    if (result < 0 && result != LIBUSB_ERROR_BUSY) {
        report_failure("  [FAIL] %s: %s\n", "Set Configuration 1", result);
        return -1;
    }
    for (int i = 0; i < kInterfaceCount; ++i) {
        result = libusb_claim_interface(handle, i);
        if (result < 0) {
            report_interface_failure("  [FAIL] Claim Interface %d: %s\n", i, result);
            return -1;
        }
        result = libusb_set_interface_alt_setting(handle, i, kAltSetting);
        if (result < 0) {
            report_interface_failure("  [FAIL] Set Alt Setting on Intf %d: %s\n", i, result);
            return -1;
        }
    }
    return 0;
}

int send_request(libusb_device_handle* handle, const rate_config& config, const control_request& r) {
    unsigned char data[3] = {0, 0, 0};
    uint16_t length = 0;
    switch (r.data) {
    case data_stage::none:
        break;
    case data_stage::rate_bytes:
        // The library wants a writable buffer even for an OUT stage.
        std::memcpy(data, config.rate_bytes, sizeof config.rate_bytes);
        length = sizeof config.rate_bytes;
        break;
    case data_stage::status_byte:
        length = 1;  // its content means nothing to us
        break;
    }
    const uint16_t value = r.value_from == value_source::rate_register ? config.rate_register_value : r.value;
    const int result = libusb_control_transfer(handle, r.request_type, r.request, value, r.index,
                                               length != 0 ? data : nullptr, length, kControlTimeoutMs);
    if (result < 0) {
        report_failure("  [FAIL] %s: %s\n", r.label, result);
        return -1;
    }
    std::printf("  [OK] %s (returned %d)\n", r.label, result);
    return 0;
}

// A stop request has come: the configuration ends before this step.
bool stopped_before(const char* step) {
    if (!stop_requested.load()) return false;
    std::printf("  [INFO] Stop requested: configuration ended before %s.\n", step);
    return true;
}

}  // namespace

int perform_initialization_sequence(libusb_device_handle* handle, const rate_config* config) {
    std::printf("\n--- STARTING DEVICE CONFIGURATION (per Spec v5.0) ---\n");
    if (stopped_before("Step 1: Set Interfaces")) return kConfigurationStopped;
    std::printf("  [INFO] Step 1: Set Interfaces\n");
    if (set_interfaces(handle) < 0) return -1;
    std::printf("  [OK] Step 1: Interfaces set and claimed.\n");

    for (const control_request& r : kRequests) {
        if (stopped_before(r.label)) return kConfigurationStopped;
        if (r.header != nullptr) std::printf(r.header, config->rate);
        if (send_request(handle, *config, r) < 0) return -1;
    }

    std::printf("\n--- CONFIGURATION COMPLETE ---\n\n");
    return 0;
}
