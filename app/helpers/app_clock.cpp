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
  _manualNow = static_cast<double>(_wall.elapsed());
  _manual = manual;
  _pending.clear();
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
  const double target = _manualNow + ms;
  // Due callbacks run at their own time, so one may schedule the next.
  for (int guard = 0; guard < 10000; ++guard) {
    int next = -1;
    for (int i = 0; i < _pending.size(); ++i)
      if (_pending[i].due <= target && (next < 0 || _pending[i].due < _pending[next].due)) next = i;
    if (next < 0) break;
    const Pending p = _pending.takeAt(next);
    if (p.due > _manualNow) {
      _manualNow = p.due;
      emit nowChanged();
    }
    if (p.context) p.fn();
  }
  _manualNow = target;
  emit nowChanged();
}

void AppClock::after(double ms, QObject* context, std::function<void()> fn) {
  if (!_manual) {
    QTimer::singleShot(static_cast<int>(ms), context, std::move(fn));
    return;
  }
  _pending.append({_manualNow + ms, context, std::move(fn)});
}

void AppClock::hold() {
  if (++_holders == 1 && !_manual) _ticker.start();
}

void AppClock::release() {
  if (_holders > 0 && --_holders == 0) _ticker.stop();
}
