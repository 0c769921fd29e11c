// The WebView2 SDK's COM interfaces (WebView2.h from the NuGet package
// Microsoft.Web.WebView2, fetched by scripts/setup_windows.sh), for MinGW.
// The SDK folder is a system include folder, so its MSVC pragmas stay quiet;
// the build tree adds the "EventToken.h" it expects (MinGW spells it in
// lower case).
#pragma once

// windows.h and objbase.h first: WebView2.h needs their types.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <WebView2.h>
// clang-format on
