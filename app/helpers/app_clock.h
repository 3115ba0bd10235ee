#pragma once
// The time seam for the app's screens. `now` (ms) runs from the wall clock,
// ticking about 60 times a second while any screen holds it; tests switch to
// manual mode and move it with advance(), so no test waits for real timers.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class AppClock : public QObject {
  Q_OBJECT
  Q_PROPERTY(double now READ now NOTIFY nowChanged)
  Q_PROPERTY(bool manual READ manual NOTIFY manualChanged)

 public:
  static AppClock& instance();
  explicit AppClock(QObject* parent = nullptr);

  double now() const;
  bool manual() const { return _manual; }
  void setManual(bool manual);
  // Manual mode: moves the clock forward by `ms`.
  Q_INVOKABLE void advance(double ms);

  // Screens that animate from `now` hold the clock while they live.
  Q_INVOKABLE void hold();
  Q_INVOKABLE void release();

 signals:
  void nowChanged();
  void manualChanged();

 private:
  QElapsedTimer _wall;
  QTimer _ticker;
  double _manualNow = 0;
  bool _manual = false;
  int _holders = 0;
};
