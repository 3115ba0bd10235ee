#pragma once
// The catalogue as the home and location screens list it: list models with
// roles that QML delegates bind to, updated in place. A set of rows that stays
// the same (same keys, same order) only tells the rows that differ; the
// selection mark moves with dataChanged on two rows. Rows carry a `ServerItem`,
// what a screen shows of a server and the id that chooses it, never its
// connection data; `RegionLists::find` gives the full record back.
//
//   ServerListModel       roles server (ServerItem), selected
//   RegionListModel       roles code, name, count, selected, server
//   ServerGroupListModel  roles code, name, count, servers (a ServerListModel)

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "app/backend/psiphon_config.h"
#include "app/backend/vpn.h"

class ServerItem {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString countryNames MEMBER countryNames)
  Q_PROPERTY(QString countryCode MEMBER countryCode)

 public:
  QString id;
  QString countryNames;
  QString countryCode;

  static ServerItem of(const Vpn& server);
  bool operator==(const ServerItem& other) const = default;
};

// The rows' count for QML and the selection mark shared by the lists.
class RecordListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;

  int count() const { return rowCount(); }
  QString selected() const { return _selected; }
  // Marks the rows whose key is `key` as the chosen ones.
  virtual void setSelected(const QString& key);

 signals:
  void countChanged();

 protected:
  virtual QString keyAt(int row) const = 0;
  virtual int selectedRole() const = 0;

  // `rows` becomes `next`: the rows that differ are told when the keys stay
  // the same, otherwise the model resets.
  template <class Row, class Key>
  void replaceRows(QList<Row>& rows, QList<Row> next, Key key) {
    if (rows == next) return;
    const bool sameKeys = std::equal(rows.begin(), rows.end(), next.begin(), next.end(),
                                     [&](const Row& a, const Row& b) { return key(a) == key(b); });
    if (!sameKeys) {
      beginResetModel();
      rows = std::move(next);
      endResetModel();
      emit countChanged();
      return;
    }
    for (int i = 0; i < rows.size(); ++i) {
      if (rows[i] == next[i]) continue;
      rows[i] = std::move(next[i]);
      emit dataChanged(index(i), index(i));
    }
  }

  QString _selected;
};

class ServerListModel : public RecordListModel {
  Q_OBJECT

 public:
  enum Role { ServerRole = Qt::UserRole + 1, SelectedRole };
  using RecordListModel::RecordListModel;

  const QList<ServerItem>& servers() const { return _rows; }
  void setServers(QList<ServerItem> servers);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  QString keyAt(int row) const override { return _rows[row].id; }
  int selectedRole() const override { return SelectedRole; }

 private:
  QList<ServerItem> _rows;
};

struct RegionRow {
  QString code;  // "" = automatic (Psiphon)
  QString name;
  int count = 0;
  ServerItem server;  // the region's first server; none for Psiphon countries
  bool operator==(const RegionRow& other) const = default;
};

class RegionListModel : public RecordListModel {
  Q_OBJECT

 public:
  enum Role { CodeRole = Qt::UserRole + 1, NameRole, CountRole, SelectedRole, ServerRole };
  using RecordListModel::RecordListModel;

  const QList<RegionRow>& regions() const { return _rows; }
  void setRegions(QList<RegionRow> regions);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  QString keyAt(int row) const override { return _rows[row].code; }
  int selectedRole() const override { return SelectedRole; }

 private:
  QList<RegionRow> _rows;
};

struct ServerGroup {
  QString code;
  QString name;
  QList<ServerItem> servers;
};

// Country groups; each row's servers are a model of their own, updated in
// place with the group and carrying the selection.
class ServerGroupListModel : public RecordListModel {
  Q_OBJECT

 public:
  enum Role { CodeRole = Qt::UserRole + 1, NameRole, CountRole, ServersRole };
  using RecordListModel::RecordListModel;

  void setGroups(const QList<ServerGroup>& groups);
  QString codeAt(int row) const { return _rows[row].code; }
  ServerListModel* serversAt(int row) const { return _rows[row].servers; }
  // A server id: marked in whichever group holds it.
  void setSelected(const QString& id) override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  QString keyAt(int row) const override { return _rows[row].code; }
  int selectedRole() const override { return -1; }

 private:
  struct Row {
    QString code;
    QString name;
    ServerListModel* servers;  // a child of this model
  };
  QList<Row> _rows;
};

// The five lists the screens show, computed from the catalogue, the recent
// servers and the Psiphon configuration.
class RegionLists : public QObject {
  Q_OBJECT

 public:
  explicit RegionLists(QObject* parent = nullptr);

  // The first 8 countries (by code regardless of case, China nodes left out
  // when `hideChina`), the groups by code exactly as written and the China
  // nodes.
  void setCatalogue(const QList<Vpn>& servers, bool hideChina);
  void setRecent(const QList<Vpn>& servers);
  // Automatic first (named `automaticName`), then the configuration's countries.
  void setPsiphon(const PsiphonConfig& config, const QString& automaticName);
  // The chosen server (marked by id, its country among the hot regions) and
  // Psiphon country.
  void select(const Vpn& server, const QString& psiphonRegion);

  // The full record of a listed server: the catalogue's, else the recent one.
  std::optional<Vpn> find(const QString& id) const;

  RegionListModel* hotRegions() { return &_hot; }
  RegionListModel* psiphonRegions() { return &_psiphon; }
  ServerGroupListModel* proxyGroups() { return &_groups; }
  ServerListModel* chinaServers() { return &_china; }
  ServerListModel* recentServers() { return &_recent; }

 private:
  QList<Vpn> _catalogue;
  QList<Vpn> _recentRecords;
  RegionListModel _hot;
  RegionListModel _psiphon;
  ServerGroupListModel _groups;
  ServerListModel _china;
  ServerListModel _recent;
};
