#pragma once
// The one way to show a dialog and get the user's answer, from C++ or QML.
//
// C++:  DialogHost::instance().show(QStringLiteral("UpdateDialog"), {{"forced", true}})
//           .then(this, [](const QVariant& answer) { ... });
// QML:  const request = DialogHost.open("UpdateDialog", { forced: true })
//       request.answered.connect(function(answer) { ... })
//
// A dialog is a QML component: "Name" means qml/widgets/Name.qml of the app,
// anything with a scheme (qrc:, file:) is used as the address. The root's
// DialogLayer creates it with the parameters as its initial properties plus
// `request` (the DialogRequest), opens it if it has open(), and destroys it
// once the request is answered. The component answers with
// request.finish(value); a dialog that closes without answering gives an
// invalid QVariant (undefined in QML). Dialogs are shown one at a time, in
// the order they were asked for; each future finishes exactly once.
//
// Tests without a window answer through setResponder(), or take current()
// and call finish() on it.

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class DialogRequest : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString component READ component CONSTANT)
  Q_PROPERTY(QUrl url READ url CONSTANT)
  Q_PROPERTY(QVariantMap params READ params CONSTANT)
  Q_PROPERTY(bool finished READ isFinished NOTIFY answered)

 public:
  DialogRequest(QString component, QVariantMap params, QObject* parent = nullptr);
  ~DialogRequest() override;

  QString component() const { return _component; }
  QUrl url() const;
  QVariantMap params() const { return _params; }
  bool isFinished() const { return _finished; }
  QVariant result() const { return _result; }
  QFuture<QVariant> future() { return _promise.future(); }

  // The user's answer; only the first call counts.
  Q_INVOKABLE void finish(const QVariant& result = {});

 signals:
  void answered(const QVariant& result);

 private:
  QString _component;
  QVariantMap _params;
  QPromise<QVariant> _promise;
  QVariant _result;
  bool _finished = false;
};

class DialogHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(DialogRequest* current READ current NOTIFY currentChanged)

 public:
  using Responder = std::function<std::optional<QVariant>(const DialogRequest&)>;

  static DialogHost& instance();
  explicit DialogHost(QObject* parent = nullptr);

  QFuture<QVariant> show(const QString& component, const QVariantMap& params = {});
  // The same for QML: the request, whose `answered` signal carries the answer.
  Q_INVOKABLE DialogRequest* open(const QString& component, const QVariantMap& params = {});

  // The dialog on screen (null when none); the rest wait behind it.
  DialogRequest* current() const { return _queue.isEmpty() ? nullptr : _queue.first(); }
  int pendingCount() const { return static_cast<int>(_queue.size()); }

  // Tests: answers each request as it becomes current (nullopt: leave it to
  // the screen); an empty function switches this off.
  void setResponder(Responder responder) { _responder = std::move(responder); }
  // Tests: answers every waiting request with nothing and forgets them.
  void reset();

 signals:
  void currentChanged();

 private:
  void _advance();
  void _onAnswered(DialogRequest* request);

  QList<DialogRequest*> _queue;
  Responder _responder;
};
