// The names libusb gives its error codes and transfer statuses.
#pragma once

// Exactly the text libusb_error_name returns for code.
const char* sim_error_name(int code);
