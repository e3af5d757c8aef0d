// The simulated libusb must name codes exactly as the installed libusb does,
// since the program prints those names in its failure messages.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

// Passes each code in a fixed table to libusb_error_name and compares the returned text with the
// name stored beside it.
struct named_code {
    int code;
    const char* name;
};

// Negative errors and positive transfer statuses share one lookup, so 0 has a joint name. The
// unknown entries probe the edges: 7 follows 6, -13 follows -12, and -98 and -100 surround -99.
constexpr named_code kInstalledLibraryNames[] = {
    {-1, "LIBUSB_ERROR_IO"},          {-2, "LIBUSB_ERROR_INVALID_PARAM"}, {-3, "LIBUSB_ERROR_ACCESS"},
    {-4, "LIBUSB_ERROR_NO_DEVICE"},   {-5, "LIBUSB_ERROR_NOT_FOUND"},     {-6, "LIBUSB_ERROR_BUSY"},
    {-7, "LIBUSB_ERROR_TIMEOUT"},     {-8, "LIBUSB_ERROR_OVERFLOW"},      {-9, "LIBUSB_ERROR_PIPE"},
    {-10, "LIBUSB_ERROR_INTERRUPTED"}, {-11, "LIBUSB_ERROR_NO_MEM"},      {-12, "LIBUSB_ERROR_NOT_SUPPORTED"},
    {-99, "LIBUSB_ERROR_OTHER"},
    {0, "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED"},
    {1, "LIBUSB_TRANSFER_ERROR"},     {2, "LIBUSB_TRANSFER_TIMED_OUT"},   {3, "LIBUSB_TRANSFER_CANCELLED"},
    {4, "LIBUSB_TRANSFER_STALL"},     {5, "LIBUSB_TRANSFER_NO_DEVICE"},   {6, "LIBUSB_TRANSFER_OVERFLOW"},
    {7, "**UNKNOWN**"},               {-13, "**UNKNOWN**"},               {-98, "**UNKNOWN**"},
    {-100, "**UNKNOWN**"},            {1000, "**UNKNOWN**"},
};

TEST(SimErrorNames, MatchTheInstalledLibrary) {
    // Wrapping the result in std::string compares characters, not pointers; EXPECT_EQ lets the
    // remaining codes run after a mismatch.
    for (const named_code& entry : kInstalledLibraryNames)
        EXPECT_EQ(std::string(libusb_error_name(entry.code)), entry.name) << "code " << entry.code;
}
