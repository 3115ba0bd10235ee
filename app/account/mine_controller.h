#pragma once
// What the Me tab and the account screen show, read from the store each time
// one of its keys changes (user, totals, selected server, settings) or the
// language changes, and the tab's outside actions (share, terms, contact).

#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>

class LanguageController;
class OutsideActions;

class MineController : public QObject {
  Q_OBJECT
  // Signed in: the stored user has an e-mail.
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString userId READ userId NOTIFY changed)
  Q_PROPERTY(QString userName READ userName NOTIFY changed)
  Q_PROPERTY(QString userEmail READ userEmail NOTIFY changed)
  Q_PROPERTY(QString userImage READ userImage NOTIFY changed)
  // The user record carries an "image" (even an empty one).
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
  // The profile card's first line: the name, the app's name when it is empty.
  Q_PROPERTY(QString profileTitle READ profileTitle NOTIFY changed)
  Q_PROPERTY(QString connectedTime READ connectedTime NOTIFY changed)
  Q_PROPERTY(QString dataUsed READ dataUsed NOTIFY changed)
  // The selected server's country code in capitals, empty when none.
  Q_PROPERTY(QString serverCode READ serverCode NOTIFY changed)
  Q_PROPERTY(QString chatPageUrl READ chatPageUrl NOTIFY changed)
  // The contact sheet's entries: [{kind, label, icon}] for the channels set.
  Q_PROPERTY(QVariantList contactOptions READ contactOptions NOTIFY changed)

 public:
  // `actions`: where the outside actions (browser, mail, share) go.
  // `language` (may be null) tells when the texts change.
  explicit MineController(std::shared_ptr<OutsideActions> actions,
                          LanguageController* language = nullptr, QObject* parent = nullptr);

  bool signedIn() const;
  QString userId() const;
  QString userName() const;
  QString userEmail() const;
  QString userImage() const;
  bool hasImage() const;
  QString profileTitle() const;
  QString connectedTime() const;
  QString dataUsed() const;
  QString serverCode() const;
  QString chatPageUrl() const;
  QVariantList contactOptions() const;

  // "@m min" below an hour, else "@hh @mm" (whole hours and minutes).
  static QString durationText(qint64 seconds);
  // B, KB, MB, GB, TB by 1024; no decimals for bytes, one otherwise.
  static QString bytesText(qint64 bytes);

  Q_INVOKABLE void share();
  Q_INVOKABLE void openTerms();
  // kind: "whatsapp", "telegram" or "mail".
  Q_INVOKABLE void contact(const QString& kind);
  // The device row of the account screen: "<user name> - <machine id>".
  Q_INVOKABLE QString deviceLine() const;

 signals:
  void changed();

 private:
  std::shared_ptr<OutsideActions> _actions;
};
