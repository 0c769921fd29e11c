// formatETA: a remaining time in seconds as the short clock text shown on
// the progress cards ("00:07", "12:05", "01:02:05", "--:--").
// Thread-safety: pure function.
#pragma once

#include <string>

namespace velmorin {

// Below one minute "00:SS", below one hour "MM:SS", otherwise "HH:MM:SS"
// with an hour field of any width. Fractions of a second are dropped.
// Negative values, values above 30 days (2 592 000 s) and NaN give "--:--".
std::string formatETA(double seconds);

}  // namespace velmorin
