// velmorin-resource-report: prints what Windows itself reads from this
// executable's resources, one "key: value" line each:
//   CompanyName, FileDescription, ProductName, ProductVersion  (version block)
//   icon: WIDTHxHEIGHT      for every image of the first icon group, decoded
//                           by the system (CreateIconFromResourceEx)
// It carries the resource block of cmake/windows_resources.cmake, so the
// tests can run it under Wine and compare. Exits 1 when a resource is missing
// or an image cannot be decoded.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 2)
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE color_count;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
#pragma pack(pop)

// The string named `key` of the US English, Unicode string table.
bool PrintVersionString(const std::vector<BYTE>& block, const wchar_t* key) {
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) {
    std::printf("missing version string %ls\n", key);
    return false;
  }
  std::printf("%ls: %ls\n", key, static_cast<const wchar_t*>(value));
  return true;
}

bool PrintVersionBlock() {
  wchar_t path[MAX_PATH];
  DWORD path_length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (path_length == 0 || path_length == MAX_PATH) return false;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    std::printf("no version block\n");
    return false;
  }
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return false;
  bool ok = true;
  for (const wchar_t* key :
       {L"CompanyName", L"FileDescription", L"ProductName", L"ProductVersion"}) {
    ok = PrintVersionString(block, key) && ok;
  }
  return ok;
}

// The bytes of resource `id` of `type` in this executable, or null.
const BYTE* ResourceBytes(const wchar_t* type, WORD id, DWORD* size) {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (info == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(nullptr, info);
  if (loaded == nullptr) return nullptr;
  *size = SizeofResource(nullptr, info);
  return static_cast<const BYTE*>(LockResource(loaded));
}

bool PrintIconSize(const IconGroupEntry& entry) {
  DWORD size = 0;
  const BYTE* bits = ResourceBytes(MAKEINTRESOURCEW(3) /* RT_ICON */, entry.id, &size);
  if (bits == nullptr) {
    std::printf("missing icon image %u\n", entry.id);
    return false;
  }
  // Width and height 0: the image's own size.
  HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(bits), size, TRUE, 0x00030000, 0, 0,
                                        LR_DEFAULTCOLOR);
  if (icon == nullptr) {
    std::printf("icon image %u does not decode\n", entry.id);
    return false;
  }
  ICONINFO info{};
  BITMAP bitmap{};
  bool ok = GetIconInfo(icon, &info) && info.hbmColor != nullptr &&
            GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap;
  if (ok) std::printf("icon: %ldx%ld\n", bitmap.bmWidth, bitmap.bmHeight);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  return ok;
}

bool PrintIcons() {
  DWORD size = 0;
  const BYTE* group = ResourceBytes(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 1, &size);
  if (group == nullptr || size < sizeof(IconGroupHeader)) {
    std::printf("no icon group 1\n");
    return false;
  }
  IconGroupHeader header;
  std::memcpy(&header, group, sizeof header);
  if (size < sizeof header + header.count * sizeof(IconGroupEntry)) return false;
  bool ok = header.count > 0;
  for (WORD i = 0; i < header.count; ++i) {
    IconGroupEntry entry;
    std::memcpy(&entry, group + sizeof header + i * sizeof entry, sizeof entry);
    ok = PrintIconSize(entry) && ok;
  }
  return ok;
}

}  // namespace

int main() {
  bool ok = PrintVersionBlock();
  ok = PrintIcons() && ok;
  return ok ? 0 : 1;
}
