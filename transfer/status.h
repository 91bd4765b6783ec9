// The program's exit statuses (the README's table). A transfer's outcome
// is one of them, set by the thread that saw it fail; the file tools give
// the same ones without reaching into the transfer.
#pragma once

#include <cstdint>

constexpr uint8_t STATUS_OK = 0;
constexpr uint8_t STATUS_TRANSFER_FAILED = 5;
constexpr uint8_t STATUS_STARTUP_FAILED = 99;
constexpr uint8_t STATUS_NO_DRIVER = 100;
