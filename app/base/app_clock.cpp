/*
 * Supplies time and periodic ticks from either the wall clock or a manually moved time. A
 * ClockTimer registers itself with its clock; in wall mode its own QTimer calls _fire, in manual
 * mode advance() does. setManual switches between the two and makes active timers begin a new
 * interval. The ticker behind the regular nowChanged runs only in wall mode while the clock is
 * held.
 */
#include "app/base/app_clock.h"

#include <QDateTime>

AppClock& AppClock::instance() {
  // Created on first use and never deleted, so timers destroyed late at exit still find their
  // clock.
  static AppClock* c = new AppClock();
  return *c;
}

AppClock::AppClock(QObject* parent) : QObject(parent) {
  _wall.start();
  _ticker.setInterval(16);
  connect(&_ticker, &QTimer::timeout, this, &AppClock::nowChanged);
}

double AppClock::now() const { return _manual ? _manualNow : static_cast<double>(_wall.elapsed()); }

qint64 AppClock::epochMs() const {
  if (!_manual) return QDateTime::currentMSecsSinceEpoch();
  return _manualEpochBase + static_cast<qint64>(_manualNow);
}

void AppClock::setManual(bool manual) {
  if (_manual == manual) return;
  _manualNow = static_cast<double>(_wall.elapsed());
  // Chosen so that epochMs() continues without a jump: at elapsed 5000 and epoch 1000000 the base
  // is 995000, and advance(250) then gives 1000250.
  _manualEpochBase = QDateTime::currentMSecsSinceEpoch() - static_cast<qint64>(_manualNow);
  _manual = manual;
  if (_manual) {
    _ticker.stop();
  } else if (_holders > 0) {
    _ticker.start();
  }
  for (const auto& t : QList(_timers))
    if (t) t->_modeChanged();
  emit manualChanged();
  emit nowChanged();
}

void AppClock::setEpochMs(qint64 epochMs) {
  if (!_manual) return;
  _manualEpochBase = epochMs - static_cast<qint64>(_manualNow);
}

void AppClock::advance(double ms) {
  if (!_manual || ms <= 0) return;
  const double target = _manualNow + ms;
  // Fire due ticks in time order; a tick may start or stop other timers.
  for (;;) {
    ClockTimer* next = nullptr;
    // Searched anew on a copy each round, because a handler may add or remove timers. New timers
    // of 100 and 250 ms under advance(300) fire at 100, 200, 250 and 300.
    for (const auto& t : QList(_timers))
      if (t && t->_active && t->_due <= target && (!next || t->_due < next->_due)) next = t;
    if (!next) break;
    _manualNow = std::max(_manualNow, next->_due);
    // Moved on before firing, so that a handler calling start() has the last word on the due time.
    next->_due += next->_interval;
    next->_fire();
  }
  _manualNow = target;
  emit nowChanged();
}

void AppClock::hold() {
  if (++_holders == 1 && !_manual) _ticker.start();
}

void AppClock::release() {
  if (_holders > 0 && --_holders == 0) _ticker.stop();
}

void AppClock::_attach(ClockTimer* timer) {
  _timers.removeAll(nullptr);
  _timers.append(timer);
}

ClockTimer::ClockTimer(QObject* parent, AppClock* clock) : QObject(parent), _clock(clock) {
  connect(&_timer, &QTimer::timeout, this, &ClockTimer::_fire);
  _clock->_attach(this);
}

ClockTimer::~ClockTimer() { _clock->_timers.removeAll(this); }

void ClockTimer::start(int intervalMs) {
  // At least 1 ms: with 0, advance() would find the same timer due forever.
  _interval = std::max(1, intervalMs);
  _active = true;
  _due = _clock->now() + _interval;
  _timer.stop();
  if (!_clock->manual()) _timer.start(_interval);
}

void ClockTimer::stop() {
  _active = false;
  _timer.stop();
}

void ClockTimer::_modeChanged() {
  if (!_active) return;
  _timer.stop();
  _due = _clock->now() + _interval;
  if (!_clock->manual()) _timer.start(_interval);
}

void ClockTimer::_fire() {
  if (_active) emit timeout();
}
