// Addresses that the program hands to the system's browser or mail handler:
// which ones it accepts, and how a prepared e-mail message is written as a
// mailto address.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmorin {

// True when `address` starts with the scheme http, https or mailto (compared
// without regard to case) followed by ":". Anything else (file:, javascript:,
// a custom handler, a bare path) is not handed to the system.
bool IsOpenableAddress(std::string_view address);

// Percent-encodes every byte of `text` except ASCII letters, digits and
// "-_.~"; a space becomes "%20"; hex digits are upper case.
std::string PercentEncode(std::string_view text);

// "mailto:?subject=<encoded subject>&body=<encoded body>".
std::string MailtoAddress(std::string_view subject, std::string_view body);

}  // namespace velmorin
