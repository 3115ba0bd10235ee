/*
 * Gives the app's screens one millisecond clock whose ticker runs just while the clock is held and
 * not manual.
 */
#include "app/helpers/app_clock.h"

AppClock& AppClock::instance() {
  static AppClock* c = new AppClock();
  return *c;
}

AppClock::AppClock(QObject* parent) : QObject(parent) {
  _wall.start();
  _ticker.setInterval(16);
  connect(&_ticker, &QTimer::timeout, this, &AppClock::nowChanged);
}

double AppClock::now() const { return _manual ? _manualNow : static_cast<double>(_wall.elapsed()); }

void AppClock::setManual(bool manual) {
  if (_manual == manual) return;
  // Manual time starts from the wall time reached, so the switch makes no jump; on the way back
  // now() returns to the wall clock, which kept running.
  _manualNow = static_cast<double>(_wall.elapsed());
  _manual = manual;
  if (_manual) {
    _ticker.stop();
  } else if (_holders > 0) {
    _ticker.start();
  }
  emit manualChanged();
  emit nowChanged();
}

void AppClock::advance(double ms) {
  if (!_manual || ms <= 0) return;
  _manualNow += ms;
  emit nowChanged();
}

void AppClock::hold() {
  if (++_holders == 1 && !_manual) _ticker.start();
}

void AppClock::release() {
  if (_holders > 0 && --_holders == 0) _ticker.stop();
}
