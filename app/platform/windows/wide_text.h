/*
 * Converts text with two Win32 calls each way: the first measures the result, the second fills a
 * string of exactly that size.
 */
#pragma once
// UTF-8 <-> UTF-16 at the Windows API boundary.

#include <windows.h>

#include <string>

namespace wide_text {

inline std::string toUtf8(const std::wstring& w) {
  // The API fails on a zero length, so empty text is answered before it is called.
  if (w.empty()) return {};
  // The length is passed explicitly, so n counts no terminating zero.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

inline std::wstring fromUtf8(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace wide_text
