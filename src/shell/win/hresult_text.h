// What failed, with the HRESULT it failed with, for messages and logs:
// "create the web view (0x80070002)".
// Thread-safety: pure function.
#pragma once

#include <windows.h>

#include <string>

namespace velmorin {

std::string HresultText(const char* what, HRESULT hr);

}  // namespace velmorin
