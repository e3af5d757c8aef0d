/*
 * Turns a libusb code into its name by a linear scan of one table. Transfer statuses and error
 * codes share it without clashing: statuses are zero or positive, errors negative, and 0 carries
 * both success names.
 */
#include "error_names.h"

namespace {

struct code_name {
    int code;
    const char* name;
};

constexpr code_name kNames[] = {
    {0, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
    {1, "LIBUSB_TRANSFER_ERROR"},
    {2, "LIBUSB_TRANSFER_TIMED_OUT"},
    {3, "LIBUSB_TRANSFER_CANCELLED"},
    {4, "LIBUSB_TRANSFER_STALL"},
    {5, "LIBUSB_TRANSFER_NO_DEVICE"},
    {6, "LIBUSB_TRANSFER_OVERFLOW"},
    {-1, "LIBUSB_ERROR_IO"},
    {-2, "LIBUSB_ERROR_INVALID_PARAM"},
    {-3, "LIBUSB_ERROR_ACCESS"},
    {-4, "LIBUSB_ERROR_NO_DEVICE"},
    {-5, "LIBUSB_ERROR_NOT_FOUND"},
    {-6, "LIBUSB_ERROR_BUSY"},
    {-7, "LIBUSB_ERROR_TIMEOUT"},
    {-8, "LIBUSB_ERROR_OVERFLOW"},
    {-9, "LIBUSB_ERROR_PIPE"},
    {-10, "LIBUSB_ERROR_INTERRUPTED"},
    {-11, "LIBUSB_ERROR_NO_MEM"},
    {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
    {-99, "LIBUSB_ERROR_OTHER"},
};

}  // namespace

// The result points to a string literal, so callers do not free it; an unlisted code such as -13
// still gets text, not null.
const char* sim_error_name(int code) {
    for (const code_name& entry : kNames)
        if (entry.code == code) return entry.name;
    return "**UNKNOWN**";
}
