/*
 * Formats printf-style arguments into a string and passes it to the virtual method of the chosen
 * level.
 */
#include "core/engine/model/logger.h"

#include <cstdio>
#include <vector>

namespace engine::model {

std::string Vsprintf(const char* fmt, va_list ap) {
  // vsnprintf uses up its va_list, so the measuring pass works on a copy and leaves ap for the
  // second.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One byte extra for the terminator: "abc" gives n = 3, a buffer of 4, then a cut back to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

#define VELMORA_LOGF(level)          \
  va_list ap;                        \
  va_start(ap, fmt);                 \
  std::string s = Vsprintf(fmt, ap); \
  va_end(ap);                        \
  level(s);

void Logger::Debugf(const char* fmt, ...) { VELMORA_LOGF(Debug) }
void Logger::Infof(const char* fmt, ...) { VELMORA_LOGF(Info) }
void Logger::Warnf(const char* fmt, ...) { VELMORA_LOGF(Warn) }

#undef VELMORA_LOGF

}  // namespace engine::model
