#pragma once
// The app's one time seam. `now` (ms, monotonic) runs from the wall clock,
// ticking about 60 times a second while any screen holds it; `epochMs` is the
// calendar time. Periodic work runs on ClockTimers of this clock. Tests
// switch to manual mode and move time with advance(), which fires the due
// timers in order, so no test waits for real time.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class ClockTimer;

class AppClock : public QObject {
  Q_OBJECT
  Q_PROPERTY(double now READ now NOTIFY nowChanged)
  Q_PROPERTY(bool manual READ manual NOTIFY manualChanged)

 public:
  static AppClock& instance();
  explicit AppClock(QObject* parent = nullptr);

  double now() const;
  // Milliseconds since the epoch; in manual mode it moves with advance().
  qint64 epochMs() const;
  bool manual() const { return _manual; }
  void setManual(bool manual);
  // Manual mode: moves the clock forward by `ms`, firing due timers on the way.
  Q_INVOKABLE void advance(double ms);
  // Manual mode: sets the calendar time (the monotonic `now` is unchanged).
  void setEpochMs(qint64 epochMs);

  // Screens that animate from `now` hold the clock while they live.
  Q_INVOKABLE void hold();
  Q_INVOKABLE void release();

 signals:
  void nowChanged();
  void manualChanged();

 private:
  friend class ClockTimer;
  void _attach(ClockTimer* timer);

  QElapsedTimer _wall;
  QTimer _ticker;
  double _manualNow = 0;
  qint64 _manualEpochBase = 0;  // epochMs at _manualNow == 0
  bool _manual = false;
  int _holders = 0;
  QList<QPointer<ClockTimer>> _timers;
};

// A periodic timer that follows AppClock: a QTimer on the wall clock, fired
// by advance() in manual mode.
class ClockTimer : public QObject {
  Q_OBJECT
 public:
  explicit ClockTimer(QObject* parent = nullptr, AppClock* clock = &AppClock::instance());
  ~ClockTimer() override;

  void start(int intervalMs);
  void stop();
  bool isActive() const { return _active; }
  int interval() const { return _interval; }

 signals:
  void timeout();

 private:
  friend class AppClock;
  void _modeChanged();
  void _fire();

  AppClock* _clock;
  QTimer _timer;
  int _interval = 0;
  double _due = 0;  // manual mode: clock time of the next tick
  bool _active = false;
};
