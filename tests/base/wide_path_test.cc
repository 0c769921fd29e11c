// The Windows seam's paths. Built on Windows only.
#include "base/wide_path.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/temp_dir.h"

namespace velmorin {
namespace {

std::wstring CurrentFolder() {
  wchar_t buf[4096];
  const DWORD n = GetCurrentDirectoryW(4096, buf);
  // n is the length that GetCurrentDirectoryW wrote, without the terminator, so the string ends
  // there.
  std::wstring dir(buf, n);
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

TEST(WidePathTest, MakesAbsoluteLongPathsByTheWin32Rules) {
  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"C:/a/../b", L"\\\\?\\C:\\b"},
      {"C:\\x\\.\\y\\", L"\\\\?\\C:\\x\\y\\"},
      {"C:/Gr\xC3\xBC\xC3\x9F\x65/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt",
       L"\\\\?\\C:\\Grüße\\日本\\\U0001F600.txt"},
      {"\\\\server\\share\\dir/f", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      {"\\\\?\\C:\\kept\\..\\as is", L"\\\\?\\C:\\kept\\..\\as is"},
      {"\\\\.\\NUL", L"\\\\.\\NUL"},
      {"rel\\name", L"\\\\?\\" + CurrentFolder() + L"\\rel\\name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::wstring> wide = ToWidePath(c.in);
    ASSERT_TRUE(wide.ok()) << wide.status().ToString();
    EXPECT_EQ(*wide, c.out);
  }
  // An empty path and a path ending in an invalid UTF-8 byte are both refused.
  EXPECT_EQ(ToWidePath("").status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(ToWidePath("C:\\bad\xC3").status().code(), StatusCode::kInvalidArgument);
}

TEST(WidePathTest, FromWidePathDropsThePrefixItAdded) {
  EXPECT_EQ(FromWidePath(L"\\\\?\\C:\\Grüße\\\U0001F600").value(),
            "C:\\Gr\xC3\xBC\xC3\x9F\x65\\\xF0\x9F\x98\x80");
  EXPECT_EQ(FromWidePath(L"\\\\?\\UNC\\server\\share\\f").value(), "\\\\server\\share\\f");
  EXPECT_EQ(FromWidePath(L"D:\\plain").value(), "D:\\plain");
  // A lone high surrogate has no UTF-8 form, so FromWidePath fails.
  const wchar_t lone[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(FromWidePath(lone).status().code(), StatusCode::kInvalidArgument);
}

// Restores an environment variable of the process when it goes out of scope.
class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    // 32768 wide characters is enough for the longest value an environment variable can hold.
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0) old_ = std::wstring(buf, n);
    // had_ tells a missing variable from one that has to be restored; when the variable was
    // missing, the destructor passes nullptr to delete it again.
    had_ = n > 0;
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(TempDirTest, IsTheSystemsTemporaryFolderInUtf8WithoutTrailingSeparator) {
  // TMP holds non-ASCII names from two planes and a trailing backslash; TempDir has to return it
  // in UTF-8 with that backslash removed.
  ScopedWideEnv tmp(L"TMP", L"C:\\Temp\\Gr\u00FC\u00DFe \u65E5\u672C \U0001F600\\");
  Result<std::string> dir = TempDir();
  ASSERT_TRUE(dir.ok()) << dir.status().ToString();
  EXPECT_EQ(*dir, "C:\\Temp\\Gr\xC3\xBC\xC3\x9F\x65 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace velmorin
