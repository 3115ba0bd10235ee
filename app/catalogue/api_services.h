#pragma once
// The backend client: server catalogue, settings, Psiphon configuration,
// usage reports, user refresh and the public-address lookup. Every call runs
// asynchronously on the UI thread and never throws; failures go to the
// console (and, for the few named ones, to a message bar).
//
// Operations return QFutures that finish when the call has ended; they never
// block (wait on them with an event loop, never with waitForFinished()).

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "app/backend/ip_details.h"
#include "app/backend/psiphon_config.h"
#include "app/backend/vpn.h"
#include "app/catalogue/connection_info.h"
#include "app/catalogue/usage_reports.h"

class QNetworkAccessManager;
class QNetworkReply;

class APIs : public QObject, public UsageReports {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(PsiphonConfig psiphonConfig READ psiphonConfig NOTIFY psiphonConfigChanged)
  Q_PROPERTY(IPDetails ipDetails READ ipDetails NOTIFY ipDetailsChanged)

 public:
  // `connection` outlives the client; null for a client that only reports
  // (the catalogue then chooses no server, lookups go direct).
  explicit APIs(ConnectionInfo* connection, QObject* parent = nullptr);
  ~APIs() override;

  bool loading() const { return _loading; }
  QString token() const { return _token; }
  QList<Vpn> servers() const { return _servers; }
  PsiphonConfig psiphonConfig() const { return _psiphon; }
  IPDetails ipDetails() const { return _ipDetails; }
  std::optional<qint64> lastLoadedMs() const { return _lastLoaded; }

  // Starts the settings, catalogue, user and Psiphon loads (registered
  // instance only); an empty settings reply shows an error bar.
  Q_INVOKABLE void onInit();

  // One load at a time: callers during a load share it. True when it succeeded.
  Q_INVOKABLE QFuture<bool> loadServers();
  // Reloads unless the catalogue loaded successfully within the last minute.
  Q_INVOKABLE QFuture<bool> refreshServersIfStale();
  Q_INVOKABLE int serverCount() const { return static_cast<int>(_servers.size()); }
  Q_INVOKABLE void refresh() { loadServers(); }
  Q_INVOKABLE void refreshIfStale() { refreshServersIfStale(); }

  // Keeps the stored selected server pointing into the catalogue.
  void _ensureSelectedServer();
  // Without China nodes when the stored settings hide them.
  QList<Vpn> _usable(const QList<Vpn>& servers) const;

  // How a settings load ended: stored, an empty reply (the stored settings
  // stay), or failed (logged).
  enum class SettingsLoad { Stored, Empty, Failed };
  QFuture<SettingsLoad> loadData();
  QFuture<void> loadPsiphonConfig();
  static PsiphonConfig _loadCachedPsiphon();

  // Usage reports; they do nothing while signed out.
  QFuture<void> updateUserStatus(bool active) override;
  QFuture<void> storeDataUage() override;
  QFuture<void> refreshUser();

  // Fills the target with the public-address details and finishes with an
  // empty text; on failure finishes with what went wrong and leaves the target
  // as it was. While a tunnel runs the lookup goes through its local proxy (so
  // it sees the VPN's public address), else directly.
  QFuture<QString> getIPDetails(std::function<void(const IPDetails&)> target);
  // The same into this object's `ipDetails` (the newest call wins); a
  // failure shows an error bar.
  Q_INVOKABLE void fetchIPDetails();
  // Back to the empty record; answers of earlier lookups are dropped.
  Q_INVOKABLE void resetIPDetails();

  Q_INVOKABLE static QString getDeviceId();
  Q_INVOKABLE static QString getDeviceName();

  // Seam: clock in milliseconds since the epoch (default: AppClock's).
  void setClock(std::function<qint64()> nowMs) { _nowMs = std::move(nowMs); }

 signals:
  void loadingChanged();
  void serversChanged();
  void psiphonConfigChanged();
  void ipDetailsChanged();
  void userRefreshed();
  void settingsLoaded();

 private:
  QNetworkReply* _get(const QString& url, bool jsonType, bool bearer, int timeoutMs);
  QNetworkReply* _postForm(const QString& path, const QList<QPair<QString, QString>>& fields);
  void _setLoading(bool on);
  QFuture<bool> _loadServers();
  QFuture<void> _report(const QString& path, const QList<QPair<QString, QString>>& fields);
  ConnectionInfo* _connection;
  QNetworkAccessManager* _net;
  bool _loading = false;
  QString _token;
  QList<Vpn> _servers;
  PsiphonConfig _psiphon;
  IPDetails _ipDetails;
  quint64 _ipGeneration = 0;
  std::optional<QFuture<bool>> _running;
  std::optional<qint64> _lastLoaded;
  std::function<qint64()> _nowMs;
};
