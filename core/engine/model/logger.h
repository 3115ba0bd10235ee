// The engine's logger. Implementations provide the three levels; the
// printf-style helpers format and forward to them.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#if defined(__MINGW32__) && !defined(__clang__)
#define VELMORA_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define VELMORA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VELMORA_PRINTF(fmt, args)
#endif

namespace engine::model {

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) VELMORA_PRINTF(1, 2);
std::string Vsprintf(const char* fmt, va_list ap);

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view msg) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warn(std::string_view msg) = 0;

  void Debugf(const char* fmt, ...) VELMORA_PRINTF(2, 3);
  void Infof(const char* fmt, ...) VELMORA_PRINTF(2, 3);
  void Warnf(const char* fmt, ...) VELMORA_PRINTF(2, 3);
};

// Drops everything.
class NullLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warn(std::string_view) override {}
};

}  // namespace engine::model
